/*
 * Holds the process's one environment in a function-local static; replacing it first brings the
 * console and logger into line where the two differ.
 */
#include "ui/env.h"

#include <utility>

#include "ui/console.h"
#include "ui/log.h"

namespace ui {

namespace {

env& the_env() {
  static env current;
  return current;
}

void apply_console(const env& next, const env& previous) {
  if (next.console_out == previous.console_out &&
      next.console_is_terminal == previous.console_is_terminal)
    return;
  // With a null stream console_is_terminal is ignored: the reset tests standard error itself.
  if (next.console_out == nullptr)
    detail::reset_console_output();
  else
    detail::set_console_output(next.console_out, next.console_is_terminal);
}

void apply_logger(const env& next, const env& previous) {
  if (next.debug_mode == previous.debug_mode && next.log_sinks == previous.log_sinks) return;
  if (next.log_sinks.empty()) {
    init_logger(next.debug_mode);
    return;
  }
  spdlog::logger& l = *logger();
  l.sinks() = next.log_sinks;
  l.set_level(next.debug_mode ? spdlog::level::debug : spdlog::level::info);
}

}  // namespace

env use_env(env e) {
  // Both compare with the environment still in place, so they must come before the exchange.
  apply_console(e, the_env());
  apply_logger(e, the_env());
  return std::exchange(the_env(), std::move(e));
}

env current_env() { return the_env(); }

namespace detail {

// Refers to the static itself, so a later use_env shows through it.
const env& active_env() { return the_env(); }

}  // namespace detail

}  // namespace ui
