// A phase that cannot go on ends the attempt with a fixed exit status,
// after it has told the operator why. It throws orderly_stop; the run loop
// ends the process with the status. The reason is for the program (tests,
// debugging); the operator has already seen the phase's own messages.
#pragma once

#include <string>
#include <utility>

#include "base/errors.h"

namespace restore {

using orderly_stop = base::orderly_stop;

[[noreturn]] inline void end_process(int status, std::string reason) {
  throw orderly_stop(status, std::move(reason));
}

}  // namespace restore
