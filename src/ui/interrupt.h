// The operator's Ctrl-C. The signal handler only records the signal and
// wakes waiters through a self-pipe; everything that waits (sleeps, key
// reads, HTTP calls through their hook) checks here and throws `interrupted`.
#pragma once

#include <signal.h>

#include "base/errors.h"

namespace ui {

using interrupted = base::interrupted;

// Installs the SIGINT handler (and the crash handlers that restore the
// terminal). Safe to call more than once.
void install_interrupt_handler();

// How many SIGINTs arrived since the last clear_interrupt().
int interrupt_count();
void clear_interrupt();

// Throws `interrupted` when a SIGINT is pending.
void throw_if_interrupted();

// A file descriptor that becomes readable when a SIGINT arrives; poll() on
// it next to whatever else is awaited. Drained by clear_interrupt().
int interrupt_wait_fd();

// Records an interrupt as the signal handler would (tests, and key readers
// that see Ctrl-C as a byte in raw mode).
void raise_interrupt();

// SIGTERM, SIGHUP or SIGQUIT, once one has arrived (0 before): the attempt
// stops as at an interrupt, but the process ends without asking, with
// 128 + signal (after SIGQUIT: by the signal itself, see end_by_quit).
// Not reset by clear_interrupt().
int termination_signal();

// Ctrl-\\ read as a byte in raw mode: taken as SIGQUIT would be (recorded
// as the termination signal), then throws `interrupted`.
[[noreturn]] void quit_by_operator();

// Ends the process by SIGQUIT with its default action, once the terminal is
// put back and with no core file; for the end of a run that SIGQUIT stopped.
[[noreturn]] void end_by_quit();

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread while it
// lives, so that a thread started meanwhile inherits the mask and the
// handlers run on the program thread alone.
class signals_blocked {
 public:
  signals_blocked();
  ~signals_blocked();
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace ui
