// The program's one logger, "ostrel-ebs-restore-tool", and its console
// handler. Records are the message alone; in debug mode the source location
// of the logging call is added. Use the LOG_* macros so that the location is
// known.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace ui {

inline constexpr const char* logger_name = "ostrel-ebs-restore-tool";

// A handler that writes each record through the console, above the status
// line; brackets and braces in messages are shown as they are.
spdlog::sink_ptr get_rich_logging_handler(bool debug_mode);

// Configures the logger: INFO, or DEBUG with debug_mode; one console handler.
void init_logger(bool debug_mode);

// The logger (created at INFO on first use if init_logger was not called).
spdlog::logger* logger();

}  // namespace ui

#define LOG_DEBUG(...) SPDLOG_LOGGER_DEBUG(::ui::logger(), __VA_ARGS__)
#define LOG_INFO(...) SPDLOG_LOGGER_INFO(::ui::logger(), __VA_ARGS__)
#define LOG_WARNING(...) SPDLOG_LOGGER_WARN(::ui::logger(), __VA_ARGS__)
#define LOG_ERROR(...) SPDLOG_LOGGER_ERROR(::ui::logger(), __VA_ARGS__)
