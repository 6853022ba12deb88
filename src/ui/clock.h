// The program's sleep. Every wait in the tool goes through here, so that a
// wait ends at once on Ctrl-C, and so that a test's environment can run the
// waits instantly.
#pragma once

#include <chrono>
#include <functional>

#include "ui/console.h"

namespace ui {

// The process's sleep operation: waits `seconds`, throwing `interrupted` the
// moment Ctrl-C arrives. Passed to run_task_with_spinner it becomes a
// countdown of one-second steps.
struct sleep_fn {
  void operator()(double seconds) const;
};
inline constexpr sleep_fn sleep{};

// How a wait is carried out: the environment's (ui/env.h), by default
// interruptible_wait.
using sleep_impl = std::function<void(std::chrono::duration<double>)>;

// The steady clock the waits measure themselves with: the environment's
// (ui/env.h), by default std::chrono::steady_clock.
using clock_impl = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point now();

// The real wait: on the interrupt descriptor, so that Ctrl-C ends it at once
// (throws `interrupted`).
void interruptible_wait(std::chrono::duration<double> length);

}  // namespace ui
