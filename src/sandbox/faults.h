// Scripted faults: what the sandbox does to some calls instead of answering
// them, so that clients can be tested against throttling, server errors,
// dropped connections, slow answers and refusals of one particular call.
//
// In a scenario ("faults": [...]) or posted to POST /_sandbox/faults (one
// object or a list), each fault is
//
//   {"operation": "AttachVolume",  // an Action, or "*" for every call
//    "kind": "error",              // throttle: RequestLimitExceeded, 503
//                                  // internal_error: InternalError, 500
//                                  // unavailable: Unavailable, 503
//                                  // close: the connection is dropped
//                                  //   without an answer
//                                  // delay: answer normally after delay_ms
//                                  // error: answer with code/message/status
//                                  // apply_then_drop: carry the call out,
//                                  //   then lose its reply ("reply")
//                                  // hold: keep the call waiting until
//                                  //   POST /_sandbox/release, then go on
//    "first": 2,                   // the first N matching calls, or
//    "nth": 3,                     // only the Nth matching call
//    "after": 4,                   // skip this many matching calls first
//    "code": "VolumeInUse", "message": "...", "status": 400,
//    "delay_ms": 200,
//    "reply": "close"}             // apply_then_drop: "close" drops the
//                                  //   connection, "500" answers
//                                  //   InternalError instead of the result
//
// Calls are counted per fault from the moment it is installed; a call that
// a fault answers changes nothing in the world, except apply_then_drop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sandbox {

struct fault {
  std::string operation = "*";
  std::string kind = "error";
  int first = 0;
  int nth = 0;
  std::string code;
  std::string message;
  int status = 400;
  int delay_ms = 0;
  int after = 0;
  std::string reply = "close";  // apply_then_drop
  int seen = 0;                 // matching calls so far
};

// What to do with one call.
struct fault_outcome {
  int delay_ms = 0;   // before anything else
  bool hold = false;  // wait for the release first
  bool close = false;
  // Carry the call out, then drop the connection (close) or answer with
  // code/message/status instead of the result.
  bool apply_first = false;
  std::optional<std::string> code;  // answer with this error
  std::string message;
  int status = 0;
};

// Throws std::runtime_error on a bad entry.
std::vector<fault> faults_from_json(const nlohmann::json& j);
nlohmann::json faults_to_json(const std::vector<fault>& faults);

// Counts the call against every matching fault and says what applies.
fault_outcome next_outcome(std::vector<fault>& faults, const std::string& action);

}  // namespace sandbox
