// The program's one logger and the macros every layer logs through, so that
// each record carries the source location of its call (shown with
// --debug). Where the records go is the ui layer's business: it makes the
// logger with its console handler; until something has made it, records
// are dropped.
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
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/safe_text.h"

namespace base {

inline constexpr const char* logger_name = "ostrel-ebs-restore-tool";

// The logger registered under logger_name, else the one the installed
// maker gives, else none.
std::shared_ptr<spdlog::logger> logger();

// Installs what makes the logger on first use (the ui layer's console
// logger). Returns the previous maker.
using logger_maker = std::shared_ptr<spdlog::logger> (*)();
logger_maker set_logger_maker(logger_maker maker);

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
  if (const auto target = logger()) target->log(where, level, spdlog::string_view_t(message));
}

template <typename... Args>
requires(sizeof...(Args) >
         0) void log_untrusted(spdlog::source_loc where, spdlog::level::level_enum level,
                               fmt::format_string<untrusted<std::remove_cvref_t<Args>>...> format,
                               Args&&... args) {
  const auto target = logger();
  if (!target || !target->should_log(level)) return;
  const std::string text = fmt::format(format, untrusted<std::remove_cvref_t<Args>>{args}...);
  target->log(where, level, spdlog::string_view_t(text));
}

}  // namespace detail

}  // namespace base

template <typename T>
struct fmt::formatter<base::untrusted<T>> {
  // Arrays (string literals) are formatted as the pointer they decay to.
  using value_type =
      std::conditional_t<std::is_array_v<T>, const std::remove_extent_t<T>*, std::remove_cv_t<T>>;
  using value_formatter = fmt::formatter<value_type>;
  value_formatter inner;

  constexpr auto parse(fmt::format_parse_context& ctx) { return inner.parse(ctx); }

  auto format(const base::untrusted<T>& arg, fmt::format_context& ctx) const {
    fmt::memory_buffer raw;
    fmt::format_context raw_ctx(fmt::appender(raw), ctx.args(), ctx.locale());
    value_formatter with_specs = inner;  // some formatters' format() is not const
    with_specs.format(static_cast<const value_type&>(arg.value), raw_ctx);
    const std::string safe = base::safe_text(std::string_view(raw.data(), raw.size()));
    return std::copy(safe.begin(), safe.end(), ctx.out());
  }
};

#define OSTREL_LOG_AT(level, ...)                                                                 \
  ::base::detail::log_untrusted(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, \
                                __VA_ARGS__)

#define LOG_DEBUG(...) OSTREL_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) OSTREL_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(...) OSTREL_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) OSTREL_LOG_AT(::spdlog::level::err, __VA_ARGS__)
