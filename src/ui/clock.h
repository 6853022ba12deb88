// The program's sleep. Every wait in the tool goes through here, so that a
// wait ends at once on Ctrl-C, and so that tests can run the waits instantly.
#pragma once

#include <chrono>
#include <functional>

namespace ui {

// The process's sleep operation: waits `seconds`, throwing `interrupted` the
// moment Ctrl-C arrives. Passed to run_task_with_spinner it becomes a
// countdown of one-second steps.
struct sleep_fn {
  void operator()(double seconds) const;
};
inline constexpr sleep_fn sleep{};

// Replaces how a wait is carried out (the seam for time). Returns the
// previous one. The default waits on the interrupt descriptor.
using sleep_impl = std::function<void(std::chrono::duration<double>)>;
sleep_impl set_sleep_impl(sleep_impl impl);

}  // namespace ui
