// What EC2 says about why an instance is in its state, for error lines.
#pragma once

#include <string>

#include "cloud/ec2_types.h"

namespace restore {

// EC2's StateReason message, else its code, else a note that it gave none.
inline std::string state_reason_text(const cloud::instance& inst) {
  if (inst.StateReason && inst.StateReason->Message && !inst.StateReason->Message->empty())
    return *inst.StateReason->Message;
  if (inst.StateReason && inst.StateReason->Code && !inst.StateReason->Code->empty())
    return *inst.StateReason->Code;
  return "EC2 gives no reason";
}

}  // namespace restore
