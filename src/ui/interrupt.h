// The operator's Ctrl-C. The signal handler only records the signal and
// wakes waiters through a self-pipe; everything that waits (sleeps, key
// reads, HTTP calls through their hook) checks here and throws `interrupted`.
#pragma once

#include <exception>

namespace ui {

struct interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted by the operator"; }
};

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

}  // namespace ui
