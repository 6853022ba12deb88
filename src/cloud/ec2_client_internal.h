// The EC2 client's parts below make_ec2_client: the endpoint rules, the retry
// classification, and a constructor that takes its credentials and transport
// from the caller (the seam for tests and benchmarks).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/credentials.h"
#include "cloud/ec2_api.h"
#include "cloud/ec2_client.h"
#include "cloud/transport.h"

namespace cloud {

struct ec2_client_settings {
  std::string region;
  // The profile the operator named (-p, else AWS_PROFILE), for the AWS CLI
  // commands the client prints; none: the CLI's own default.
  std::optional<std::string> named_profile;
  std::string endpoint;  // base URL: scheme, host, optional port and path
  // The endpoint the same settings give another region (the source of a
  // snapshot copy); empty: EC2's own for it.
  std::function<std::string(const std::string& region)> endpoint_for_region;
  // STS for GetCallerIdentity (account_id); empty: the client names no
  // account.
  std::string sts_url;
  std::string sts_region;
  client_hooks hooks;
  int max_attempts = 3;  // attempts in all, as AWS_MAX_ATTEMPTS counts them
  std::chrono::milliseconds connect_timeout{10'000};
  // No byte moved for this long ends an attempt; tests shorten it.
  std::chrono::seconds stall_timeout{60};
  // Unset for EC2: a listing of tens of megabytes over a slow link takes as
  // long as it takes while it moves.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Seams; left empty they are a uniform [0, 1) draw, a UUID4 and the system
  // clock.
  std::function<double()> random;
  std::function<std::string()> new_client_token;
  std::function<std::chrono::system_clock::time_point()> clock;
};

std::unique_ptr<ec2_api> make_ec2_client_from_parts(
    ec2_client_settings settings, std::unique_ptr<credential_provider> credentials,
    std::unique_ptr<http_transport> transport);

// The parts of an endpoint URL that signing and the Host header need.
struct endpoint_url {
  std::string scheme;  // "https"
  std::string host;    // "ec2.us-east-1.amazonaws.com", "[::1]"
  std::optional<int> port;
  std::string path;  // "/" when the URL has none

  // Host with ":port" only when the port is not the scheme's default.
  std::string host_header() const;
  // scheme://host[:port]path
  std::string url() const;
};
// Throws std::invalid_argument for a URL without an http(s) scheme or host.
endpoint_url parse_endpoint_url(const std::string& url);

// https://ec2.{region}.amazonaws.com, or .amazonaws.com.cn in cn- regions.
std::string default_ec2_endpoint(const std::string& region);

// Where the configured settings point, in the SDKs' order:
// AWS_ENDPOINT_URL_EC2, AWS_ENDPOINT_URL, the profile's [services] ec2
// endpoint_url, the profile's endpoint_url, then the default host; none of
// the overrides when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS (or the profile's
// ignore_configured_endpoint_urls) is true.
struct endpoint_sources {
  std::optional<std::string> env_ec2;         // AWS_ENDPOINT_URL_EC2
  std::optional<std::string> env_global;      // AWS_ENDPOINT_URL
  std::optional<std::string> env_ignore;      // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
  std::optional<std::string> services_ec2;    // [services NAME] ec2.endpoint_url
  std::optional<std::string> profile_global;  // endpoint_url
  std::optional<std::string> profile_ignore;  // ignore_configured_endpoint_urls
};
std::string choose_ec2_endpoint(const std::string& region, const endpoint_sources& sources);

// The SDKs' standard retry mode: throttling codes and transient failures.
bool is_throttling_code(const std::string& code);
bool is_retryable(int http_status, const std::string& code);

}  // namespace cloud
