/*
 * Ties the lifecycle's durations to their JSON keys and times transitions against one replaceable
 * clock. A caller turns a duration into an absolute deadline when a transition starts, keeps it,
 * and later asks whether it has passed. Both readings come from the current clock, so a deadline
 * taken before the clock is swapped is compared with the new clock's scale.
 */
#include "sandbox/timed_lifecycle.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace sandbox {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

lifecycle_clock& current_clock() {
  static lifecycle_clock clock = steady_seconds;
  return clock;
}

// Reading and writing both walk this table, so a row added here takes effect in both directions.
const std::pair<const char*, double transition_seconds::*> members[] = {
    {"instance_pending_seconds", &transition_seconds::instance_pending},
    {"instance_stopping_seconds", &transition_seconds::instance_stopping},
    {"volume_creating_seconds", &transition_seconds::volume_creating},
    {"volume_attaching_seconds", &transition_seconds::volume_attaching},
    {"volume_detaching_seconds", &transition_seconds::volume_detaching},
    {"status_initializing_seconds", &transition_seconds::status_initializing},
};

}  // namespace

void read_transition_seconds(const nlohmann::json& lifecycle, transition_seconds& out) {
  for (const auto& [name, member] : members) {
    if (!lifecycle.contains(name)) continue;
    const auto& v = lifecycle.at(name);
    if (!v.is_number() || v.get<double>() < 0)
      throw std::runtime_error(std::string("lifecycle.") + name +
                               ": must be a number of seconds, 0 or more");
    // Values are stored row by row, so a throw on a later row leaves earlier ones changed.
    out.*member = v.get<double>();
  }
}

void write_transition_seconds(nlohmann::json& lifecycle, const transition_seconds& in) {
  for (const auto& [name, member] : members) lifecycle[name] = in.*member;
}

lifecycle_clock set_lifecycle_clock(lifecycle_clock clock) {
  if (!clock) clock = steady_seconds;
  return std::exchange(current_clock(), std::move(clock));
}

std::optional<double> transition_deadline(double seconds) {
  // The negated test also sends NaN to nullopt.
  if (!(seconds > 0)) return std::nullopt;
  return current_clock()() + seconds;
}

bool transition_over(double deadline) { return current_clock()() >= deadline; }

double lifecycle_now() { return current_clock()(); }

}  // namespace sandbox
