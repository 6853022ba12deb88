// Text that came from outside the program (EC2, STS, files, helpers) is
// passed through safe_text before it reaches the terminal, so that nothing
// the service sends can move the cursor, clear the screen or forge a line.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns text with every C0 control byte and DEL shown as \xHH, every C1
// control character as \u00HH, every bidirectional embedding, override and
// isolate (U+202A-U+202E, U+2066-U+2069) as \uHHHH and every byte that is
// not part of valid UTF-8 as \xHH. Printable UTF-8, wide characters included, is kept as it is.
std::string safe_text(std::string_view text);

// True when safe_text would return text unchanged.
bool is_safe_text(std::string_view text);

}  // namespace base
