/*
 * Works out which steps an attempt takes from its options, and numbers a step by its place in that
 * list.
 */
#include "restore/steps.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace restore {

std::vector<step> attempt_steps(const cli_args& args) {
  // Each step is taken or not; the order is the list's.
  const std::pair<step, bool> all[] = {
      {step::snapshots_ready, true},
      {step::copy_snapshots, restores_from_copies(args)},
      {step::launch_clone, args.mode == restore_mode::new_clone},
      {step::create_volumes, true},
      {step::stop_target, true},
      {step::detach_volumes, true},
      {step::attach_volumes, true},
      {step::start_target, true},
      {step::verify_target, args.verify},
      {step::wait_initialized, args.wait_initialized},
  };
  std::vector<step> steps;
  // A step not taken leaves no gap: with none of the optional ones, stop_target is step 3 of 6.
  for (const auto& [s, taken] : all)
    if (taken) steps.push_back(s);
  return steps;
}

std::string step_text(const cli_args& args, step s, std::string_view what) {
  const std::vector<step> steps = attempt_steps(args);
  const auto at = std::find(steps.begin(), steps.end(), s);
  // Without this, a step not taken would be numbered one past the total, such as 7 of 6.
  if (at == steps.end()) return std::string(what);
  return fmt::format("step {} of {}: {}", at - steps.begin() + 1, steps.size(), what);
}

}  // namespace restore
