// EC2's filter wildcards, shared by everything that matches filter values.
#pragma once

#include <string_view>

namespace base {

// '*' matches any run of characters (also none), '?' exactly one, and a
// backslash makes the next character literal.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace base
