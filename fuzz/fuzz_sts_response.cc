// The STS replies of AssumeRole and AssumeRoleWithWebIdentity, read through
// the client functions with a canned transport. The first byte picks the
// call and whether the reply is a success (200) or an error status; the
// rest is the body. A reply is either read into complete temporary
// credentials or refused with service_error or response_error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "canned_transport.h"
#include "cloud/errors.h"
#include "cloud/sts_client.h"

namespace {

const cloud::detail::sts_endpoint endpoint{"https://sts.us-east-1.amazonaws.com", "us-east-1"};

void check(const cloud::aws_credentials& c) {
  if (c.access_key_id.empty() || c.secret_access_key.empty() || c.session_token.empty() ||
      !c.expiration)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  fuzzing::canned_transport transport;
  cloud::http_response reply;
  static constexpr int statuses[] = {200, 200, 200, 400, 403, 500, 503, 302};
  reply.status = statuses[(selector >> 1) % 8];
  reply.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  transport.replies.push_back(std::move(reply));
  const bool success = transport.replies[0].status == 200;
  try {
    if (selector & 1) {
      cloud::detail::assume_role_with_web_identity_request r{"arn:aws:iam::1:role/r", "s", "token",
                                                             std::nullopt};
      check(cloud::detail::assume_role_with_web_identity(transport, endpoint, r));
    } else {
      const cloud::aws_credentials source{"AKIDEXAMPLE", "secret", "", std::nullopt};
      cloud::detail::assume_role_request r{
          "arn:aws:iam::1:role/r", "s", 900, std::nullopt, std::nullopt, std::nullopt};
      check(cloud::detail::assume_role(transport, endpoint, source, r));
    }
    if (!success) std::abort();  // an error status never gives credentials
  } catch (const cloud::service_error& e) {
    if (success) std::abort();  // a 200 reply is read, not taken for an error
    if (e.code.empty()) std::abort();
  } catch (const cloud::response_error&) {
    if (!success) std::abort();
  }
  return 0;
}
