#include "restore/state_poll.h"

#include <utility>

#include "ui/clock.h"

namespace restore {
namespace {

poll_clock& current_clock() {
  static poll_clock clock = [] { return std::chrono::steady_clock::now(); };
  return clock;
}

}  // namespace

poll_clock set_poll_clock(poll_clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::exchange(current_clock(), std::move(clock));
}

long poll_until(const std::function<bool()>& done, const std::function<void()>& stuck) {
  const auto started = current_clock()();
  bool warned = false;
  while (!done()) {
    if (!warned && current_clock()() - started >= poll_warning_after) {
      warned = true;
      stuck();
    }
    ui::sleep(poll_seconds);
  }
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(current_clock()() - started).count());
}

}  // namespace restore
