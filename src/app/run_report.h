// What the process keeps across its attempts for the change report, and the
// report itself at the end: every way the run loop ends (success, failure
// after its ERROR line, exit after Ctrl-C, a termination signal that ends
// the loop) comes through finish().
#pragma once

#include <chrono>

#include "app/options.h"
#include "restore/change_ledger.h"

namespace app {

class run_record {
 public:
  explicit run_record(const parsed_command_line& parsed)
      : parsed_(parsed), started_(ledger_.now()) {}

  restore::change_ledger& ledger() { return ledger_; }

  // Prints the report when something changed and writes --report-file.
  // Returns the exit status to end with: `status`, or 1 when the report
  // file could not be written.
  int finish(int status);

 private:
  const parsed_command_line& parsed_;
  restore::change_ledger ledger_;
  std::chrono::system_clock::time_point started_;
};

}  // namespace app
