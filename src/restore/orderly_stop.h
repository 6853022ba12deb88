// A phase that cannot go on ends the attempt with a fixed exit status,
// after saying why. It throws this; the run loop ends the process with it.
#pragma once

namespace restore {

struct orderly_stop {
  int status;
};

[[noreturn]] inline void end_process(int status) { throw orderly_stop{status}; }

}  // namespace restore
