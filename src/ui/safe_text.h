// Text that came from outside the program is made safe before it reaches
// the terminal; the rule lives in base so that every layer shares it.
#pragma once

#include "base/safe_text.h"

namespace ui {

using base::is_safe_text;
using base::safe_text;

}  // namespace ui
