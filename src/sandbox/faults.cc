/*
 * Makes a sandbox service misbehave on cue: a JSON script is parsed into faults, and next_outcome
 * combines those that apply to a request into one outcome. Progress is kept in each fault's `seen`
 * counter, so the same vector must be passed for successive requests, and its order matters when
 * several faults could answer. The counters are written out with the faults but not read back.
 */
#include "sandbox/faults.h"

#include <stdexcept>

namespace sandbox {

namespace {

fault one_fault(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("fault: every entry must be an object");
  fault f;
  try {
    f.operation = j.value("operation", f.operation);
    f.kind = j.value("kind", f.kind);
    // "count" is another name for "first" and is used when "first" is absent. It is read either
    // way, so a "count" of the wrong type is refused even beside a good "first".
    f.first = j.value("first", j.value("count", 0));
    f.nth = j.value("nth", 0);
    f.code = j.value("code", "");
    f.message = j.value("message", "");
    f.status = j.value("status", 400);
    f.delay_ms = j.value("delay_ms", 0);
    f.after = j.value("after", 0);
    f.reply = j.value("reply", f.reply);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("fault: a member has the wrong type: ") + e.what());
  }
  // The named kinds fix code and status whatever the script says, but keep its message. A throttle
  // with status 400 and message "slow" ends up as RequestLimitExceeded, 503, "slow".
  if (f.kind == "throttle") {
    f.code = "RequestLimitExceeded";
    if (f.message.empty()) f.message = "Request limit exceeded.";
    f.status = 503;
  } else if (f.kind == "internal_error") {
    f.code = "InternalError";
    if (f.message.empty()) f.message = "An internal error has occurred";
    f.status = 500;
  } else if (f.kind == "unavailable") {
    f.code = "Unavailable";
    if (f.message.empty()) f.message = "The server is overloaded and can't handle the request.";
    f.status = 503;
  } else if (f.kind == "error") {
    if (f.code.empty()) throw std::runtime_error("fault: kind \"error\" needs a \"code\"");
    if (f.message.empty()) f.message = "Refused by a scripted fault.";
  } else if (f.kind == "apply_then_drop") {
    if (f.reply == "500") {
      f.code = "InternalError";
      if (f.message.empty()) f.message = "An internal error has occurred";
      f.status = 500;
    } else if (f.reply != "close") {
      throw std::runtime_error("fault: \"reply\" must be \"close\" or \"500\"");
    }
  } else if (f.kind != "close" && f.kind != "delay" && f.kind != "hold") {
    throw std::runtime_error("fault: unknown kind \"" + f.kind + "\"");
  }
  if (f.first < 0 || f.nth < 0 || f.delay_ms < 0 || f.after < 0)
    throw std::runtime_error("fault: first, nth, after and delay_ms must not be negative");
  // A fault that names no calls applies once, to the first matching call past `after`.
  if (f.first == 0 && f.nth == 0) f.first = 1;
  return f;
}

}  // namespace

std::vector<fault> faults_from_json(const nlohmann::json& j) {
  std::vector<fault> out;
  // Null means no faults, and a lone object is taken as a list of one.
  if (j.is_null()) return out;
  if (j.is_array()) {
    for (const auto& item : j) out.push_back(one_fault(item));
  } else {
    out.push_back(one_fault(j));
  }
  return out;
}

nlohmann::json faults_to_json(const std::vector<fault>& faults) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : faults)
    out.push_back({{"operation", f.operation},
                   {"kind", f.kind},
                   {"first", f.first},
                   {"nth", f.nth},
                   {"code", f.code},
                   {"message", f.message},
                   {"status", f.status},
                   {"delay_ms", f.delay_ms},
                   {"after", f.after},
                   {"reply", f.reply},
                   {"seen", f.seen}});
  return out;
}

fault_outcome next_outcome(std::vector<fault>& faults, const std::string& action) {
  fault_outcome out;
  bool decided = false;
  for (auto& f : faults) {
    if (f.operation != "*" && f.operation != action) continue;
    // Every fault matching the action counts the call, even if an earlier one has already
    // answered. With after 2 and first 1, the third call gives 3 - 2 = 1 and is hit, and the
    // fourth gives 2 and is not. A positive nth overrides first.
    int call = ++f.seen - f.after;
    bool applies = call >= 1 && (f.nth > 0 ? call == f.nth : call <= f.first);
    if (!applies) continue;
    // Delays and holds do not use up the answer: they combine with it and with each other, so
    // delays of 100 and 250 give 350 ms.
    if (f.kind == "delay") {
      out.delay_ms += f.delay_ms;
      continue;
    }
    if (f.kind == "hold") {
      out.hold = true;
      continue;
    }
    if (decided) continue;  // the first fault that answers wins
    decided = true;
    if (f.kind == "close") {
      out.close = true;
    } else if (f.kind == "apply_then_drop") {
      out.apply_first = true;
      // Reply "close" drops the connection; "500" sends the stored error instead.
      out.close = f.reply == "close";
      if (!out.close) {
        out.code = f.code;
        out.message = f.message;
        out.status = f.status;
      }
    } else {
      out.code = f.code;
      out.message = f.message;
      out.status = f.status;
    }
  }
  return out;
}

}  // namespace sandbox
