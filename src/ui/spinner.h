// run_task_with_spinner: an animated status line on the console while a task
// runs; gone when the call ends, however it ends. With ui::sleep as the task
// it becomes a countdown.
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
requires(!std::is_same_v<std::decay_t<Task>, sleep_fn>) decltype(auto)
    run_task_with_spinner(std::string_view working_msg, Task&& task, Args&&... args) {
  detail::status_guard guard(working_msg);
  return std::invoke(std::forward<Task>(task), std::forward<Args>(args)...);
}

// Countdown: for i = seconds .. 1 shows `working_msg` with "{}" replaced by
// i, then sleeps one second.
void run_task_with_spinner(std::string_view working_msg, sleep_fn, int seconds);

}  // namespace ui
