// The STS calls: the credential chain's AssumeRole (signed with the source
// credentials) and AssumeRoleWithWebIdentity (unsigned: the token is the
// credential), and GetCallerIdentity, which names a client's account. Query protocol, version
// 2011-06-15.
#pragma once

#include <optional>
#include <string>

#include "cloud/aws_config.h"
#include "cloud/credentials.h"
#include "cloud/transport.h"

namespace cloud::detail {

struct sts_endpoint {
  std::string url;     // "https://sts.eu-west-1.amazonaws.com"
  std::string region;  // the signing region
};

// The regional endpoint for `region` (us-east-1 when empty), or the
// AWS_ENDPOINT_URL_STS / AWS_ENDPOINT_URL / config override.
sts_endpoint sts_endpoint_for(const aws_shared_files* files, const std::string& profile,
                              const std::string& region);

struct assume_role_request {
  std::string RoleArn;
  std::string RoleSessionName;
  std::optional<int> DurationSeconds;
  std::optional<std::string> ExternalId;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> TokenCode;
};

// Throws service_error for an STS error document, response_error for a reply
// that cannot be read, transport_error when no reply comes.
aws_credentials assume_role(http_transport& transport, const sts_endpoint& endpoint,
                            const aws_credentials& source, const assume_role_request& request);

struct assume_role_with_web_identity_request {
  std::string RoleArn;
  std::string RoleSessionName;
  std::string WebIdentityToken;
  std::optional<int> DurationSeconds;
};

aws_credentials assume_role_with_web_identity(http_transport& transport,
                                              const sts_endpoint& endpoint,
                                              const assume_role_with_web_identity_request& request);

// GetCallerIdentity: the account the credentials belong to. Throws as
// assume_role does.
std::string get_caller_account(http_transport& transport, const sts_endpoint& endpoint,
                               const aws_credentials& credentials);

}  // namespace cloud::detail
