// The real EC2 client: the Query protocol over HTTPS, signed with SigV4, for
// one region. The driver makes one per attempt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/ec2_api.h"

namespace cloud {

// What the client needs from the program around it. Cloud code never
// includes the terminal interface; the app wires these in.
struct client_hooks {
  // Called often while a request is in flight and while backing off; throws
  // to abandon the call (the exception reaches the caller unchanged).
  std::function<void()> check_interrupt;
  // Sleeps between retries; must end early (by throwing) on an interrupt.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Asks the operator for a line of text (an MFA code); throws when no
  // terminal is there to ask.
  std::function<std::string(const std::string& prompt)> ask;
  // While a change (RunInstances, CreateVolume, StopInstances, DetachVolume,
  // AttachVolume, ModifyInstanceAttribute, StartInstances) may already be on
  // its way to EC2, called instead of check_interrupt: returning lets the
  // call go on to its reply (say so to the operator), throwing abandons it.
  // Unset, check_interrupt serves.
  std::function<void(const std::string& operation)> hold_interrupt;
  // Called once after each such call, however it ended.
  std::function<void()> end_hold;
  // Told once where the credentials came from ("environment variables",
  // "profile prod (role ... via source profile base)", ...); the text holds
  // no secret and at most the key ID's last four characters.
  std::function<void(const std::string& source)> credentials_found;
};

struct client_config {
  std::string region;
  client_hooks hooks;
  // The shared-files profile for endpoint, attempts, trust store and
  // credentials. Absent: AWS_PROFILE, else "default", as the AWS CLI does.
  std::optional<std::string> profile;
  // The operator named the profile (-p): it wins over keys in the
  // environment, as the AWS CLI's --profile does, and must exist.
  bool explicit_profile = false;
};

// Resolves the endpoint and the credentials of the configured profile.
// Throws with a one-line reason when no credentials can be found.
std::unique_ptr<ec2_api> make_ec2_client(const client_config& config);

}  // namespace cloud
