// The two ways an attempt ends early that are not failures: the operator's
// interrupt and a phase's orderly stop. They sit in base, the one layer that
// ui (whose waits throw the interrupt), cloud (whose calls let a hook throw
// it), restore (whose phases stop) and the run loop all stand on; ui and
// cloud may not include each other.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace base {

// The operator pressed Ctrl-C (or a SIGTERM or SIGHUP arrived) while the
// attempt waited.
struct interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted by the operator"; }
  // For an interrupt that ended an EC2 call: whether the call's request had
  // begun to go out, so that EC2 may have acted on it. The EC2 client sets
  // it on the way out of the call (catching by reference, rethrowing the
  // same object); an interrupt from elsewhere keeps the cautious default.
  bool request_sent = true;
};

// A phase ended the attempt with `status` (restore/orderly_stop.h says how
// phases throw it). The reason is for the program, not the operator.
class orderly_stop : public std::exception {
 public:
  orderly_stop(int status, std::string reason) : status(status), reason(std::move(reason)) {}
  const char* what() const noexcept override { return reason.c_str(); }

  int status;
  std::string reason;
};

}  // namespace base
