// The swap on the target: stop it, detach what it has, attach the restored
// volumes under their planned devices, start it. Detached volumes stay in
// the account untouched and nothing is undone on failure, so an operator can
// always go back by hand.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "restore/steps.h"
#include "restore/instance_state.h"
#include "restore/phases.h"

namespace restore {

namespace {

constexpr const char* countdown_text = "Waiting {} seconds...";
// How long EC2 may still report a stopped instance as running.
constexpr std::chrono::seconds still_running_after_stop{30};

std::string instance_state(const cloud::instance* inst) {
  if (!inst) return {};
  return base::to_lower(inst->State && inst->State->Name ? *inst->State->Name : std::string());
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// What a volume is doing, as an operator would name it: its attachment's
// state while it has one (attaching, attached, detaching), else its own;
// "" for one EC2 no longer knows.
std::string volume_condition(const cloud::volume* v) {
  if (!v) return "";
  if (v->Attachments && !v->Attachments->empty()) return v->Attachments->front().State.value_or("");
  return v->State.value_or("");
}

// One look at a set of volumes: reached when every one is as `settled`
// wants it; a volume in error or gone ends the wait.
template <class Settled>
wait_look look_at_volumes(const attempt_context& ctx, wait_kind kind,
                          const std::vector<std::string>& ids, std::vector<std::string>& left,
                          Settled&& settled) {
  const auto reply = ctx.ec2.describe_volumes({ids});
  left.clear();
  wait_look found{true, ""};
  for (const auto& id : ids) {
    const cloud::volume* v = listed_volume(reply, id);
    const std::string condition = volume_condition(v);
    if (v && settled(*v)) continue;
    // "" in the table is a volume EC2 no longer lists; one listed without a
    // state is only not there yet.
    if (is_fail_state(kind, v ? v->State.value_or("unknown") : ""))
      throw std::runtime_error(v ? fmt::format("Volume {} is in state {}", id, condition)
                                 : fmt::format("Volume {} is no longer known to EC2", id));
    left.push_back(id);
    found = {false, condition};
  }
  return found;
}

// --poll-waits for the detached volumes: until every one is available.
void poll_detached(const attempt_context& ctx, const std::vector<std::string>& detached) {
  std::vector<std::string> ids;
  for (const auto& id : detached)
    if (!id.empty()) ids.push_back(id);
  if (ids.empty()) return;
  auto& io = ctx.io;
  IO_INFO(io, "Waiting for volumes {} to be in <available> state, checking every {} seconds...",
          joined(ids), poll_seconds);
  std::vector<std::string> left;
  wait_spec spec;
  spec.status = "Waiting for the detached volumes";
  spec.step =
      step_text(ctx.args, step::detach_volumes, "waiting for the detached volumes to be available");
  spec.look = [&] {
    return look_at_volumes(ctx, wait_kind::detach, ids, left, [](const cloud::volume& v) {
      return v.State == "available" && (!v.Attachments || v.Attachments->empty());
    });
  };
  spec.warn_after = still_waiting_after;
  spec.still_waiting = [&](const wait_look& found) {
    for (const auto& id : left)
      IO_WARNING(io,
                 "Volume {} is still <{}> after {}; a volume stuck in <detaching> usually means "
                 "the instance's operating system still holds it. Still waiting (Ctrl-C to "
                 "stop)...",
                 id, found.state, duration_text(still_waiting_after));
  };
  const long waited = wait_until(io, spec);
  IO_INFO(io, "Volumes {} are available after {} seconds", joined(ids), waited);
}

// --poll-waits for the new volumes: until each is attached to the target.
void poll_attached(const attempt_context& ctx, const std::string& instance_id,
                   const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto& io = ctx.io;
  IO_INFO(io,
          "Waiting for volumes {} to be in <attached> state on instance {}, checking every {} "
          "seconds...",
          joined(ids), instance_id, poll_seconds);
  std::vector<std::string> left;
  wait_spec spec;
  spec.status = "Waiting for the attached volumes";
  spec.step =
      step_text(ctx.args, step::attach_volumes,
                fmt::format("waiting for the new volumes to be attached to {}", instance_id));
  spec.look = [&] {
    return look_at_volumes(ctx, wait_kind::attach, ids, left, [&](const cloud::volume& v) {
      if (!v.Attachments) return false;
      return std::any_of(v.Attachments->begin(), v.Attachments->end(), [&](const auto& a) {
        return a.InstanceId == instance_id && a.State == "attached";
      });
    });
  };
  spec.warn_after = still_waiting_after;
  spec.still_waiting = [&](const wait_look& found) {
    for (const auto& id : left)
      IO_WARNING(io,
                 "Volume {} is still <{}> and not attached to instance {} after {}. Still "
                 "waiting (Ctrl-C to stop)...",
                 id, found.state, instance_id, duration_text(still_waiting_after));
  };
  const long waited = wait_until(io, spec);
  IO_INFO(io, "Volumes {} are attached after {} seconds", joined(ids), waited);
}

// A fixed wait: the countdown alone.
void count_down(const attempt_context& ctx, std::string step, int seconds) {
  wait_spec spec;
  spec.step = std::move(step);
  spec.countdown_text = countdown_text;
  spec.first_pause = seconds;
  wait_until(ctx.io, spec);
}

}  // namespace

void stop_target(const attempt_context& ctx, const std::string& instance_id) {
  auto& io = ctx.io;
  IO_INFO(io, "Going to stop the target instance to attached the restored volumes");
  ctx.ec2.stop_instances({{instance_id}});
  const auto stop_sent = io.now();
  std::string state;
  bool stopping_seen = false;
  wait_spec spec;
  spec.step =
      step_text(ctx.args, step::stop_target, fmt::format("waiting for {} to stop", instance_id));
  spec.look = [&]() -> wait_look {
    const auto description = ctx.ec2.describe_instances({{instance_id}});
    const cloud::instance* inst = only_instance(description);
    // No instance in the answer only means "not stopped yet".
    state = instance_state(inst);
    if (state == "stopping") stopping_seen = true;
    // Right after the stop EC2 may still say running; once the instance was
    // seen stopping, or the stop is long past (the fixed wait first looks
    // a minute later), running means someone started it again.
    const bool stop_began =
        stopping_seen || !ctx.args.poll_waits || io.now() - stop_sent >= still_running_after_stop;
    // A target on its way out never stops, and one pending or running again
    // was started by someone else: waiting on would never end.
    if (is_fail_state(stop_began ? wait_kind::stopping : wait_kind::stop, state))
      throw std::runtime_error(fmt::format("Instance {} is {} and will not reach stopped: {}",
                                           instance_id, state, state_reason_text(*inst)));
    return {state == "stopped", state};
  };
  if (ctx.args.poll_waits) {
    IO_INFO(io, "Waiting for instance {} to be in <stopped> state, checking every {} seconds...",
            instance_id, poll_seconds);
    spec.status = fmt::format("Waiting for instance {} to stop", instance_id);
    spec.warn_after = still_waiting_after;
    spec.still_waiting = [&](const wait_look& found) {
      IO_WARNING(io,
                 "Instance {} is still <{}> after {}, not <stopped>. Still waiting (Ctrl-C to "
                 "stop)...",
                 instance_id, found.state, duration_text(still_waiting_after));
    };
    const long waited = wait_until(io, spec);
    IO_INFO(io, "Instance {} is stopped after {} seconds", instance_id, waited);
    return;
  }
  IO_INFO(io, "Sleeping 30 Seconds before checking instance state...");
  spec.countdown_text = countdown_text;
  spec.first_pause = 30;
  spec.period = 30;
  spec.pause_before_look = true;
  spec.before_each = [&] {
    IO_INFO(io,
            "Checking instance state again in 30 seconds, waiting for instance to be in "
            "<stopped> state...");
  };
  wait_until(io, spec);
}

void detach_volumes(const attempt_context& ctx, const target& to) {
  auto& io = ctx.io;
  IO_INFO(io, "Going to detach original volumes from target instance");
  const bool in_place = ctx.mode() == restore_mode::in_place;
  for (const auto& vol_id : to.volume_ids) {
    // A mapping without a volume ID names nothing to detach; EC2 would
    // refuse the call, with the target already stopped.
    if (vol_id.empty()) continue;
    ui::under_status(io, fmt::format("Detaching volume {}", vol_id),
                     [&] { ctx.ec2.detach_volume({vol_id}); });
    if (in_place)
      IO_INFO(io, "Volume {} detached from instance {}", vol_id, to.instance_id);
    else
      IO_INFO(io, "Volume ID : {} is detached from instance {}.", vol_id, to.instance_id);
  }
  if (ctx.args.poll_waits) return poll_detached(ctx, to.volume_ids);
  if (in_place)
    IO_INFO(io, "Waiting 60 seconds before attaching new volumes...");
  else
    IO_INFO(io, "Waiting 60 seconds before attaching new disks.");
  count_down(
      ctx,
      step_text(ctx.args, step::detach_volumes,
                fmt::format("waiting before attaching the new volumes to {}", to.instance_id)),
      60);
}

void attach_volumes(const attempt_context& ctx, const target& to, const created& made) {
  auto& io = ctx.io;
  IO_INFO(io, "Going to attach the restored volumes to target instance");
  std::vector<std::string> attached;
  for (const auto& v : made.volumes) {
    const std::string& device = v.planned.device_name;
    ui::under_status(io, fmt::format("Attaching volume {}", v.volume_id), [&] {
      ctx.ec2.attach_volume({device, to.instance_id, v.volume_id});
    });
    IO_INFO(io, "Volume {} attached to instance {} as device {}", v.volume_id, to.instance_id,
            device);
    attached.push_back(v.volume_id);
  }
  if (ctx.args.delete_on_termination) set_delete_on_termination(ctx, to, made);
  if (ctx.args.poll_waits) return poll_attached(ctx, to.instance_id, attached);
  IO_INFO(io, "Waiting 20 seconds for volumes to stabilize before starting instance...");
  count_down(ctx,
             step_text(ctx.args, step::attach_volumes,
                       fmt::format("waiting for the volumes to settle before starting {}",
                                   to.instance_id)),
             20);
}

void set_delete_on_termination(const attempt_context& ctx, const target& to, const created& made) {
  IO_INFO(ctx.io, "Going to set DeleteOnTermination for all instance volumes");
  cloud::modify_instance_attribute_request req;
  req.InstanceId = to.instance_id;
  req.Attribute = "blockDeviceMapping";
  for (const auto& v : made.volumes)
    req.BlockDeviceMappings.push_back(
        {v.planned.device_name, cloud::ebs_instance_block_device_specification{true, v.volume_id}});
  ctx.ec2.modify_instance_attribute(req);
}

// The tool does not wait for the target to run.
void start_target(const attempt_context& ctx, const target& to) {
  IO_INFO(ctx.io, "Going to start the target instance after all new volumes were attached");
  ui::under_status(ctx.io, fmt::format("Starting instance {}", to.instance_id),
                   [&] { ctx.ec2.start_instances({{to.instance_id}}); });
}

void swap_volumes(const attempt_context& ctx, const target& to, const created& made) {
  stop_target(ctx, to.instance_id);
  detach_volumes(ctx, to);
  attach_volumes(ctx, to, made);
  start_target(ctx, to);
}

}  // namespace restore
