/*
 * Finds the container credential endpoint from the environment, asks it with one GET, and turns
 * the JSON answer into keys. container_credentials_url() decides whether an endpoint is configured
 * at all, and its result is the url that fetch_container_credentials() expects. The body then goes
 * through parse_credentials_json(), which does no I/O of its own. Nothing is kept between calls,
 * so each fetch reads the authorization token again.
 */
#include "cloud/container_credentials.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cloud/credential_util.h"
#include "cloud/errors.h"

namespace cloud::detail {
namespace {

// The IPv6 entries carry no brackets because split_url() returns hostname without them.
bool allowed_plain_http_host(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" ||
         host == "169.254.170.2" || host == "169.254.170.23" || host == "fd00:ec2::23";
}

}  // namespace

std::optional<std::string> container_credentials_url() {
  // The relative URI wins when both variables are set, and the full one is then not looked at.
  if (auto relative = env_value("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    return "http://169.254.170.2" + (relative->front() == '/' ? *relative : "/" + *relative);
  }
  auto full = env_value("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!full) return std::nullopt;
  const auto parts = split_url(*full);
  // The host list applies to plain http only; an https URL passes with whatever host it names.
  if (parts.scheme == "http" && !allowed_plain_http_host(parts.hostname)) {
    throw std::runtime_error(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https unless its host is "
        "loopback or a container agent's address (" +
        parts.hostname + ")");
  }
  return *full;
}

aws_credentials parse_credentials_json(const std::string& body, const std::string& source) {
  // The false argument makes a syntax error come back as a discarded value instead of an
  // exception, so bad JSON is reported below with the source's name.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw response_error("The credentials from " + source + " are not a JSON object");
  }
  // Missing, non-string and empty values all count as absent, so the checks below need no separate
  // test for "".
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  // No Code at all is accepted. Any other value than Success is reported before the key checks, so
  // the sender's own Message is shown rather than a complaint about a missing key.
  if (auto code = text("Code"); code && *code != "Success") {
    throw response_error("The credentials from " + source + " came with Code " +
                         one_line(*code, 80) +
                         (text("Message") ? ": " + one_line(*text("Message"), 200) : ""));
  }
  aws_credentials out;
  for (const char* key : {"AccessKeyId", "SecretAccessKey"}) {
    if (!text(key)) throw response_error("The credentials from " + source + " have no " + key);
  }
  out.access_key_id = *text("AccessKeyId");
  out.secret_access_key = *text("SecretAccessKey");
  out.session_token = text("Token").value_or(text("SessionToken").value_or(""));
  // Without an Expiration the field stays unset. One that is present but unreadable is an error,
  // since ignoring it would make temporary keys look as if they had no expiry.
  if (auto e = text("Expiration")) {
    out.expiration = parse_timestamp(*e);
    if (!out.expiration) {
      throw response_error("The Expiration of the credentials from " + source + " is unreadable");
    }
  }
  return out;
}

aws_credentials fetch_container_credentials(http_transport& transport, const std::string& url) {
  http_request request;
  request.method = "GET";
  request.url = url;
  std::optional<std::string> authorization;
  // The file variable takes precedence, and an unreadable file is an error rather than a reason to
  // try the other variable.
  if (auto file = env_value("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      throw std::runtime_error("Cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (" + *file +
                               ")");
    }
    std::ostringstream text;
    text << in.rdbuf();
    authorization = text.str();
    // Line ends at the end of the file are not part of the token: "abc\r\n" becomes "abc". Left
    // in, they would trip the check below.
    while (!authorization->empty() &&
           (authorization->back() == '\n' || authorization->back() == '\r')) {
      authorization->pop_back();
    }
  } else {
    authorization = env_value("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (authorization) {
    // A line break inside a header value would end that header and start another one.
    if (authorization->find_first_of("\r\n") != std::string::npos) {
      throw std::runtime_error("The container authorization token holds a line break");
    }
    request.headers.emplace_back("Authorization", *authorization);
  }
  request.headers.emplace_back("Accept", "application/json");
  request.connect_timeout = std::chrono::seconds(2);
  request.total_timeout = std::chrono::seconds(5);
  const auto response = transport.send(request);
  if (response.status != 200) {
    throw response_error("The container credential endpoint answered HTTP " +
                         std::to_string(response.status));
  }
  return parse_credentials_json(response.body, "the container credential endpoint");
}

}  // namespace cloud::detail
