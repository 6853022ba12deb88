// A change sent to EC2 is not abandoned at the first Ctrl-C: the operator
// is told that the tool waits for EC2's answer, so that what EC2 did is
// known before the exit confirmation. A second Ctrl-C stops at once.
#pragma once

#include <string>

namespace ui {

// Called often while `operation` may be on its way to EC2. With one
// interrupt pending it shows the waiting status line (once) and returns;
// with two or more it throws `interrupted`.
void hold_interrupt(const std::string& operation);

// The change has ended: takes the waiting status line down, if shown.
void end_hold();

}  // namespace ui
