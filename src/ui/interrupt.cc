#include "ui/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <mutex>

#include "ui/console.h"
#include "ui/terminal.h"

namespace ui {

namespace {

// Written by the handlers, read by the program thread and the spinner; an
// atomic that needs no lock is safe in a signal handler.
std::atomic<int> g_interrupts{0};
std::atomic<int> g_termination{0};
static_assert(std::atomic<int>::is_always_lock_free);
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
  int seen = g_interrupts.load();
  while (seen < INT_MAX && !g_interrupts.compare_exchange_weak(seen, seen + 1)) {
  }
  if (g_pipe[1] >= 0) {
    const char byte = 'i';
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void on_interrupt(int) { note_interrupt(); }

// The first of SIGTERM, SIGHUP and SIGQUIT decides the exit status.
void on_termination(int sig) {
  int none = 0;
  g_termination.compare_exchange_strong(none, sig);
  note_interrupt();
}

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

bool ignored_at_start(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void install_interrupt_handler() {
  make_pipe();
  detail::save_original_terminal_modes();
  // No SA_RESTART: a blocking call should come back so that the caller
  // notices the interrupt.
  install(SIGINT, on_interrupt, 0);
  // A hangup or quit that the parent ignores (nohup) stays ignored.
  if (!ignored_at_start(SIGHUP)) install(SIGHUP, on_termination, 0);
  install(SIGTERM, on_termination, 0);
  // A quit stops the attempt as SIGTERM does, so that the change report is
  // printed and written before the process ends by the signal (end_by_quit).
  if (!ignored_at_start(SIGQUIT)) install(SIGQUIT, on_termination, 0);
  // A reader of standard output or error that went away (`| tee log`, and
  // tee was killed) must not end a swap half done: writes to it fail with
  // EPIPE and are dropped, and the report file is still written.
  install(SIGPIPE, SIG_IGN, 0);
  for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
    install(sig, on_fatal, SA_RESETHAND | SA_NODEFER);
}

int interrupt_count() { return g_interrupts.load(); }

void clear_interrupt() {
  make_pipe();
  if (g_pipe[0] >= 0) {
    char buffer[64];
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
  }
  g_interrupts.store(0);
  // A termination stands: the pipe stays readable so no wait outlasts it.
  if (g_termination.load() != 0) note_interrupt();
}

void throw_if_interrupted() {
  if (g_interrupts.load() > 0) throw interrupted();
}

int interrupt_wait_fd() {
  make_pipe();
  return g_pipe[0];
}

void raise_interrupt() {
  make_pipe();
  note_interrupt();
}

int termination_signal() { return g_termination.load(); }

void quit_by_operator() {
  int none = 0;
  g_termination.compare_exchange_strong(none, SIGQUIT);
  note_interrupt();
  throw interrupted();
}

void end_by_quit() {
  restore_terminal();
  // A core file would hold the credentials the process read; the operator
  // asked to quit, not for a dump.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::signal(SIGQUIT, SIG_DFL);
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
  std::raise(SIGQUIT);
  std::_Exit(128 + SIGQUIT);  // only when SIGQUIT was ignored by the parent
}

signals_blocked::signals_blocked() {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
}

signals_blocked::~signals_blocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace ui
