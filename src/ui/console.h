// The one console of the process. Only this module writes to the terminal:
// printed lines and log records appear above the status line, if one is
// open. It writes to standard error, and decides once whether that is a terminal (and whether
// colour is wanted: NO_COLOR, TERM=dumb); without one, no escape sequence and
// no animation is ever written.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace ui {

// Prints one record (it may hold line breaks) above any open status line.
void print(std::string_view text);

// Writes `text` as it is to standard output: the data a caller asked for
// (a listing, a report), never a diagnostic.
void print_data(std::string_view text);

bool console_is_terminal();

// The status line: opened, updated and closed by run_task_with_spinner.
void open_status(std::string_view text);
void update_status(std::string_view text);
void close_status();

// For as long as it lives, keys typed on the terminal are not echoed among
// the lines a wait prints, and are dropped when it ends, as under a status
// line; nothing happens without a terminal.
class quiet_input {
 public:
  quiet_input();
  ~quiet_input();
  quiet_input(const quiet_input&) = delete;
  quiet_input& operator=(const quiet_input&) = delete;
};

// While a prompt owns the screen the status line is hidden and its
// animation paused; resumed by the matching end.
void begin_exclusive();
void end_exclusive();

namespace detail {
// Where the console writes (the environment's, ui/env.h), and back to
// standard error as the process found it.
void set_console_output(std::FILE* out, bool is_terminal);
void reset_console_output();
}  // namespace detail

// Puts the terminal back as it was found (echo, canonical mode, cursor).
// Async-signal-safe; called on every way out.
void restore_terminal();

}  // namespace ui
