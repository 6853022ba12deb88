// The process entry: version line, command line, logger, then the run loop.
#pragma once

namespace app {

// Returns the process's exit status.
int tool_main(int argc, char** argv);

}  // namespace app
