// Where the client's keys come from: the environment, then the profile named
// by AWS_PROFILE in the shared files (static keys, roles, SSO, processes, web
// identity), then the container and instance metadata endpoints, in the
// order the AWS CLI uses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cloud/ec2_client.h"

namespace cloud {

struct aws_credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// Hands out credentials that are valid now; temporary ones are fetched again
// shortly before they expire.
struct credential_provider {
  virtual ~credential_provider() = default;
  virtual aws_credentials get() = 0;
};

// A provider that always answers the same keys (tests, and the static case).
std::unique_ptr<credential_provider> make_static_provider(aws_credentials creds);

// Walks the chain for `profile` (AWS_PROFILE or "default"). Throws
// std::runtime_error with a one-line reason that lists what was tried when
// nothing yields credentials. No secret ever appears in a message or a log.
// An `explicit_profile` (named by the operator) skips the environment's
// keys (a credential_source of Environment still reads them) and must be
// in one of the shared files.
std::unique_ptr<credential_provider> resolve_credentials(const std::string& profile,
                                                         const std::string& region,
                                                         const client_hooks& hooks,
                                                         bool explicit_profile = false);

}  // namespace cloud
