// The steps of one attempt that the operator waits through, in order, in
// one list: every wait names its place from it ("step 3 of 6: waiting for
// i-0abc to stop"), so a step added to the list renumbers all the others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "restore/cli_args.h"

namespace restore {

enum class step {
  snapshots_ready,   // the chosen snapshots until completed
  copy_snapshots,    // into another region or account: the copies until completed
  launch_clone,      // a new clone until running
  create_volumes,    // the new volumes until available
  stop_target,       // the target until stopped
  detach_volumes,    // its volumes taken off
  attach_volumes,    // the new volumes put on
  start_target,      // the target started
  verify_target,     // --verify: running with its status checks ok
  wait_initialized,  // --wait-initialized: every new volume fully loaded
};

// The steps of an attempt with these options, in the order they run.
std::vector<step> attempt_steps(const cli_args& args);

// "step {n} of {all}: {what}"; `what` alone for a step the attempt does not
// take.
std::string step_text(const cli_args& args, step s, std::string_view what);

}  // namespace restore
