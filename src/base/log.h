// The program's one logger and the macros every layer logs through, so that
// each record carries the source location of its call (shown with
// --debug). Where the records go is the ui layer's business: it makes the
// logger with its console handler; until something has made it, records
// are dropped.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace base {

inline constexpr const char* logger_name = "ostrel-ebs-restore-tool";

// The logger registered under logger_name, else the one the installed
// maker gives, else none.
std::shared_ptr<spdlog::logger> logger();

// Installs what makes the logger on first use (the ui layer's console
// logger). Returns the previous maker.
using logger_maker = std::shared_ptr<spdlog::logger> (*)();
logger_maker set_logger_maker(logger_maker maker);

}  // namespace base

#define OSTREL_LOG_AT_(macro, ...)                                                        \
  do {                                                                                    \
    if (const auto ostrel_logger_ = ::base::logger()) macro(ostrel_logger_, __VA_ARGS__); \
  } while (false)

#define LOG_DEBUG(...) OSTREL_LOG_AT_(SPDLOG_LOGGER_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) OSTREL_LOG_AT_(SPDLOG_LOGGER_INFO, __VA_ARGS__)
#define LOG_WARNING(...) OSTREL_LOG_AT_(SPDLOG_LOGGER_WARN, __VA_ARGS__)
#define LOG_ERROR(...) OSTREL_LOG_AT_(SPDLOG_LOGGER_ERROR, __VA_ARGS__)
