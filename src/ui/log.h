// The console side of the program's one logger (base/log.h, where the LOG_*
// macros are): its handler and its set-up. Records are the message alone;
// in debug mode the source location of the logging call is added. Use the
// LOG_* macros so that the location is known.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "base/log.h"

namespace ui {

// A handler that writes each record through the console, above the status
// line; brackets and braces in messages are shown as they are.
spdlog::sink_ptr get_rich_logging_handler(bool debug_mode);

// Configures the logger: INFO, or DEBUG with debug_mode; one console handler.
void init_logger(bool debug_mode);

// The logger (created at INFO on first use if init_logger was not called).
spdlog::logger* logger();

}  // namespace ui
