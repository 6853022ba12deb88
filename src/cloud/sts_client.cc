#include "cloud/sts_client.h"

#include <pugixml.hpp>

#include "cloud/credential_util.h"
#include "cloud/errors.h"
#include "cloud/query.h"
#include "cloud/sigv4.h"
#include "cloud/xml.h"

namespace cloud::detail {

// The region is returned beside the URL because post() signs for it. An empty one becomes
// us-east-1 in both places, so the default host and the signature agree.
sts_endpoint sts_endpoint_for(const aws_shared_files* files, const std::string& profile,
                              const std::string& region) {
  const std::string r = region.empty() ? "us-east-1" : region;
  return {service_endpoint(files, profile, "STS", "sts", "https://sts." + r + "." + dns_suffix(r)),
          r};
}

namespace {

constexpr auto sts_connect_timeout = std::chrono::seconds(10);
constexpr auto sts_total_timeout = std::chrono::seconds(30);

// STS errors: <ErrorResponse><Error><Code/><Message/></Error></ErrorResponse>.
[[noreturn]] void throw_sts_error(const http_response& response, const std::string& operation) {
  // A body that does not parse, or has no usable Code, falls through to the throw at the end, so
  // the function never returns.
  pugi::xml_document doc;
  if (doc.load_buffer(response.body.data(), response.body.size())) {
    const auto error = xml::child(xml::child(doc, "ErrorResponse"), "Error");
    // An empty Code names nothing; the HTTP status is the better code then.
    if (auto code = xml::text(error, "Code"); code && !code->empty()) {
      throw service_error(*code, xml::text(error, "Message").value_or(""), operation,
                          response.status);
    }
  }
  // A bare 503, for instance, gives the code "HTTP503".
  throw service_error(
      "HTTP" + std::to_string(response.status),
      "STS answered HTTP " + std::to_string(response.status) + " without an error document",
      operation, response.status);
}

// Element names are derived from the operation: "AssumeRole" is looked up as AssumeRoleResponse,
// AssumeRoleResult, then Credentials. The operation passed in must therefore match the Action that
// was sent.
aws_credentials read_credentials(const http_response& response, const std::string& operation) {
  pugi::xml_document doc;
  if (!doc.load_buffer(response.body.data(), response.body.size())) {
    throw response_error("The " + operation + " reply from STS is not XML");
  }
  const auto creds = xml::child(
      xml::child(xml::child(doc, operation + "Response"), operation + "Result"), "Credentials");
  if (!creds) throw response_error("The " + operation + " reply from STS holds no Credentials");
  aws_credentials out;
  // An empty element is treated like a missing one, and the error names it, so no incomplete
  // credentials get out.
  const auto required = [&](const char* name) {
    auto v = xml::text(creds, name);
    if (!v || v->empty()) {
      throw response_error("The " + operation + " reply from STS has no " + std::string(name));
    }
    return *v;
  };
  out.access_key_id = required("AccessKeyId");
  out.secret_access_key = required("SecretAccessKey");
  out.session_token = required("SessionToken");
  // A missing Expiration already fails in required(); the check below is for text that is there
  // but is no timestamp.
  const auto expiration = parse_timestamp(required("Expiration"));
  if (!expiration) {
    throw response_error("The Expiration in the " + operation + " reply from STS is unreadable");
  }
  out.expiration = *expiration;
  return out;
}

// A null signer sends the request unsigned.
http_response post(http_transport& transport, const sts_endpoint& endpoint,
                   const query_params& params, const aws_credentials* signer) {
  const auto url = split_url(endpoint.url);
  http_request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.body = form_body(params);
  request.headers = {{"Host", url.host},
                     {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  if (signer != nullptr) {
    // The signature covers the headers and body as they stand here, so both must be final before
    // this point; changing them later would make STS reject the request. The query string is empty
    // because all parameters travel in the body.
    const sigv4_request to_sign{"POST", url.path, "", request.headers, request.body};
    for (auto& h :
         sign_request(to_sign, endpoint.region, "sts", *signer, std::chrono::system_clock::now())) {
      request.headers.push_back(std::move(h));
    }
  }
  request.connect_timeout = sts_connect_timeout;
  request.total_timeout = sts_total_timeout;
  return transport.send(request);
}

// The members every role request starts with.
param_writer role_request(query_params& params, const char* action, const std::string& role_arn,
                          const std::string& session_name) {
  // The writer fills the caller's params, which must outlive it; callers add their own members
  // through the returned writer and then send params.
  param_writer w{params, query_dialect::query};
  w.add("Action", action);
  w.add("Version", "2011-06-15");
  w.add("RoleArn", role_arn);
  w.add("RoleSessionName", session_name);
  return w;
}

// The operation name serves both outcomes: it labels the errors and selects the reply's elements.
aws_credentials exchange(http_transport& transport, const sts_endpoint& endpoint,
                         const query_params& params, const aws_credentials* signer,
                         const std::string& operation) {
  const auto response = post(transport, endpoint, params, signer);
  if (response.status != 200) throw_sts_error(response, operation);
  return read_credentials(response, operation);
}

}  // namespace

aws_credentials assume_role(http_transport& transport, const sts_endpoint& endpoint,
                            const aws_credentials& source, const assume_role_request& r) {
  query_params params;
  param_writer w = role_request(params, "AssumeRole", r.RoleArn, r.RoleSessionName);
  // Left out when unset, which leaves the session length to STS.
  if (r.DurationSeconds) w.add("DurationSeconds", static_cast<std::int64_t>(*r.DurationSeconds));
  w.add("ExternalId", r.ExternalId);
  w.add("SerialNumber", r.SerialNumber);
  w.add("TokenCode", r.TokenCode);

  // Signed with the source credentials, which are the identity that asks for the role.
  return exchange(transport, endpoint, params, &source, "AssumeRole");
}

aws_credentials assume_role_with_web_identity(http_transport& transport,
                                              const sts_endpoint& endpoint,
                                              const assume_role_with_web_identity_request& r) {
  query_params params;
  param_writer w = role_request(params, "AssumeRoleWithWebIdentity", r.RoleArn, r.RoleSessionName);
  w.add("WebIdentityToken", r.WebIdentityToken);
  if (r.DurationSeconds) w.add("DurationSeconds", static_cast<std::int64_t>(*r.DurationSeconds));

  // No signer: the web identity token in the body proves who is calling, so this works without any
  // AWS credentials at hand.
  return exchange(transport, endpoint, params, nullptr, "AssumeRoleWithWebIdentity");
}

std::string get_caller_account(http_transport& transport, const sts_endpoint& endpoint,
                               const aws_credentials& credentials) {
  query_params params;
  param_writer w{params, query_dialect::query};
  w.add("Action", "GetCallerIdentity");
  w.add("Version", "2011-06-15");
  const auto response = post(transport, endpoint, params, &credentials);
  if (response.status != 200) throw_sts_error(response, "GetCallerIdentity");
  pugi::xml_document doc;
  if (!doc.load_buffer(response.body.data(), response.body.size()))
    throw response_error("The GetCallerIdentity reply from STS is not XML");
  auto account =
      xml::text(xml::child(xml::child(doc, "GetCallerIdentityResponse"), "GetCallerIdentityResult"),
                "Account");
  if (!account || account->empty())
    throw response_error("The GetCallerIdentity reply from STS has no Account");
  return *account;
}

}  // namespace cloud::detail
