// The JSON readers of the credential chain, the reader picked by the first
// byte: credential_process output, the SSO token cache, the SSO portal's
// GetRoleCredentials reply, the container endpoint's reply and the instance
// metadata exchange (token, role name, credentials). Each either gives
// usable credentials (or a token) or throws an error the chain reports;
// nothing else, and no reply with an error status is taken as credentials.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "canned_transport.h"
#include "cloud/container_credentials.h"
#include "cloud/credential_process.h"
#include "cloud/errors.h"
#include "cloud/imds_credentials.h"
#include "cloud/sso_credentials.h"

namespace {

using cloud::aws_credentials;
using cloud::http_response;

void check(const aws_credentials& c) {
  if (c.access_key_id.empty() || c.secret_access_key.empty()) std::abort();
}

constexpr int statuses[] = {200, 200, 200, 200, 401, 403, 404, 405, 500, 503, 400, 0};

http_response reply(FuzzedDataProvider& in, std::size_t max_body) {
  http_response r;
  r.status = in.PickValueInArray(statuses);
  r.body = in.ConsumeRandomLengthString(max_body);
  return r;
}

void credential_process(const std::string& body) {
  check(cloud::detail::read_credential_process_output(body, "fuzz", "helper"));
}

void sso_token(FuzzedDataProvider& in) {
  // Hours either side of the fixed "now" reach both the valid and the
  // expired branch.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
                   std::chrono::hours(in.ConsumeIntegralInRange<int>(-48, 48));
  const std::string token =
      cloud::detail::read_sso_token(in.ConsumeRemainingBytesAsString(), "cache.json", "fuzz", now);
  if (token.empty()) std::abort();
}

void sso_role_credentials(FuzzedDataProvider& in) {
  fuzzing::canned_transport transport;
  const bool header = in.ConsumeBool();
  http_response r;
  r.status = in.PickValueInArray(statuses);
  if (header) r.headers.emplace_back("x-amzn-ErrorType", in.ConsumeRandomLengthString(64));
  r.body = in.ConsumeRemainingBytesAsString();
  const bool success = r.status == 200;
  transport.replies.push_back(std::move(r));
  const cloud::aws_shared_files files;
  const cloud::detail::sso_settings settings{"https://x.awsapps.com/start", "us-east-1", "1",
                                             "role", ""};
  try {
    const auto c = cloud::detail::get_role_credentials(transport, files, "fuzz", settings, "tok");
    check(c);
    if (c.session_token.empty() || !c.expiration || !success) std::abort();
  } catch (const cloud::service_error& e) {
    if (success || e.code.empty()) std::abort();
  }
}

void container(const std::string& body) {
  check(cloud::detail::parse_credentials_json(body, "the container credential endpoint"));
}

void instance_metadata(FuzzedDataProvider& in) {
  fuzzing::canned_transport transport;
  const bool allow_v1 = in.ConsumeBool();
  for (int i = 0; i < 3; ++i) transport.replies.push_back(reply(in, i == 2 ? 4096 : 128));
  const auto answer =
      cloud::detail::fetch_instance_credentials(transport, "http://169.254.169.254", allow_v1);
  if (answer.credentials) {
    check(*answer.credentials);
    if (!answer.reason.empty()) std::abort();
  } else if (answer.reason.empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16384) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0:
        credential_process(in.ConsumeRemainingBytesAsString());
        break;
      case 1:
        sso_token(in);
        break;
      case 2:
        sso_role_credentials(in);
        break;
      case 3:
        container(in.ConsumeRemainingBytesAsString());
        break;
      case 4:
        instance_metadata(in);
        break;
    }
  } catch (const cloud::transport_error&) {
    // Only the metadata exchange can run out of replies; its own loss of the
    // connection is reported as a transport_error by design.
    if (data[0] % 5 != 4) std::abort();
  } catch (const std::runtime_error&) {
    // Every other refusal: response_error, service_error, or the chain's
    // runtime_error with the profile and the fix in it.
  }
  return 0;
}
