// The one seam between the restore and the person running it: log records,
// status lines, countdowns, the pauses of a poll, list prompts and
// confirmations. The terminal implementation (ui/terminal_operator.h) is
// made once in main; a dry run wraps it in a quiet one, tests pass their
// own. The restore layer includes no other ui header.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <spdlog/common.h>

#include "base/log.h"

namespace ui {

// One selectable item of a list prompt: the label shown, the value returned.
struct choice {
  std::string value;
  std::string label;
  // Matched by the prompt's filter as well as the label, never shown: the
  // forms an operator types for what the label spells out (a date as
  // "2026-12-15 03" for "December 15, 2026 | 03:00:00").
  std::string also_matches = {};
};

class operator_io {
 public:
  virtual ~operator_io() = default;

  // A finished record: the program's own text with every outside value
  // already escaped (the IO_* macros below do that).
  virtual void log(spdlog::source_loc where, spdlog::level::level_enum level,
                   std::string_view message) = 0;
  // Whether a record at `level` would be kept, so that it is not formatted
  // for nothing.
  virtual bool logs(spdlog::level::level_enum level) const = 0;

  // A status line below the log, until the matching end_status (see
  // under_status, which pairs them however the work ends).
  virtual void begin_status(std::string_view text) = 0;
  // New text for the status line begun last, as a wait learns more.
  virtual void update_status(std::string_view text) = 0;
  virtual void end_status() = 0;
  // Whether a status line is redrawn as it changes (a terminal). Where it
  // is not, it shows once as a plain line and its later texts are lost
  // unless they are also logged.
  virtual bool redraws_status() const { return true; }
  // A fixed wait of one-second steps, `text` with "{}" replaced by the
  // seconds left.
  virtual void countdown(std::string_view text, int seconds) = 0;
  // The looks and pauses of one poll: keys typed meanwhile stay off the
  // screen until the poll ends.
  virtual void poll(const std::function<void()>& looks) = 0;
  // One pause of a poll.
  virtual void pause(double seconds) = 0;
  // The clock the waits measure themselves with.
  virtual std::chrono::steady_clock::time_point now() = 0;

  // The value of the item the operator picks.
  virtual std::string choose(std::string_view question, const std::vector<choice>& items) = 0;
  virtual bool confirm(std::string_view question) = 0;
  // The same, for a question whose answer rests on `shown` (a plan the log
  // has shown): where the log does not reach the one who answers (standard
  // error in a file), it is shown again above the question.
  virtual bool confirm_after(std::string_view shown, std::string_view question) {
    (void)shown;
    return confirm(question);
  }
  // Whether there is anyone to ask: a run without a terminal (a script's)
  // takes its answers from the command line alone.
  virtual bool can_ask() const { return true; }

  // Nothing is done for real (a dry run): every wait looks once and goes on.
  virtual bool rehearsal() const { return false; }
};

// task() under a status line, with its result; the line is gone when it
// returns or throws.
template <typename Task>
decltype(auto) under_status(operator_io& io, std::string_view text, Task&& task) {
  struct status_scope {
    operator_io& io;
    status_scope(operator_io& io, std::string_view text) : io(io) { io.begin_status(text); }
    ~status_scope() { io.end_status(); }
    status_scope(const status_scope&) = delete;
    status_scope& operator=(const status_scope&) = delete;
  } scope(io, text);
  return task();
}

namespace detail {

inline void io_log(operator_io& io, spdlog::source_loc where, spdlog::level::level_enum level,
                   std::string_view message) {
  if (io.logs(level)) io.log(where, level, message);
}

// Every argument is outside text and is escaped as it is formatted
// (base::untrusted), so the record is safe as a whole and its own line
// breaks stay.
template <typename... Args>
requires(sizeof...(Args) >
         0) void io_log(operator_io& io, spdlog::source_loc where, spdlog::level::level_enum level,
                        fmt::format_string<base::untrusted<std::remove_cvref_t<Args>>...> format,
                        Args&&... args) {
  if (!io.logs(level)) return;
  const std::string text = fmt::format(format, base::untrusted<std::remove_cvref_t<Args>>{args}...);
  io.log(where, level, text);
}

}  // namespace detail

}  // namespace ui

#define OSTREL_IO_LOG_AT(io, level, ...)                                                       \
  ::ui::detail::io_log((io), ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, \
                       __VA_ARGS__)

#define IO_DEBUG(io, ...) OSTREL_IO_LOG_AT(io, ::spdlog::level::debug, __VA_ARGS__)
#define IO_INFO(io, ...) OSTREL_IO_LOG_AT(io, ::spdlog::level::info, __VA_ARGS__)
#define IO_WARNING(io, ...) OSTREL_IO_LOG_AT(io, ::spdlog::level::warn, __VA_ARGS__)
#define IO_ERROR(io, ...) OSTREL_IO_LOG_AT(io, ::spdlog::level::err, __VA_ARGS__)
