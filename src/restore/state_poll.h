// Waiting for a state instead of for a fixed time (--poll-waits): the check
// runs at once and then every poll_seconds until it holds. A wait that has
// not ended after poll_warning_after says so once and goes on; Ctrl-C ends
// it, as it ends every wait.
#pragma once

#include <chrono>
#include <functional>

namespace restore {

inline constexpr int poll_seconds = 2;
inline constexpr std::chrono::seconds poll_warning_after{5 * 60};

// How the swap waits for the target to stop and for the volumes to come off
// and on: fixed countdowns, or polls of the states they stand for.
enum class wait_mode { fixed, poll };

// Runs `done` until it returns true, sleeping poll_seconds between checks;
// calls `stuck` once when poll_warning_after has passed on ui::now(). Returns how long it
// waited, in whole seconds.
long poll_until(const std::function<bool()>& done, const std::function<void()>& stuck);

}  // namespace restore
