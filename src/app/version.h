// The version line the tool prints first: "{module} {version}", the version
// being the one declared in the top-level CMakeLists.txt.
#pragma once

#include <string>

namespace app {

inline constexpr const char* module_name = "ostrel_ebs_restore_tool";

std::string get_version();

}  // namespace app
