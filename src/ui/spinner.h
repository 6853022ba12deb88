// run_task_with_spinner: an animated status line on the console while a task
// runs; gone when the call ends, however it ends. countdown: the same line
// counting a fixed wait down.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ui/clock.h"
#include "ui/console.h"

namespace ui {

namespace detail {
struct status_guard {
  explicit status_guard(std::string_view text) { open_status(text); }
  ~status_guard() { close_status(); }
  status_guard(const status_guard&) = delete;
  status_guard& operator=(const status_guard&) = delete;
};
}  // namespace detail

// Runs task(args...) once under the status line `working_msg` and returns its
// result; a failure of the task reaches the caller unchanged.
template <typename Task, typename... Args>
decltype(auto) run_task_with_spinner(std::string_view working_msg, Task&& task, Args&&... args) {
  detail::status_guard guard(working_msg);
  return std::invoke(std::forward<Task>(task), std::forward<Args>(args)...);
}

// For i = seconds .. 1 shows `working_msg` with "{}" replaced by i, then
// sleeps one second (ui::sleep: Ctrl-C ends it).
void countdown(std::string_view working_msg, int seconds);

}  // namespace ui
