// Transitions that last a time instead of a number of calls: with
// "instance_stopping_seconds": 20 in the scenario's lifecycle, an instance
// that StopInstances puts in `stopping` shows `stopped` to the first
// describe 20 s later, however often it is asked in between. A knob left at
// 0 keeps the call counts of state.h for that transition.
//
//   "lifecycle": { "instance_pending_seconds": 0, "instance_stopping_seconds": 20,
//                  "volume_creating_seconds": 0, "volume_attaching_seconds": 3,
//                  "volume_detaching_seconds": 3, "status_initializing_seconds": 0 }
//
// "status_initializing_seconds" is how long the status checks of an
// instance that has just come to `running` answer `initializing` to
// DescribeInstanceStatus (0: "status_initializing_describes" of state.h).
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

namespace sandbox {

struct transition_seconds {
  double instance_pending = 0;
  double instance_stopping = 0;
  double volume_creating = 0;
  double volume_attaching = 0;
  double volume_detaching = 0;
  double status_initializing = 0;
};

// The members above from a scenario's "lifecycle" object (absent ones keep
// their value); throws std::runtime_error naming a member that is not a
// number of seconds >= 0.
void read_transition_seconds(const nlohmann::json& lifecycle, transition_seconds& out);
void write_transition_seconds(nlohmann::json& lifecycle, const transition_seconds& in);

// The sandbox's clock in seconds (the seam for tests). Returns the previous
// one; an empty function restores the steady clock.
using lifecycle_clock = std::function<double()>;
lifecycle_clock set_lifecycle_clock(lifecycle_clock clock);

// When a transition that lasts `seconds` and starts now is over; nullopt
// when `seconds` is 0 (the call counts decide).
std::optional<double> transition_deadline(double seconds);
bool transition_over(double deadline);
// The clock's reading now, for a transition's progress.
double lifecycle_now();

}  // namespace sandbox
