// The process entry: version line, command line, logger, then the run loop.
#pragma once

#include "ui/env.h"

namespace app {

// Returns the process's exit status. `env` is what the program touches
// outside itself; `ui::env{}` is the real one (a test build may speed up its
// clock). Its debug mode follows the command line.
int tool_main(int argc, char** argv, ui::env env = {});

}  // namespace app
