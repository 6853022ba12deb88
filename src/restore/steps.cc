#include "restore/steps.h"

#include <algorithm>

#include <fmt/format.h>

namespace restore {

std::vector<step> attempt_steps(const cli_args& args) {
  std::vector<step> steps = {step::snapshots_ready};
  if (args.mode == restore_mode::new_clone) steps.push_back(step::launch_clone);
  steps.insert(steps.end(), {step::create_volumes, step::stop_target, step::detach_volumes,
                             step::attach_volumes, step::start_target});
  if (args.verify) steps.push_back(step::verify_target);
  if (args.wait_initialized) steps.push_back(step::wait_initialized);
  return steps;
}

std::string step_text(const cli_args& args, step s, std::string_view what) {
  const std::vector<step> steps = attempt_steps(args);
  const auto at = std::find(steps.begin(), steps.end(), s);
  if (at == steps.end()) return std::string(what);
  return fmt::format("step {} of {}: {}", at - steps.begin() + 1, steps.size(), what);
}

}  // namespace restore
