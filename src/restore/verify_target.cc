// --verify: a started instance is only restored once it boots from the
// restored root, and StartInstances returns long before anyone knows. The
// target is watched through DescribeInstanceStatus until it runs and EC2's
// status checks pass, under a status line that says what is still awaited.
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "restore/steps.h"
#include "restore/phases.h"

namespace restore {

namespace {

// Between looks without --poll-waits: EC2 refreshes status checks about
// once a minute, so looking more often than this only spends requests.
constexpr double look_period = 15;

struct check {
  const char* name;     // as the operator reads it: "instance", "system", "attached EBS"
  std::string status;   // "" while EC2 reports nothing for it
  std::string details;  // "reachability failed", for an impaired check
};

// What one look at the target found.
struct status_look {
  std::string state;          // "" while EC2 does not list the instance
  std::vector<check> checks;  // instance, system, then attached EBS where reported

  bool checks_ok() const {
    if (checks.empty()) return false;
    for (const auto& c : checks)
      if (c.status != "ok") return false;
    return true;
  }
};

std::string details_text(const std::optional<cloud::status_summary>& summary) {
  std::string out;
  if (!summary || !summary->Details) return out;
  for (const auto& d : *summary->Details) {
    if (!out.empty()) out += ", ";
    out += d.Name.value_or("check");
    out += ' ';
    out += d.Status.value_or("unknown");
  }
  return out;
}

check check_of(const char* name, const std::optional<cloud::status_summary>& summary) {
  return {name, base::to_lower(summary && summary->Status ? *summary->Status : std::string()),
          details_text(summary)};
}

status_look look_at(const attempt_context& ctx, const std::string& instance_id) {
  cloud::describe_instance_status_request request;
  request.InstanceIds = {instance_id};
  request.IncludeAllInstances = true;
  const auto reply = ctx.ec2.describe_instance_status(request);
  status_look found;
  if (!reply.InstanceStatuses) return found;
  for (const auto& item : *reply.InstanceStatuses) {
    if (item.InstanceId != instance_id) continue;
    found.state = base::to_lower(
        item.InstanceState && item.InstanceState->Name ? *item.InstanceState->Name : std::string());
    found.checks.push_back(check_of("instance", item.InstanceStatus));
    found.checks.push_back(check_of("system", item.SystemStatus));
    if (item.AttachedEbsStatus)
      found.checks.push_back(check_of("attached EBS", item.AttachedEbsStatus));
  }
  return found;
}

// "instance initializing, system ok, attached EBS initializing"; the state
// alone while the instance does not run yet.
std::string progress_text(const status_look& found) {
  if (found.state.empty()) return "not listed by EC2 yet";
  if (found.state != "running") return "instance state " + found.state;
  std::string out;
  for (const auto& c : found.checks) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", c.name, c.status.empty() ? "not reported" : c.status);
  }
  return out;
}

// What the ERROR line says after "did not pass verification": each
// impaired check with its details, or the state the instance went to.
std::string failure_text(const status_look& found) {
  if (found.state != "running" && is_fail_state(wait_kind::verify, found.state))
    return "instance state " + found.state;
  std::string out;
  for (const auto& c : found.checks) {
    if (!is_fail_state(wait_kind::verify, c.status)) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} status {}", c.name, c.status);
    if (!c.details.empty()) out += " (" + c.details + ")";
  }
  return out;
}

bool failed(const status_look& found) {
  if (is_fail_state(wait_kind::verify, found.state)) return true;
  if (found.state != "running") return false;
  for (const auto& c : found.checks)
    if (is_fail_state(wait_kind::verify, c.status)) return true;
  return false;
}

// Thrown by a look that found the target will not pass, to end the wait.
struct will_not_pass : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void keep(verification& record, const status_look& found) {
  record.instance_check.reset();
  record.system_check.reset();
  record.attached_ebs_check.reset();
  for (const auto& c : found.checks) {
    const std::string name = c.name;
    auto& slot = name == "instance" ? record.instance_check
                 : name == "system" ? record.system_check
                                    : record.attached_ebs_check;
    slot = c.status;
  }
}

}  // namespace

verification verify_target(const attempt_context& ctx, const target& to) {
  auto& io = ctx.io;
  const std::string& id = to.instance_id;
  const double period = ctx.args.poll_waits ? poll_seconds : look_period;
  const std::chrono::seconds limit{ctx.args.verify_timeout_seconds};
  IO_INFO(io,
          "Waiting for instance {} to run and pass its status checks, checking every {} "
          "seconds...",
          id, period);

  verification record;
  record.instance_id = id;
  status_look last;
  bool timed_out = false;
  const auto started = io.now();
  const auto waited = [&] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(io.now() - started).count());
  };

  wait_spec spec;
  const std::string verifying =
      step_text(ctx.args, step::verify_target, fmt::format("Verifying {}", id));
  spec.status = verifying;
  spec.period = period;
  spec.look = [&]() -> wait_look {
    last = look_at(ctx, id);
    keep(record, last);
    io.update_status(fmt::format("{}: {} ({} s)", verifying, progress_text(last), waited()));
    if (failed(last)) throw will_not_pass(failure_text(last));
    return {last.state == "running" && last.checks_ok(), progress_text(last)};
  };
  spec.warn_after = still_waiting_after;
  spec.still_waiting = [&](const wait_look& found) {
    IO_WARNING(io,
               "Instance {} has not passed its status checks after {}: {}. Still waiting "
               "(Ctrl-C to stop)...",
               id, duration_text(still_waiting_after), found.state);
  };
  spec.give_up_after = limit;
  spec.gave_up = [&](const wait_look& found) {
    timed_out = true;
    return found.state;
  };

  try {
    record.waited_seconds = wait_until(io, spec);
  } catch (const will_not_pass& e) {
    record.result = verification::outcome::failed;
    record.waited_seconds = waited();
    record.reason = fmt::format("Instance {} did not pass verification: {}", id, e.what());
    IO_ERROR(io, "Instance {} did not pass verification: {}", id, e.what());
    return record;
  } catch (const std::runtime_error& e) {
    // The primitive's own give-up; anything else is a failure of the run.
    if (!timed_out) throw;
    record.result = verification::outcome::timed_out;
    record.waited_seconds = waited();
    record.reason = fmt::format("Instance {} did not pass verification within {} seconds: {}", id,
                                limit.count(), e.what());
    IO_ERROR(io, "Instance {} did not pass verification within {} seconds: {}", id, limit.count(),
             e.what());
    return record;
  }

  record.result = verification::outcome::passed;
  std::string checks;
  for (const auto& c : last.checks) {
    if (!checks.empty()) checks += ", ";
    checks += fmt::format("{} {}", c.name, c.status);
  }
  IO_INFO(io, "Instance {} is running and passes its status checks ({})", id, checks);
  return record;
}

}  // namespace restore
