// The program's one logger, "ostrel-ebs-restore-tool", and its console
// handler. Records are the message alone; in debug mode the source location
// of the logging call is added. Use the LOG_* macros so that the location is
// known.
//
// The format string of a LOG_* call is the program's own text and is shown
// as written, line breaks included. Every argument is taken as text from
// outside (an ID, a tag, an error message from the service) and passes
// through safe_text after formatting, so that no value can move the cursor,
// clear the screen or start a line of its own.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ui/safe_text.h"

namespace ui {

inline constexpr const char* logger_name = "ostrel-ebs-restore-tool";

// A handler that writes each record through the console, above the status
// line; brackets and braces in messages are shown as they are.
spdlog::sink_ptr get_rich_logging_handler(bool debug_mode);

// Configures the logger: INFO, or DEBUG with debug_mode; one console handler.
void init_logger(bool debug_mode);

// The logger (created at INFO on first use if init_logger was not called).
spdlog::logger* logger();

// A format argument that is shown through safe_text: formatted as the value
// itself would be (format specs included), then escaped.
template <typename T>
struct untrusted {
  const T& value;
};

namespace detail {

// A record without arguments is not a format: braces in it stay as written.
inline void log_untrusted(spdlog::source_loc where, spdlog::level::level_enum level,
                          std::string_view message) {
  logger()->log(where, level, spdlog::string_view_t(message));
}

template <typename... Args>
requires(sizeof...(Args) >
         0) void log_untrusted(spdlog::source_loc where, spdlog::level::level_enum level,
                               fmt::format_string<untrusted<std::remove_cvref_t<Args>>...> format,
                               Args&&... args) {
  spdlog::logger* const target = logger();
  if (!target->should_log(level)) return;
  const std::string text = fmt::format(format, untrusted<std::remove_cvref_t<Args>>{args}...);
  target->log(where, level, spdlog::string_view_t(text));
}

}  // namespace detail

}  // namespace ui

template <typename T>
struct fmt::formatter<ui::untrusted<T>> {
  // Arrays (string literals) are formatted as the pointer they decay to.
  using value_type =
      std::conditional_t<std::is_array_v<T>, const std::remove_extent_t<T>*, std::remove_cv_t<T>>;
  using value_formatter = fmt::formatter<value_type>;
  value_formatter inner;

  constexpr auto parse(fmt::format_parse_context& ctx) { return inner.parse(ctx); }

  auto format(const ui::untrusted<T>& arg, fmt::format_context& ctx) const {
    fmt::memory_buffer raw;
    fmt::format_context raw_ctx(fmt::appender(raw), ctx.args(), ctx.locale());
    value_formatter with_specs = inner;  // some formatters' format() is not const
    with_specs.format(static_cast<const value_type&>(arg.value), raw_ctx);
    const std::string safe = ui::safe_text(std::string_view(raw.data(), raw.size()));
    return std::copy(safe.begin(), safe.end(), ctx.out());
  }
};

#define OSTREL_LOG_AT(level, ...)                                                               \
  ::ui::detail::log_untrusted(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, \
                              __VA_ARGS__)

#define LOG_DEBUG(...) OSTREL_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) OSTREL_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(...) OSTREL_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) OSTREL_LOG_AT(::spdlog::level::err, __VA_ARGS__)
