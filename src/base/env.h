// Reading the process environment. An empty variable counts as unset, as
// the AWS tools treat it.
#pragma once

#include <optional>
#include <string>

namespace base {

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> env_value(const char* name);

// "~/x" under $HOME; "~user/x" and other paths stay as they are.
std::string expand_home(const std::string& path);

// The path the variable names, else `fallback`, with "~" expanded (the AWS
// files: AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE).
std::string env_path(const char* name, const char* fallback);

}  // namespace base
