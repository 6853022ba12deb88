/*
 * Finds the base URL of the instance metadata service and fetches the instance role's keys from
 * it. The fetch runs in a fixed order: a PUT for a session token, a GET for the role name, then a
 * GET for that role's credentials, with the token carried in both GETs. Refusals up to the role
 * name come back as a reason with no credentials, so the caller can tell "no role here" from a
 * failure. Once the service has answered the first request, a lost connection throws, as does an
 * unusable role name or a refused credentials request.
 */
#include "cloud/imds_credentials.h"

#include <cctype>
#include <stdexcept>

#include "base/text.h"
#include "cloud/container_credentials.h"
#include "cloud/credential_util.h"
#include "cloud/errors.h"

namespace cloud::detail {
namespace {

// Applies to each request by itself, and a full fetch sends three.
constexpr auto imds_timeout = std::chrono::milliseconds(1000);
constexpr const char* credentials_path = "/latest/meta-data/iam/security-credentials/";

http_request make_request(const std::string& method, const std::string& url) {
  http_request r;
  r.method = method;
  r.url = url;
  r.connect_timeout = imds_timeout;
  r.total_timeout = imds_timeout;
  return r;
}

}  // namespace

std::optional<std::string> imds_endpoint(const aws_shared_files* files,
                                         const std::string& profile) {
  // Case is ignored, so "TRUE" disables the service too.
  if (base::to_lower(env_value("AWS_EC2_METADATA_DISABLED").value_or("")) == "true")
    return std::nullopt;
  auto endpoint = env_value("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (!endpoint && files != nullptr) {
    // The environment wins over the profile, and an empty profile setting counts as unset, so the
    // mode below still gets its turn.
    endpoint = profile_setting(*files, profile, "ec2_metadata_service_endpoint");
    if (endpoint && endpoint->empty()) endpoint.reset();
  }
  if (!endpoint) {
    auto mode = env_value("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    if (!mode && files != nullptr)
      mode = profile_setting(*files, profile, "ec2_metadata_service_endpoint_mode");
    // Only these two spellings choose IPv6; another value, or none, gives the IPv4 address.
    endpoint = mode && (*mode == "IPv6" || *mode == "ipv6") ? "http://[fd00:ec2::254]"
                                                            : "http://169.254.169.254";
  }
  while (!endpoint->empty() && endpoint->back() == '/') endpoint->pop_back();
  return endpoint;
}

imds_answer fetch_instance_credentials(http_transport& transport, const std::string& endpoint,
                                       bool allow_v1) {
  imds_answer answer;
  header_list token_header;

  auto put = make_request("PUT", endpoint + "/latest/api/token");
  put.headers.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", "21600");
  // A bodiless PUT says so, or a server may wait for a body that never comes.
  put.headers.emplace_back("Content-Length", "0");
  http_response token;
  // Silence here is the normal case off EC2, so it becomes a reason and not an exception.
  try {
    token = transport.send(put);
  } catch (const transport_error&) {
    answer.reason = "no answer from " + endpoint;
    return answer;
  }
  // A 200 with an empty body is no token, and it does not lead to IMDSv1 either: it ends in the
  // last branch.
  if (token.status == 200 && !token.body.empty()) {
    token_header.emplace_back("x-aws-ec2-metadata-token", token.body);
  } else if ((token.status == 403 || token.status == 404 || token.status == 405) && allow_v1) {
    LOG_DEBUG("The instance metadata service refused a session token (HTTP {}); using IMDSv1",
              token.status);
  } else {
    answer.reason = "the instance metadata service answered HTTP " + std::to_string(token.status) +
                    " to the token request";
    return answer;
  }

  // Without a token, token_header is empty and the GET goes out in the IMDSv1 form. A transport
  // failure is thrown again with text saying that the service had answered before.
  auto get = [&](const std::string& path) {
    auto request = make_request("GET", endpoint + path);
    request.headers = token_header;
    try {
      return transport.send(request);
    } catch (const transport_error& e) {
      throw transport_error(std::string("The instance metadata service stopped answering: ") +
                            e.what());
    }
  };

  const auto roles = get(credentials_path);
  if (roles.status == 404) {
    answer.reason = "no instance role";
    return answer;
  }
  if (roles.status != 200) {
    answer.reason = "the instance metadata service answered HTTP " + std::to_string(roles.status) +
                    " for the role name";
    return answer;
  }
  // Only the first line counts: "web \r\nother" gives "web".
  std::string role = roles.body.substr(0, roles.body.find_first_of("\r\n"));
  while (!role.empty() && std::isspace(static_cast<unsigned char>(role.back()))) role.pop_back();
  if (role.empty()) {
    answer.reason = "no instance role";
    return answer;
  }
  // The role is put into the URL path unencoded, so these characters would make the request
  // address something else.
  if (role.find_first_of("/?#%") != std::string::npos) {
    throw response_error("The instance metadata service named an unusable role");
  }
  const auto creds = get(credentials_path + role);
  if (creds.status != 200) {
    throw response_error("The instance metadata service answered HTTP " +
                         std::to_string(creds.status) + " for the credentials of role " + role);
  }
  answer.credentials = parse_credentials_json(creds.body, "the instance metadata service");
  LOG_DEBUG("Instance role {} from the instance metadata service", role);
  return answer;
}

}  // namespace cloud::detail
