// Runs attempts until one ends the process: an interrupt leads to the exit
// confirmation (no: a fresh attempt; yes: status 0), any other failure to
// one ERROR line and status 1.
#pragma once

#include <functional>

namespace app {

// Exit status when Ctrl-C comes again while the confirmation is showing.
inline constexpr int interrupted_status = 130;

// Exit status after SIGTERM (143) or SIGHUP (129), as a shell reports it.
constexpr int signal_status(int sig) { return 128 + sig; }

// `attempt` runs one attempt and returns its exit status.
int run_loop(const std::function<int()>& attempt);

}  // namespace app
