// Case folding for the ASCII names and keywords the program compares
// (HTTP headers, config keys, "true"): never for the operator's text.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

}  // namespace base
