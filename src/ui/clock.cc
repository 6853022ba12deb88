/*
 * Carries out waits that an interrupt cuts short, using the environment's clock and sleep when it
 * supplies them. The real wait polls the interrupt descriptor until a steady-clock deadline,
 * resuming after unrelated signals.
 */
#include "ui/clock.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <thread>
#include <utility>

#include "ui/console.h"
#include "ui/env.h"
#include "ui/interrupt.h"

namespace ui {

void interruptible_wait(std::chrono::duration<double> length) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(length);
  for (;;) {
    throw_if_interrupted();
    const auto now = clock::now();
    if (now >= deadline) return;
    // Rounded up because poll takes whole milliseconds: 0.4 ms left becomes 1, where truncating to
    // 0 would spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd waiter{interrupt_wait_fd(), POLLIN, 0};
    const int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
    if (ready > 0) throw interrupted();
    // Without a descriptor to wait on, the wait still lasts its length.
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(left);
  }
}

std::chrono::steady_clock::time_point now() {
  if (const clock_impl& impl = detail::active_env().now) return impl();
  return std::chrono::steady_clock::now();
}

void sleep_fn::operator()(double seconds) const {
  throw_if_interrupted();
  // The negated test also catches NaN, which returns at once like zero, negative and infinite
  // lengths.
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  const std::chrono::duration<double> length(seconds);
  // Keys typed during a poll's wait would land among its log lines.
  const quiet_input quiet;
  if (const sleep_impl& impl = detail::active_env().sleep)
    impl(length);
  else
    interruptible_wait(length);
  throw_if_interrupted();
}

}  // namespace ui
