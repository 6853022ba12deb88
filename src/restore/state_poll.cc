/*
 * Blocks the caller until a condition holds, reading time from ui::now() and sleeping through
 * ui::wait_loop.
 */
#include "restore/state_poll.h"

#include "ui/clock.h"

namespace restore {

long poll_until(const std::function<bool()>& done, const std::function<void()>& stuck) {
  const auto started = ui::now();
  bool warned = false;
  ui::wait_loop waits;
  while (!done()) {
    // Reached only after a failed check, so a condition that already holds never warns.
    if (!warned && ui::now() - started >= poll_warning_after) {
      warned = true;
      stuck();
    }
    waits.sleep(poll_seconds);
  }
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(ui::now() - started).count());
}

}  // namespace restore
