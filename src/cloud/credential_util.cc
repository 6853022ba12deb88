/*
 * Shared groundwork for the credential sources: it parses expiry times, flattens foreign text for
 * messages, works out service endpoints, splits URLs and wraps a fetch function in a caching
 * provider. The pieces stand largely on their own. State is kept between calls only in the
 * provider, which stores the last credentials and compares their expiry with its clock on each
 * get().
 */
#include "cloud/credential_util.h"

#include "base/url.h"
#include "base/text.h"
#include "base/iso8601.h"
#include "base/env.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace cloud::detail {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  // Years are counted from March, so that the leap day falls at the end: January and February
  // belong to the year before.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy
  // 306 and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view s) {
  const auto f = base::split_iso8601(s, "Tt ");
  if (!f) return std::nullopt;
  const auto [year, month, day, hour, minute, second, parsed_micros, rest] = *f;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  long long micros = parsed_micros;
  long long offset_seconds = 0;
  if (rest == "Z" || rest == "z" || rest == "UTC" || rest.empty()) {
    // UTC; the SSO cache and some servers leave the zone out or spell it out.
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 6 && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!base::read_digits(rest, 1, 2, oh) || !base::read_digits(rest, 4, 2, om))
      return std::nullopt;
    // The offset is subtracted below to reach UTC: 03:04:05+02:00 has an offset of 7200 seconds
    // and becomes 01:04:05.
    offset_seconds = (oh * 3600LL + om * 60LL) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  long long seconds = days_from_civil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL +
                      second - offset_seconds;
  // The clock's nanoseconds end in 2262; a token "valid until 2999" is
  // simply valid for as long as this program can tell.
  constexpr long long latest = 7'000'000'000LL;
  // Clamping has to precede the conversion below, where a far-off date would overflow a 64-bit
  // count of nanoseconds. The cap lies near the year 2191.
  if (seconds > latest) {
    seconds = latest;
    micros = 0;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::microseconds(micros)));
}

std::string one_line(std::string_view text, std::size_t max_chars) {
  std::string out;
  bool space = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // A run of blanks is only remembered here and written as one space before the next visible
      // character, so blanks at either end vanish.
      space = !out.empty();
      continue;
    }
    // Other control characters are dropped without leaving a space. The unsigned copy matters: as
    // negative signed chars, UTF-8 bytes would pass this test and be dropped too.
    if (u < 0x20 || u == 0x7f) continue;
    if (space) out += ' ';
    space = false;
    out += c;
    if (out.size() >= max_chars) {
      out += "...";
      break;
    }
  }
  return out;
}

std::string dns_suffix(const std::string& region) {
  return region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
}

std::string service_endpoint(const aws_shared_files* files, const std::string& profile,
                             const std::string& env_id, const std::string& services_key,
                             const std::string& fallback) {
  // The environment variable decides when it is set, even with a value such as false; the
  // profile's setting is read only in its absence.
  const auto ignore = [&] {
    auto v = env_value("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
    if (!v && files != nullptr)
      v = profile_setting(*files, profile, "ignore_configured_endpoint_urls");
    if (!v) return false;
    return base::to_lower(*v) == "true";
  }();
  if (ignore) return fallback;
  if (auto v = env_value(("AWS_ENDPOINT_URL_" + env_id).c_str())) return *v;
  if (auto v = env_value("AWS_ENDPOINT_URL")) return *v;
  if (files != nullptr) {
    // A services name without a matching section, or a section without this service's endpoint, is
    // no error; the search moves on to the profile's endpoint_url.
    if (auto name = profile_setting(*files, profile, "services")) {
      if (auto it = files->services.find(*name); it != files->services.end()) {
        if (auto e = it->second.find(services_key + ".endpoint_url");
            e != it->second.end() && !e->second.empty()) {
          return e->second;
        }
      }
    }
    if (auto v = profile_setting(*files, profile, "endpoint_url"); v && !v->empty()) return *v;
  }
  return fallback;
}

url_parts split_url(const std::string& url) {
  const auto pieces = base::split_url(url);
  if (!pieces) throw std::runtime_error("not a URL: " + one_line(url, 200));
  url_parts parts;
  parts.scheme = pieces->scheme;
  if (parts.scheme != "http" && parts.scheme != "https") {
    throw std::runtime_error("not an http or https URL: " + one_line(url, 200));
  }
  std::string authority = pieces->authority;
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) throw std::runtime_error("no host in the URL: " + one_line(url, 200));
  std::string port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket: [::1]:8080 gives hostname ::1 and host [::1]:8080.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos)
      throw std::runtime_error("bad host in the URL: " + one_line(url, 200));
    parts.hostname = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
    parts.host = authority.substr(0, close + 1);
  } else {
    const auto c = authority.rfind(':');
    parts.hostname = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
    parts.host = parts.hostname;
  }
  const bool default_port = port.empty() || (parts.scheme == "https" && port == "443") ||
                            (parts.scheme == "http" && port == "80");
  if (!default_port) parts.host += ":" + port;
  parts.path = pieces->path;
  return parts;
}

namespace {

struct refreshing_provider : credential_provider {
  refreshing_provider(std::function<aws_credentials()> fetch_, std::string source_, clock_fn now_)
      : fetch(std::move(fetch_)), source(std::move(source_)), now(std::move(now_)) {}

  aws_credentials get() override {
    const auto t = now();
    // Credentials without an expiration are kept for good. With an expiry of 12:00 and the
    // five-minute margin, calls before 11:55 return the cached copy and the first one from 11:55
    // on fetches.
    if (current && !(current->expiration && t >= *current->expiration - refresh_margin)) {
      return *current;
    }
    // A failed fetch is forgiven only between the margin and the expiry: in that example 11:57
    // returns the old credentials and 12:00 rethrows, as does a first fetch, which has nothing to
    // fall back on.
    try {
      aws_credentials fresh = fetch();
      LOG_DEBUG("{} credentials from {}", current ? "Refreshed" : "Fetched", source);
      // Assigned only once fetch has returned, so a failed refresh leaves the old credentials
      // untouched.
      current = std::move(fresh);
    } catch (const std::runtime_error& e) {
      // An interrupt is not a runtime_error and always goes through.
      if (!current || !current->expiration || t >= *current->expiration) throw;
      LOG_DEBUG("Could not refresh the credentials from {} ({}); the current ones are still valid",
                source, e.what());
    }
    return *current;
  }

  std::function<aws_credentials()> fetch;
  std::string source;
  clock_fn now;
  std::optional<aws_credentials> current;
};

}  // namespace

std::unique_ptr<credential_provider> make_refreshing_provider(
    std::function<aws_credentials()> fetch, std::string source, clock_fn now) {
  return std::make_unique<refreshing_provider>(std::move(fetch), std::move(source), std::move(now));
}

}  // namespace cloud::detail
