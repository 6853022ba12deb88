// What --verify found out about the target once it was started: the record
// the step returns, and the change report carries to --report-file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace restore {

struct verification {
  enum class outcome { not_asked, passed, failed, timed_out };
  outcome result = outcome::not_asked;
  std::string instance_id;
  long waited_seconds = 0;
  // The last status of each check; attached_ebs stays empty where EC2
  // reports no attached EBS check.
  std::optional<std::string> instance_check;
  std::optional<std::string> system_check;
  std::optional<std::string> attached_ebs_check;
  // Why it did not pass, as the ERROR line says it (after the instance ID).
  std::string reason;

  bool passed() const { return result == outcome::passed; }
};

// "passed", "failed", "timed_out", "not_asked": the report's names.
inline std::string_view outcome_name(verification::outcome o) {
  switch (o) {
    case verification::outcome::passed:
      return "passed";
    case verification::outcome::failed:
      return "failed";
    case verification::outcome::timed_out:
      return "timed_out";
    case verification::outcome::not_asked:
      break;
  }
  return "not_asked";
}

// The exit status of a run whose restore is done but whose target did not
// pass verification.
inline constexpr int not_verified_status = 3;

}  // namespace restore
