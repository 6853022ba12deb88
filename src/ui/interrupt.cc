#include "ui/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>

#include "ui/console.h"
#include "ui/terminal.h"

namespace ui {

namespace {

volatile std::sig_atomic_t g_interrupts = 0;
// The self-pipe: [0] is polled by waiters, [1] written by the handler.
int g_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

void make_pipe() {
  std::call_once(g_pipe_once, [] {
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_pipe[0] = g_pipe[1] = -1;
  });
}

void note_interrupt() {
  const int saved_errno = errno;
  if (g_interrupts < INT_MAX) g_interrupts = g_interrupts + 1;
  if (g_pipe[1] >= 0) {
    const char byte = 'i';
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void on_interrupt(int) { note_interrupt(); }

// Termination and crashes: put the operator's terminal back first, then let
// the signal do what it would have done.
void on_fatal(int sig) {
  restore_terminal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

void install_interrupt_handler() {
  make_pipe();
  detail::save_original_terminal_modes();
  // No SA_RESTART: a blocking call should come back so that the caller
  // notices the interrupt.
  install(SIGINT, on_interrupt, 0);
  for (const int sig : {SIGTERM, SIGHUP}) install(sig, on_fatal, SA_RESETHAND | SA_NODEFER);
  for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
    install(sig, on_fatal, SA_RESETHAND | SA_NODEFER);
}

int interrupt_count() { return static_cast<int>(g_interrupts); }

void clear_interrupt() {
  make_pipe();
  if (g_pipe[0] >= 0) {
    char buffer[64];
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
  }
  g_interrupts = 0;
}

void throw_if_interrupted() {
  if (g_interrupts > 0) throw interrupted();
}

int interrupt_wait_fd() {
  make_pipe();
  return g_pipe[0];
}

void raise_interrupt() {
  make_pipe();
  note_interrupt();
}

}  // namespace ui
