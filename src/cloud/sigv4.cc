/*
 * Computes AWS Signature Version 4 in both directions a client or server needs: signing headers,
 * presigning a GET URL, and taking an Authorization header apart. Both signing paths run the same
 * chain: canonical request, string to sign, derived key, hex signature. A single time stamp feeds
 * the date parameter, the scope and the key, which must agree or the signature will not verify.
 * The signature is added last, after everything it covers is fixed.
 */
#include "cloud/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "base/text.h"
#include "cloud/digest.h"

namespace cloud {
namespace {

// Trims the value and collapses inner runs of spaces to one, as SigV4 asks.
std::string canonical_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered, and written when a further character follows. Leading blanks
      // are dropped because the output is still empty, trailing ones because nothing follows: "  a
      // \t b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Uses gmtime_r, so the result does not depend on the local time zone or on shared static storage.
// Fractions of a second are dropped.
std::string amz_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

canonical_request_parts make_canonical_request(std::string_view method, std::string_view path,
                                               std::string_view canonical_query,
                                               const header_list& headers,
                                               std::string_view payload_hash) {
  // The map gives the order by lower-case name that SigV4 demands, and the same pass over it
  // writes the header lines and the signed names, so the two lists cannot differ.
  std::map<std::string, std::string> merged;
  for (const auto& [name, value] : headers) {
    // A repeated name keeps its values in the order given: "A: 1" and "a: 2" become "a:1,2".
    auto [it, inserted] = merged.try_emplace(base::to_lower(name), canonical_value(value));
    if (!inserted) {
      it->second.push_back(',');
      it->second.append(canonical_value(value));
    }
  }
  canonical_request_parts parts;
  std::string& cr = parts.canonical_request;
  cr.append(method).append("\n");
  // An empty path is signed as "/". Any other path is taken as it stands, so the caller passes it
  // already encoded.
  cr.append(path.empty() ? std::string_view("/") : path).append("\n");
  cr.append(canonical_query).append("\n");
  for (const auto& [name, value] : merged) {
    cr.append(name).append(":").append(value).append("\n");
    if (!parts.signed_headers.empty()) parts.signed_headers.push_back(';');
    parts.signed_headers.append(name);
  }
  // Each header line has ended with a newline of its own; this one makes the blank line that
  // separates them from the signed names.
  cr.append("\n");
  cr.append(parts.signed_headers).append("\n");
  cr.append(payload_hash);
  return parts;
}

// The date must be the first eight characters of the request's time stamp, as in
// "20150830/us-east-1/ec2/aws4_request".
std::string credential_scope(std::string_view date8, std::string_view region,
                             std::string_view service) {
  std::string scope(date8);
  scope.append("/").append(region).append("/").append(service).append("/aws4_request");
  return scope;
}

std::string make_string_to_sign(std::string_view amz_date_value, std::string_view scope,
                                std::string_view canonical_request) {
  std::string sts = "AWS4-HMAC-SHA256\n";
  sts.append(amz_date_value).append("\n").append(scope).append("\n");
  // The canonical request enters only as its hash, so one changed byte in it changes the
  // signature.
  sts.append(sha256_hex(canonical_request));
  return sts;
}

std::string derive_signing_key(std::string_view secret_access_key, std::string_view date8,
                               std::string_view region, std::string_view service) {
  // Each HMAC result is the key of the next, in the order date, region, service, terminator. The
  // intermediate keys are raw bytes and must not be hex-encoded on the way.
  std::string key = "AWS4";
  key.append(secret_access_key);
  std::string k_date = hmac_sha256(key, date8);
  std::string k_region = hmac_sha256(k_date, region);
  std::string k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "aws4_request");
}

std::string compute_signature(std::string_view secret_access_key, std::string_view amz_date_value,
                              std::string_view region, std::string_view service,
                              std::string_view string_to_sign) {
  // The key is made from the day part of the time stamp: "20150830T123600Z" gives "20150830".
  std::string key =
      derive_signing_key(secret_access_key, amz_date_value.substr(0, 8), region, service);
  return hex_encode(hmac_sha256(key, string_to_sign));
}

header_list sign_request(const sigv4_request& request, std::string_view region,
                         std::string_view service, const aws_credentials& credentials,
                         std::chrono::system_clock::time_point now) {
  header_list added;
  const std::string date = amz_date(now);
  added.emplace_back("X-Amz-Date", date);
  if (!credentials.session_token.empty()) {
    added.emplace_back("X-Amz-Security-Token", credentials.session_token);
  }
  // The date and the session token join the caller's headers before signing, so both are covered.
  // Authorization is left out, since it carries the signature itself. The caller must send these
  // headers with the values signed here.
  header_list to_sign = request.headers;
  to_sign.insert(to_sign.end(), added.begin(), added.end());

  canonical_request_parts parts = make_canonical_request(
      request.method, request.path, request.canonical_query, to_sign, sha256_hex(request.body));
  const std::string scope = credential_scope(std::string_view(date).substr(0, 8), region, service);
  const std::string string_to_sign = make_string_to_sign(date, scope, parts.canonical_request);
  const std::string signature =
      compute_signature(credentials.secret_access_key, date, region, service, string_to_sign);

  added.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id +
                                          "/" + scope + ", SignedHeaders=" + parts.signed_headers +
                                          ", Signature=" + signature);
  return added;
}

// Yields nullopt for another algorithm, a field without '=', a missing part or a malformed scope.
// It only splits the header; checking the signature is left to the caller.
std::optional<sigv4_authorization> parse_authorization(std::string_view header_value) {
  constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";
  header_value = trim(header_value);
  if (header_value.substr(0, algorithm.size()) != algorithm) return std::nullopt;
  header_value.remove_prefix(algorithm.size());

  std::optional<std::string> credential, signed_headers, signature;
  // Takes one comma-separated field per round. Unknown keys are ignored, a repeated key keeps its
  // last value, and a comma at the very end is harmless, but an empty field between two commas
  // fails for want of '='.
  while (!header_value.empty()) {
    size_t comma = header_value.find(',');
    std::string_view field = trim(header_value.substr(0, comma));
    header_value =
        comma == std::string_view::npos ? std::string_view{} : header_value.substr(comma + 1);
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = field.substr(0, eq);
    // Only the first '=' splits the field; later ones stay in the value.
    std::string value(field.substr(eq + 1));
    if (key == "Credential")
      credential = value;
    else if (key == "SignedHeaders")
      signed_headers = value;
    else if (key == "Signature")
      signature = value;
  }
  if (!credential || !signed_headers || !signature) return std::nullopt;

  // Credential=AKID/date/region/service/aws4_request; the key ID itself
  // never contains a slash.
  std::vector<std::string> scope;
  std::string_view rest = *credential;
  while (true) {
    size_t slash = rest.find('/');
    scope.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // "AKID/20150830/us-east-1/ec2/aws4_request" gives five pieces. The date is checked for its
  // length alone, not for digits.
  if (scope.size() != 5 || scope[4] != "aws4_request" || scope[1].size() != 8) {
    return std::nullopt;
  }
  sigv4_authorization auth;
  auth.access_key_id = scope[0];
  auth.date8 = scope[1];
  auth.region = scope[2];
  auth.service = scope[3];
  auth.signature = *signature;
  std::string_view names = *signed_headers;
  // "host;x-amz-date" gives two names, and an empty list gives none.
  while (!names.empty()) {
    size_t semi = names.find(';');
    auth.signed_headers.emplace_back(names.substr(0, semi));
    if (semi == std::string_view::npos) break;
    names.remove_prefix(semi + 1);
  }
  return auth;
}

// `params` is taken by value, so the signing parameters are added to a copy. `host` and `path` are
// what gets signed, so they must match those in `url_base`.
std::string presign_url(std::string_view url_base, std::string_view host, std::string_view path,
                        query_params params, std::string_view region, std::string_view service,
                        const aws_credentials& credentials,
                        std::chrono::system_clock::time_point now, std::chrono::seconds expires) {
  const std::string date = amz_date(now);
  const std::string date8 = date.substr(0, 8);
  const std::string scope = credential_scope(date8, region, service);
  params.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  params.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope);
  params.emplace_back("X-Amz-Date", date);
  params.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  params.emplace_back("X-Amz-SignedHeaders", "host");
  if (!credentials.session_token.empty())
    params.emplace_back("X-Amz-Security-Token", credentials.session_token);
  // All parameters are in place by now, the session token included, because the signature covers
  // this very string and the URL repeats it unchanged.
  const std::string query = canonical_query_string(params);
  const header_list headers = {{"host", std::string(host)}};
  // A GET has no body, so the payload hash is that of the empty string.
  const canonical_request_parts parts =
      make_canonical_request("GET", path, query, headers, sha256_hex(""));
  const std::string signature =
      compute_signature(credentials.secret_access_key, date, region, service,
                        make_string_to_sign(date, scope, parts.canonical_request));
  // The signature cannot cover itself, so it goes after the signed query.
  return std::string(url_base) + "?" + query + "&X-Amz-Signature=" + signature;
}

}  // namespace cloud
