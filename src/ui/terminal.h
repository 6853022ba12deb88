// Plumbing shared by the console and the prompts inside the ui layer: the
// operator's terminal that prompts read and draw on, its size, and the
// record of what was changed on it so that restore_terminal() can undo it
// from a signal handler.
#pragma once

#include <cstdio>
#include <string_view>

namespace ui::detail {

// The operator's terminal, or -1. There is one only when standard input is
// a terminal: a run fed from a pipe or from nothing is a script's, and a
// script is never asked. It is then the controlling terminal (/dev/tty),
// so that standard output and standard error may go to files or pipes
// while the prompts still reach the operator; standard input itself when
// there is no controlling terminal.
int operator_tty();

// Whether the operator's terminal takes cursor movement (TERM set, not
// "dumb"); a prompt on one that does not draws plain lines only.
bool tty_is_capable();

// Writes bytes to the operator's terminal under the console lock.
void write_prompt(std::string_view bytes);

// Whether the log (standard error) shows on the operator's terminal.
bool log_on_operator_tty();

// Size of the operator's terminal.
int terminal_columns();
int terminal_rows();

// Whether colour may be written on the operator's terminal, and on the
// console.
bool color_enabled();
bool console_styled();

// The saved modes of the operator's terminal must be put back on the way
// out.
void note_terminal_modified(bool modified);

// Keeps the modes of the operator's terminal that were there at start,
// once.
void save_original_terminal_modes();

}  // namespace ui::detail
