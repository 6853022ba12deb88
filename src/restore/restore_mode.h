// Where the restored volumes go. Decided once, where the options are read,
// and read from there by every step, the plan block and the report.
#pragma once

#include <string_view>

namespace restore {

enum class restore_mode {
  new_clone,        // a new instance launched as a clone of the source
  existing_target,  // the instance named by --restore-to-instance-id
  in_place,         // the source instance itself
};

// The name the change report and its JSON use: "clone", "existing",
// "in-place".
constexpr std::string_view report_name(restore_mode mode) {
  switch (mode) {
    case restore_mode::new_clone:
      return "clone";
    case restore_mode::existing_target:
      return "existing";
    case restore_mode::in_place:
      return "in-place";
  }
  return "clone";
}

}  // namespace restore
