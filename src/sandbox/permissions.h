// What the sandbox's caller may do. A scenario may name actions the
// caller's credentials are denied ("denied_actions": ["AttachVolume", ...]);
// such a call, dry run or not, is refused as EC2 refuses it, before any
// other check, with an encoded authorization failure message.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/state.h"

namespace sandbox {

// Reads "denied_actions" (a list of Action names) from a scenario; an
// absent member denies nothing. Throws std::runtime_error on a bad entry.
std::vector<std::string> denied_actions_from_json(const nlohmann::json& scenario);

// Throws ec2_error UnauthorizedOperation when `action` is denied.
void check_permission(const world& w, const std::string& action);

// The text EC2 encodes into the message, as `aws sts
// decode-authorization-message` would give it back.
std::string decoded_authorization_message(const world& w, const std::string& action);

}  // namespace sandbox
