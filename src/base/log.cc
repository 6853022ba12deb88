/*
 * Looks up the registered logger on every call and falls back to an atomically swappable maker, so
 * callers must handle a null result.
 */
#include "base/log.h"

#include <atomic>

namespace base {

namespace {

std::atomic<logger_maker> g_maker{nullptr};

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  if (auto registered = spdlog::get(logger_name)) return registered;
  const logger_maker maker = g_maker.load();
  return maker != nullptr ? maker() : nullptr;
}

logger_maker set_logger_maker(logger_maker maker) { return g_maker.exchange(maker); }

}  // namespace base
