// What a step test hands a step: the test's EC2, the operator on the
// test's environment (the ui::env seams that ui_script and phase_timeline
// install: console, waits, answers, log capture) and a command line.
//
//   phase_timeline t;
//   step_context s;
//   s.args.poll_waits = true;
//   stop_target(s.on(t.ec2), "i-1");
#pragma once

#include "cloud/ec2_api.h"
#include "restore/attempt.h"
#include "restore/cli_args.h"
#include "ui/terminal_operator.h"

namespace restore::testing {

struct step_context {
  cli_args args;
  ui::terminal_operator io;

  attempt_context on(cloud::ec2_api& ec2) { return {ec2, io, args}; }
};

}  // namespace restore::testing
