// Plumbing shared by the console and the prompts inside the ui layer: where
// prompts draw, the terminal's size, and the record of what was changed on
// the terminal so that restore_terminal() can undo it from a signal handler.
#pragma once

#include <cstdio>
#include <string_view>

namespace ui::detail {

// The stream a prompt draws on: the console when it is a terminal, else
// standard error when that is one; nullptr when there is nowhere to draw.
std::FILE* prompt_stream();

// Writes bytes to the prompt stream under the console lock and flushes.
void write_prompt(std::string_view bytes);

// Size of the terminal behind the prompt stream (the console when none).
int terminal_columns();
int terminal_rows();

// Whether colour and other styling sequences may be written on the prompt
// stream, and on the console.
bool color_enabled();
bool console_styled();

// The saved modes of standard input must be put back on the way out.
void note_terminal_modified(bool modified);

// Keeps the modes of standard input that were there at start, once.
void save_original_terminal_modes();

}  // namespace ui::detail
