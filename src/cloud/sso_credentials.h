// IAM Identity Center (SSO) profiles: the token the AWS CLI's `aws sso login`
// left in ~/.aws/sso/cache, traded for role credentials at the portal.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cloud/aws_config.h"
#include "cloud/credentials.h"
#include "cloud/transport.h"

namespace cloud::detail {

struct sso_settings {
  std::string start_url;
  std::string region;  // sso_region: where the portal is
  std::string account_id;
  std::string role_name;
  std::string session_name;  // empty for a legacy profile (sso_start_url in the profile)
};

// Nothing when the profile is not an SSO profile; throws std::runtime_error
// naming what is missing when it is one but incomplete.
std::optional<sso_settings> read_sso_settings(const aws_shared_files& files,
                                              const std::string& profile);

// ~/.aws/sso/cache/<sha1 of the session name, or of the start URL>.json
std::string sso_cache_file(const sso_settings& settings);

// The cached access token; throws with "run aws sso login --profile NAME"
// when it is missing, unreadable or expired at `now`.
std::string load_sso_token(const sso_settings& settings, const std::string& profile,
                           std::chrono::system_clock::time_point now);

// The reading part of load_sso_token: `text` is the content of the cache
// file at `path`.
std::string read_sso_token(const std::string& text, const std::string& path,
                           const std::string& profile, std::chrono::system_clock::time_point now);

// GetRoleCredentials at the portal of settings.region (or the
// AWS_ENDPOINT_URL_SSO / AWS_ENDPOINT_URL override).
aws_credentials get_role_credentials(http_transport& transport, const aws_shared_files& files,
                                     const std::string& profile, const sso_settings& settings,
                                     const std::string& access_token);

}  // namespace cloud::detail
