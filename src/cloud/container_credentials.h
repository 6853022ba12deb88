// The container credential endpoint (ECS tasks, EKS Pod Identity), found
// through AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI.
#pragma once

#include <optional>
#include <string>

#include "cloud/credentials.h"
#include "cloud/transport.h"

namespace cloud::detail {

// The URL to ask, or nothing when neither variable is set. Throws when the
// full URI is plain http to a host that is neither loopback nor one of the
// container agents' link-local addresses.
std::optional<std::string> container_credentials_url();

// Reads the endpoint's JSON (AccessKeyId, SecretAccessKey, Token,
// Expiration), sending AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE's contents or
// AWS_CONTAINER_AUTHORIZATION_TOKEN as Authorization.
aws_credentials fetch_container_credentials(http_transport& transport, const std::string& url);

// The JSON both the container endpoint and the instance metadata service
// answer with. `source` names the sender in messages.
aws_credentials parse_credentials_json(const std::string& body, const std::string& source);

}  // namespace cloud::detail
