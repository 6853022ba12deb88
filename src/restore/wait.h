// Every wait of a restore: look at EC2 until a state is reached, fail on
// the states that never lead there, give up after so long, and show the
// operator something meanwhile. The fixed waits (a countdown, then
// perhaps looks at a fixed interval) and the --poll-waits form (a look at
// once, then every poll_seconds) are the same loop with other numbers.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ui/operator_io.h"

namespace restore {

// What is waited for; each kind has its row in the table of fail states.
enum class wait_kind {
  launch,          // a new instance until running
  stop,            // the target until stopped
  stopping,        // the same, once the stop has surely begun
  snapshot,        // chosen snapshots until completed
  new_volume,      // created volumes until available
  detach,          // detached volumes until available
  attach,          // new volumes until attached
  verify,          // the started target until running with its status checks ok
  initialization,  // new volumes until EC2 reports them fully loaded
  // Snapshot copies in the target region until completed.
  snapshot_copy,
};

// The states in which a wait of `kind` ends with a failure, because they
// never lead to the state it waits for. "" stands for a resource EC2 no
// longer knows.
std::span<const std::string_view> fail_states(wait_kind kind);
bool is_fail_state(wait_kind kind, std::string_view state);

// How often --poll-waits looks, and when a long wait says it is still
// waiting.
inline constexpr int poll_seconds = 2;
inline constexpr std::chrono::seconds still_waiting_after{5 * 60};

// "5 minutes", "10 minutes", "90 seconds": how the wait messages name a
// length of time.
std::string duration_text(std::chrono::seconds length);

// What one look found.
struct wait_look {
  bool reached = false;
  std::string state;  // for the still-waiting and gave-up messages
};

// "42 s", "3 min 05 s": time spent and left as the waits show it.
std::string clock_text(std::chrono::seconds length);

struct wait_spec {
  // Where the wait stands among the attempt's steps ("step 3 of 6: waiting
  // for i-0abc to stop", restore/steps.h). When set it is the status line
  // of the whole wait, with the time spent and, while a fixed pause runs,
  // the time left; without a terminal it is logged as the wait goes on.
  // `status` and `countdown_text` then only say which kind of pause it is.
  std::string step;
  // Status line for the whole wait; empty: none.
  std::string status;
  // Pauses are countdowns of `countdown_text` (a fixed wait) or plain.
  std::string countdown_text;
  // Before the first look.
  double first_pause = 0;
  // Between looks.
  double period = poll_seconds;
  // Pause before each look (true) or after each look that did not reach
  // the state (false).
  bool pause_before_look = false;
  // Logged before each pause that precedes a look.
  std::function<void()> before_each;
  // One look; empty: the first pause alone is the wait. It throws to end
  // the wait with a failure.
  std::function<wait_look()> look;
  // Called once when the wait has lasted this long (0: never).
  std::chrono::seconds warn_after{0};
  std::function<void(const wait_look&)> still_waiting;
  // The wait fails after this long (0: never), with this text then.
  std::chrono::seconds give_up_after{0};
  std::function<std::string(const wait_look&)> gave_up;
};

// Runs the wait; returns how long it took in whole seconds. Under a
// rehearsal operator it looks once and returns.
long wait_until(ui::operator_io& io, const wait_spec& spec);

}  // namespace restore
