// Pieces the credential sources share: environment reads, timestamps,
// endpoints, and the provider that fetches temporary credentials again
// shortly before they expire. The sources' debug lines (LOG_DEBUG) name
// sources, paths and profiles only, never a key, a secret or a token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cloud/aws_config.h"
#include "base/env.h"
#include "base/log.h"
#include "cloud/credentials.h"

namespace cloud::detail {

using base::env_value;
using base::expand_home;

using clock_fn = std::function<std::chrono::system_clock::time_point()>;

// ISO 8601 in UTC or with an offset ("2026-01-02T03:04:05Z",
// "...05.123Z", "...05+02:00", and the SSO cache's "...05UTC").
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

// Squeezes text from another program or a server into one short line for an
// error message.
std::string one_line(std::string_view text, std::size_t max_chars = 400);

// "amazonaws.com", or "amazonaws.com.cn" for the China regions.
std::string dns_suffix(const std::string& region);

// The endpoint for one service, in the SDKs' order: AWS_ENDPOINT_URL_<ID>,
// AWS_ENDPOINT_URL, the profile's `[services]` entry, the profile's
// endpoint_url, else `fallback`. `files` may be null (no profile).
std::string service_endpoint(const aws_shared_files* files, const std::string& profile,
                             const std::string& env_id, const std::string& services_key,
                             const std::string& fallback);

// The parts of an endpoint URL that requests need: "https://host:8443/a"
// gives host "host:8443" (the port only when it is not the scheme's
// default) and path "/a" ("/" when there is none). Throws
// std::runtime_error when it is not an http or https URL.
struct url_parts {
  std::string scheme;
  std::string host;      // for the Host header
  std::string hostname;  // without the port, IPv6 without brackets
  std::string path;      // "/" at least, no query
};
url_parts split_url(const std::string& url);

// How long before the expiry temporary credentials are fetched again.
inline constexpr std::chrono::minutes refresh_margin{5};

// Calls `fetch` on the first get() and again once the credentials are within
// refresh_margin of their expiry. When a refresh fails while the old
// credentials still hold, they are kept and the next get() tries again.
std::unique_ptr<credential_provider> make_refreshing_provider(
    std::function<aws_credentials()> fetch, std::string source,
    clock_fn now = [] { return std::chrono::system_clock::now(); });

}  // namespace cloud::detail
