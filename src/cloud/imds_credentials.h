// The instance role's credentials from the EC2 instance metadata service,
// IMDSv2 (a session token first), falling back to IMDSv1 only when the
// service refuses tokens.
#pragma once

#include <optional>
#include <string>

#include "cloud/aws_config.h"
#include "cloud/credentials.h"
#include "cloud/transport.h"

namespace cloud::detail {

// The service's base URL, or nothing when AWS_EC2_METADATA_DISABLED is true.
// AWS_EC2_METADATA_SERVICE_ENDPOINT (or ec2_metadata_service_endpoint)
// overrides the link-local default.
std::optional<std::string> imds_endpoint(const aws_shared_files* files, const std::string& profile);

struct imds_answer {
  std::optional<aws_credentials> credentials;
  std::string reason;  // why there are none: "no answer from ...", "no instance role"
};

// Short time-outs: off EC2 nothing answers, and that must cost little.
// Throws only for a service that answers with something unusable.
imds_answer fetch_instance_credentials(http_transport& transport, const std::string& endpoint,
                                       bool allow_v1 = true);

}  // namespace cloud::detail
