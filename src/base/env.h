// Reading the process environment. An empty variable counts as unset, as
// the AWS tools treat it.
#pragma once

#include <optional>
#include <string>

namespace base {

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> env_value(const char* name);

}  // namespace base
