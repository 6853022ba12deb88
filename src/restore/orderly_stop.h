// A phase that cannot go on ends the attempt with a fixed exit status,
// after it has told the operator why. It throws orderly_stop; the run loop
// ends the process with the status. The reason is for the program (tests,
// debugging); the operator has already seen the phase's own messages.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace restore {

class orderly_stop : public std::exception {
 public:
  orderly_stop(int status, std::string reason) : status(status), reason(std::move(reason)) {}
  const char* what() const noexcept override { return reason.c_str(); }

  int status;
  std::string reason;
};

[[noreturn]] inline void end_process(int status, std::string reason) {
  throw orderly_stop(status, std::move(reason));
}

}  // namespace restore
