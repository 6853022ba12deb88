// Request canonicalization takes query keys and values and header values
// that a server (the sandbox) received from anyone. The canonical query
// string must hold only unreserved characters, escapes, '=' and '&', be
// sorted, and decode back to exactly the pairs it was made from; canonical
// header values are trimmed with inner blank runs collapsed; the signed
// header list is lower-case and sorted; an Authorization header is read
// without crashing, and what is read is what was written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/query.h"
#include "cloud/sigv4.h"

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool canonical_byte(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '=' ||
         c == '&';
}

void check_query(const cloud::query_params& params) {
  const std::string canonical = cloud::canonical_query_string(params);
  for (unsigned char c : canonical)
    if (!canonical_byte(c)) std::abort();
  if (params.empty()) {
    if (!canonical.empty()) std::abort();
    return;
  }
  cloud::query_params decoded;
  std::string_view previous;
  for (const std::string_view piece : split(canonical, '&')) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) std::abort();
    if (piece.substr(eq + 1).find('=') != std::string_view::npos) std::abort();
    if (!previous.empty() && piece < previous &&
        piece.substr(0, eq) < previous.substr(0, previous.find('=')))
      std::abort();
    previous = piece;
    decoded.emplace_back(cloud::percent_decode(piece.substr(0, eq), false),
                         cloud::percent_decode(piece.substr(eq + 1), false));
  }
  cloud::query_params expected = params;
  std::sort(expected.begin(), expected.end());
  std::sort(decoded.begin(), decoded.end());
  if (decoded != expected) std::abort();

  // The same pairs sent as a form body read back the same, in order.
  if (cloud::parse_form(cloud::form_body(params)) != params) {
    // parse_form skips empty pieces: only a pair with an empty key and value
    // could vanish, and form_body writes even that one as "=".
    std::abort();
  }
}

void check_headers(const cloud::header_list& headers) {
  const auto parts = cloud::make_canonical_request("POST", "/", "", headers, "hash");
  const auto lines = split(parts.canonical_request, '\n');
  // method, path, query, one line per distinct header, "", signed, hash
  std::vector<std::string_view> names;
  if (!parts.signed_headers.empty()) names = split(parts.signed_headers, ';');
  if (names.size() > headers.size()) std::abort();
  if (lines.size() != 3 + names.size() + 3) std::abort();
  if (!std::is_sorted(names.begin(), names.end())) std::abort();
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view line = lines[3 + i];
    if (line.substr(0, names[i].size()) != names[i] || line[names[i].size()] != ':') std::abort();
    for (unsigned char c : names[i])
      if (std::isupper(c)) std::abort();
    const std::string_view value = line.substr(names[i].size() + 1);
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
    if (value.find('\t') != std::string_view::npos) std::abort();
    if (value.find("  ") != std::string_view::npos) std::abort();
  }
}

// Letters, digits and '-' only: what a key ID, a date, a region, a service,
// a header name and a hex signature are made of.
std::string word(FuzzedDataProvider& in, std::size_t max) {
  std::string w = in.ConsumeRandomLengthString(max);
  std::erase_if(w, [](unsigned char c) { return !std::isalnum(c) && c != '-'; });
  return w;
}

void check_authorization(FuzzedDataProvider& in) {
  cloud::sigv4_authorization written{word(in, 24), word(in, 8), word(in, 16),
                                     word(in, 8),  {},          word(in, 64)};
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 6);
  std::string names;
  for (std::size_t i = 0; i < count; ++i) {
    written.signed_headers.push_back(word(in, 16));
    if (i > 0) names += ';';
    names += written.signed_headers.back();
  }
  const std::string header = "AWS4-HMAC-SHA256 Credential=" + written.access_key_id + "/" +
                             written.date8 + "/" + written.region + "/" + written.service +
                             "/aws4_request, SignedHeaders=" + names +
                             ", Signature=" + written.signature;
  const auto read = cloud::parse_authorization(header);
  if (read.has_value() != (written.date8.size() == 8)) std::abort();
  if (!read) return;
  if (read->access_key_id != written.access_key_id || read->date8 != written.date8 ||
      read->region != written.region || read->service != written.service ||
      read->signature != written.signature)
    std::abort();
  // A trailing empty name after the last ';' is not listed.
  auto expected = written.signed_headers;
  if (!expected.empty() && expected.back().empty() && expected.size() > 1) expected.pop_back();
  if (names.empty()) expected.clear();
  if (read->signed_headers != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  FuzzedDataProvider in(data, size);
  const std::string authorization = in.ConsumeRandomLengthString(512);
  if (const auto a = cloud::parse_authorization(authorization)) {
    (void)a->signed_headers.size();
  }

  cloud::query_params params;
  const std::size_t pairs = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < pairs && in.remaining_bytes() > 0; ++i) {
    std::string key = in.ConsumeRandomLengthString(64);
    std::string value = in.ConsumeRandomLengthString(128);
    params.emplace_back(std::move(key), std::move(value));
  }
  check_query(params);
  check_authorization(in);

  // Header names are tokens and values carry no line break on the wire.
  cloud::header_list headers;
  while (in.remaining_bytes() > 0 && headers.size() < 12) {
    std::string name = in.ConsumeRandomLengthString(24);
    std::string value = in.ConsumeRandomLengthString(128);
    std::erase_if(name, [](unsigned char c) {
      return c <= ' ' || c >= 0x7F || c == ':' || c == ';' || c == ',';
    });
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    if (name.empty()) continue;
    headers.emplace_back(std::move(name), std::move(value));
  }
  check_headers(headers);
  return 0;
}
