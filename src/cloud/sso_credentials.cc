#include "cloud/sso_credentials.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/credential_util.h"
#include "cloud/digest.h"
#include "cloud/errors.h"
#include "cloud/query.h"

namespace cloud::detail {
namespace {

// EVP_Digest sets size to the bytes written, 20 for SHA-1, so only that part of the larger buffer
// is encoded, giving 40 hex digits.
std::string sha1_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string login_hint(const std::string& profile) {
  return "run aws sso login --profile " + profile;
}

// An empty value counts as absent, so callers have a single case to handle.
std::optional<std::string> setting(const ini_section& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<sso_settings> read_sso_settings(const aws_shared_files& files,
                                              const std::string& profile) {
  // Keeps the same rule as setting(): a key present but empty in the profile reads as unset.
  const auto get = [&](const char* key) -> std::optional<std::string> {
    auto v = profile_setting(files, profile, key);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  const auto session = get("sso_session");
  const auto legacy_url = get("sso_start_url");
  // Either key alone marks an SSO profile. One with just sso_account_id gives nothing, not an
  // error, so the caller can treat it as another kind of profile.
  if (!session && !legacy_url) return std::nullopt;

  sso_settings s;
  // Gaps are gathered here and thrown together, so one error names them all. An unknown session or
  // a contradiction is thrown at once.
  std::vector<std::string> missing;
  if (session) {
    const auto it = files.sso_sessions.find(*session);
    if (it == files.sso_sessions.end()) {
      throw std::runtime_error("The profile " + profile + " names the sso-session " + *session +
                               ", which has no [sso-session " + *session + "] section");
    }
    s.session_name = *session;
    s.start_url = setting(it->second, "sso_start_url").value_or("");
    s.region = setting(it->second, "sso_region").value_or("");
    // A profile may repeat the session's values, but must not contradict them.
    for (const auto& [key, value] :
         {std::pair{"sso_start_url", &s.start_url}, std::pair{"sso_region", &s.region}}) {
      // Values are compared only when both sides have one. A profile's value never fills a gap in
      // the session: if the section lacks sso_region, it is reported missing below even when the
      // profile sets it.
      if (auto own = get(key); own && !value->empty() && *own != *value) {
        throw std::runtime_error("The " + std::string(key) + " of profile " + profile +
                                 " differs from the one of sso-session " + *session);
      }
    }
    if (s.start_url.empty()) missing.push_back("sso_start_url (in the sso-session)");
    if (s.region.empty()) missing.push_back("sso_region (in the sso-session)");
  } else {
    s.start_url = *legacy_url;
    s.region = get("sso_region").value_or("");
    if (s.region.empty()) missing.push_back("sso_region");
  }
  s.account_id = get("sso_account_id").value_or("");
  s.role_name = get("sso_role_name").value_or("");
  if (s.account_id.empty()) missing.push_back("sso_account_id");
  if (s.role_name.empty()) missing.push_back("sso_role_name");
  if (!missing.empty()) {
    std::string list;
    // The separator goes before each entry but the first, as in "sso_region, sso_role_name".
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    throw std::runtime_error("The SSO profile " + profile + " is missing " + list);
  }
  return s;
}

// The session name wins when there is one, so profiles naming the same session share one token
// file. A legacy profile leaves it empty and is keyed by its start URL, hashed exactly as written
// in the config.
std::string sso_cache_file(const sso_settings& settings) {
  const auto& key = settings.session_name.empty() ? settings.start_url : settings.session_name;
  return expand_home("~/.aws/sso/cache/" + sha1_hex(key) + ".json");
}

std::string load_sso_token(const sso_settings& settings, const std::string& profile,
                           std::chrono::system_clock::time_point now) {
  const auto path = sso_cache_file(settings);
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened for whatever reason is reported like one that does not exist.
  if (!in) {
    throw std::runtime_error("No cached SSO token for profile " + profile + " (" + path + "); " +
                             login_hint(profile));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return read_sso_token(text.str(), path, profile, now);
}

std::string read_sso_token(const std::string& text, const std::string& path,
                           const std::string& profile, std::chrono::system_clock::time_point now) {
  // With exceptions off, bad JSON yields a discarded value. field() then finds nothing, and broken
  // JSON, a non-object and a missing member all end in the same "unreadable" error.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  const auto field = [&](const char* key) -> std::optional<std::string> {
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto token = field("accessToken");
  const auto expires = field("expiresAt");
  // A token without a readable expiry is refused, since its validity could not be judged.
  const auto expires_at = expires ? parse_timestamp(*expires) : std::nullopt;
  if (!token || !expires_at) {
    throw std::runtime_error("The cached SSO token for profile " + profile + " (" + path +
                             ") is unreadable; " + login_hint(profile));
  }
  // The expiry instant itself counts as expired: for 12:00:00, a now of 11:59:59 passes and
  // 12:00:00 fails. No margin is kept for the request that follows.
  if (now >= *expires_at) {
    throw std::runtime_error("The SSO session of profile " + profile + " has expired; " +
                             login_hint(profile));
  }
  return *token;
}

aws_credentials get_role_credentials(http_transport& transport, const aws_shared_files& files,
                                     const std::string& profile, const sso_settings& settings,
                                     const std::string& access_token) {
  // The default host is built from the sso_region setting, where the portal is, which need not be
  // the region the profile works in.
  const auto base =
      service_endpoint(&files, profile, "SSO", "sso",
                       "https://portal.sso." + settings.region + "." + dns_suffix(settings.region));
  const auto url = split_url(base);
  std::string prefix = base;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  http_request request;
  request.method = "GET";
  request.url = prefix + "/federation/credentials?role_name=" + percent_encode(settings.role_name) +
                "&account_id=" + percent_encode(settings.account_id);
  request.headers = {{"Host", url.host}, {"x-amz-sso_bearer_token", access_token}};
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(30);
  const auto response = transport.send(request);

  // Tested before the body is looked at, so these two statuses give the login hint whatever the
  // reply says.
  if (response.status == 401 || response.status == 403) {
    throw std::runtime_error("The SSO session of profile " + profile +
                             " has expired or is otherwise invalid; " + login_hint(profile));
  }
  // Parsed without exceptions because an error reply need not be JSON; the status can still be
  // reported then.
  const auto doc = nlohmann::json::parse(response.body, nullptr, false);
  if (response.status != 200) {
    std::string code;
    // The header comes first as the source of the code. Text from a colon on is cut:
    // "SomeException:detail" gives "SomeException", and without a colon the whole value stays.
    if (auto h = response.header("x-amzn-ErrorType")) code = h->substr(0, h->find(':'));
    std::string message;
    if (!doc.is_discarded() && doc.is_object()) {
      // The code.empty() test keeps the first code found. contains() must precede each lookup, as
      // operator[] on a const json may not be given a missing key.
      for (const char* key : {"code", "Code"}) {
        if (code.empty() && doc.contains(key) && doc[key].is_string()) code = doc[key];
      }
      if (code.empty() && doc.contains("__type") && doc["__type"].is_string()) {
        const std::string t = doc["__type"];
        // Keeps what follows the '#': "ns#SomeException" becomes "SomeException", and a value
        // without '#' is taken whole.
        code = t.substr(t.find('#') == std::string::npos ? 0 : t.find('#') + 1);
      }
      for (const char* key : {"message", "Message"}) {
        if (message.empty() && doc.contains(key) && doc[key].is_string()) message = doc[key];
      }
    }
    // Last resort, so that the error always has a code, such as "HTTP502".
    if (code.empty()) code = "HTTP" + std::to_string(response.status);
    throw service_error(code, one_line(message), "GetRoleCredentials", response.status);
  }

  const auto bad = [] {
    return response_error("The GetRoleCredentials reply from the SSO portal is unreadable");
  };
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("roleCredentials") ||
      !doc["roleCredentials"].is_object()) {
    throw bad();
  }
  const auto& rc = doc["roleCredentials"];
  // Each credential part must be a non-empty string; a partial set is never returned.
  const auto text = [&](const char* key) {
    if (!rc.contains(key) || !rc[key].is_string() || rc[key].get<std::string>().empty())
      throw bad();
    return rc[key].get<std::string>();
  };
  aws_credentials out;
  out.access_key_id = text("accessKeyId");
  out.secret_access_key = text("secretAccessKey");
  out.session_token = text("sessionToken");
  if (!rc.contains("expiration") || !rc["expiration"].is_number()) throw bad();
  // The number is read as milliseconds since the epoch, so 1500 means 1.5 seconds after it.
  // Reading it as seconds would put the expiry far too late.
  out.expiration = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(rc["expiration"].get<long long>()));
  return out;
}

}  // namespace cloud::detail
