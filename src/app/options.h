// The command line: parsed once into restore::cli_args, which is then fixed
// for the life of the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "restore/cli_args.h"

namespace app {

struct parsed_command_line {
  restore::cli_args args;  // its mode decided here, once
  // Set when the process must end here: 0 after --help or --version, 2 after a usage
  // error (the parser's message has been printed).
  std::optional<int> exit_status;
};

// Parses `argv` and prints the version line through the console, above a
// usage error; --version prints it alone on standard output, --help above
// the help listing there too.
parsed_command_line get_cli_args(const std::vector<std::string>& argv);

}  // namespace app
