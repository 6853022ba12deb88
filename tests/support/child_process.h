// Runs a program to its end with no terminal at all: standard input is
// /dev/null, standard output and standard error are read separately. For
// tests of what a job runner sees.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

struct child_result {
  int status = -1;  // exit code, or 128 + signal; -1 when it did not end in time
  std::string out;
  std::string err;
};

// `environment` is the child's whole environment ("K=V"). The child is
// killed when it has not ended after `timeout`.
child_result run_child(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(120000));

}  // namespace test_support
