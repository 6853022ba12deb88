// The swap on the target: stop it, detach what it has, attach the restored
// volumes under their planned devices. Detached volumes stay in the account
// untouched and nothing is undone on failure, so an operator can always go
// back by hand.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "restore/instance_state.h"
#include "restore/phases.h"
#include "base/log.h"
#include "base/text.h"
#include "restore/state_poll.h"
#include "ui/clock.h"
#include "ui/safe_text.h"
#include "ui/spinner.h"

namespace restore {

namespace {

// Label shared by the fixed waits, each of which passes it along with ui::sleep and a number of
// seconds.
constexpr const char* countdown_text = "Waiting {} seconds...";

// "" when the answer holds no instance: that only means "not stopped yet",
// and the polling goes on.
std::string instance_state(const cloud::describe_instances_response& description) {
  // Each level is tested before front() is called on it, because front() on an empty vector is
  // undefined.
  if (!description.Reservations || description.Reservations->empty()) return {};
  const auto& instances = description.Reservations->front().Instances;
  if (!instances || instances->empty()) return {};
  const auto& state = instances->front().State;
  // Lower-casing lets callers compare with plain literals such as "stopped". A missing state or
  // name gives "", which matches none of them.
  return base::to_lower(state && state->Name ? *state->Name : std::string());
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// What a volume is doing, as an operator would name it: its attachment's
// state while it has one (attaching, attached, detaching), else its own.
std::string volume_condition(const cloud::volume& v) {
  // Only the first attachment is read. The result feeds the warning texts and does not decide
  // whether a volume has settled.
  if (v.Attachments && !v.Attachments->empty()) return v.Attachments->front().State.value_or("");
  return v.State.value_or("");
}

// The volumes of `ids` that are not yet as `settled` wants them, with what
// they are doing instead ("" for one the reply left out).
template <class Settled>
std::vector<std::pair<std::string, std::string>> unsettled(cloud::ec2_api& ec2,
                                                           const std::vector<std::string>& ids,
                                                           Settled&& settled) {
  // One request covers the whole list, so each round of polling costs a single call however many
  // volumes are waited for.
  const auto reply = ec2.describe_volumes({ids});
  std::vector<std::pair<std::string, std::string>> out;
  // The walk goes over the IDs asked for, not over the reply, so a volume the reply omits counts
  // as unsettled. For vol-a and vol-b with only a settled vol-a in the reply, the result is the
  // one pair (vol-b, "") and the wait goes on.
  for (const auto& id : ids) {
    const cloud::volume* found = nullptr;
    if (reply.Volumes)
      for (const auto& v : *reply.Volumes)
        if (v.VolumeId == id) found = &v;
    if (!found || !settled(*found)) out.emplace_back(id, found ? volume_condition(*found) : "");
  }
  return out;
}

// Polls until every detached volume is available.
void poll_volumes_available(cloud::ec2_api& ec2, const std::vector<std::string>& vol_ids) {
  // Blank IDs are dropped first: no volume in a reply would match one, so it would stay unsettled
  // and keep the wait from ending.
  std::vector<std::string> ids;
  for (const auto& id : vol_ids)
    if (!id.empty()) ids.push_back(id);
  // With nothing to wait for, this skips the request and both log lines.
  if (ids.empty()) return;
  LOG_INFO("Waiting for volumes {} to be in <available> state, checking every {} seconds...",
           ui::safe_text(joined(ids)), poll_seconds);
  // Shared by the two callbacks below: each check overwrites it, and the warning reads it to name
  // just the volumes still outstanding at that moment.
  std::vector<std::pair<std::string, std::string>> left;
  const long waited = ui::run_task_with_spinner("Waiting for the detached volumes", [&] {
    return poll_until(
        [&] {
          left = unsettled(ec2, ids, [](const cloud::volume& v) {
            // Both halves must hold. A volume reported as available while an attachment is still
            // listed is polled again, and so is one with no state at all.
            return v.State == "available" && (!v.Attachments || v.Attachments->empty());
          });
          return left.empty();
        },
        [&] {
          for (const auto& [id, condition] : left)
            LOG_WARNING(
                "Volume {} is still <{}> after 5 minutes; a volume stuck in <detaching> usually "
                "means the instance's operating system still holds it. Still waiting (Ctrl-C to "
                "stop)...",
                ui::safe_text(id), ui::safe_text(condition));
        });
  });
  LOG_INFO("Volumes {} are available after {} seconds", ui::safe_text(joined(ids)), waited);
}

// Polls until every new volume's attachment to the instance is attached.
void poll_volumes_attached(cloud::ec2_api& ec2, const std::string& instance_id,
                           const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  LOG_INFO(
      "Waiting for volumes {} to be in <attached> state on instance {}, checking every {} "
      "seconds...",
      ui::safe_text(joined(ids)), ui::safe_text(instance_id), poll_seconds);
  std::vector<std::pair<std::string, std::string>> left;
  const long waited = ui::run_task_with_spinner("Waiting for the attached volumes", [&] {
    return poll_until(
        [&] {
          // The instance is compared as well as the state, so a volume attached to some other
          // instance does not count. One matching attachment is enough, whatever else the volume
          // lists.
          left = unsettled(ec2, ids, [&](const cloud::volume& v) {
            if (!v.Attachments) return false;
            return std::any_of(v.Attachments->begin(), v.Attachments->end(), [&](const auto& a) {
              return a.InstanceId == instance_id && a.State == "attached";
            });
          });
          return left.empty();
        },
        [&] {
          for (const auto& [id, condition] : left)
            LOG_WARNING(
                "Volume {} is still <{}> and not attached to instance {} after 5 minutes. Still "
                "waiting (Ctrl-C to stop)...",
                ui::safe_text(id), ui::safe_text(condition), ui::safe_text(instance_id));
        });
  });
  LOG_INFO("Volumes {} are attached after {} seconds", ui::safe_text(joined(ids)), waited);
}

void poll_instance_stopped(cloud::ec2_api& ec2, const std::string& instance_id) {
  LOG_INFO("Waiting for instance {} to be in <stopped> state, checking every {} seconds...",
           ui::safe_text(instance_id), poll_seconds);
  // Kept outside the callbacks so that the warning can name the state the last check saw. A reply
  // without the instance leaves it empty, which is not "stopped", so polling continues.
  std::string state;
  const long waited = ui::run_task_with_spinner(
      fmt::format("Waiting for instance {} to stop", ui::safe_text(instance_id)), [&] {
        return poll_until(
            [&] {
              state = instance_state(ec2.describe_instances({{instance_id}}));
              return state == "stopped";
            },
            [&] {
              LOG_WARNING(
                  "Instance {} is still <{}> after 5 minutes, not <stopped>. Still waiting "
                  "(Ctrl-C to stop)...",
                  ui::safe_text(instance_id), ui::safe_text(state));
            });
      });
  LOG_INFO("Instance {} is stopped after {} seconds", ui::safe_text(instance_id), waited);
}

}  // namespace

// Has to come before the detaches, because EC2 will not detach the root volume of a running
// instance. The stop request only starts the shutdown; both wait modes return normally only once a
// describe call has reported "stopped".
void stop_instance_and_wait_for_state(cloud::ec2_api& ec2, const std::string& instance_id,
                                      wait_mode waits) {
  ec2.stop_instances({{instance_id}});
  if (waits == wait_mode::poll) return poll_instance_stopped(ec2, instance_id);
  LOG_INFO("Sleeping 30 Seconds before checking instance state...");
  ui::run_task_with_spinner(countdown_text, ui::sleep, 30);
  std::string state;
  // The loop sleeps before it checks, so after the first countdown the earliest check comes at
  // about 60 seconds and later ones every 30. An instance that needs 70 seconds to stop is seen as
  // stopped at about 90.
  do {
    LOG_INFO(
        "Checking instance state again in 30 seconds, waiting for instance to be in "
        "<stopped> state...");
    ui::run_task_with_spinner(countdown_text, ui::sleep, 30);
    const auto description = ec2.describe_instances({{instance_id}});
    // A non-empty state proves that the reply held a reservation with an instance in it. That is
    // why the throw below can dereference both without testing them again.
    state = instance_state(description);
    // A target on its way out never stops; waiting on would never end.
    if (state == "shutting-down" || state == "terminated")
      throw std::runtime_error(
          fmt::format("Instance {} is {} and will not reach stopped: {}", instance_id, state,
                      state_reason_text(description.Reservations->front().Instances->front())));
  } while (state != "stopped");
}

// Works from a plain list of IDs, where detach_volumes_from_orig takes them from the plan. Volumes
// are detached one after another with a single wait at the end; if a call throws, the earlier
// volumes stay detached, the later ones are not tried and the wait is not reached.
void detach_volumes_from_cloned(cloud::ec2_api& ec2, const std::vector<std::string>& vol_ids,
                                const std::string& instance_id, wait_mode waits) {
  for (const auto& vol_id : vol_ids) {
    ui::run_task_with_spinner(fmt::format("Detaching volume {}", vol_id),
                              [&] { ec2.detach_volume({vol_id}); });
    LOG_INFO("Volume ID : {} is detached from instance {}.", vol_id, instance_id);
  }
  // A detach request can return while the volume is still detaching, and EC2 attaches a volume
  // only when it is available, so one of the two waits must run before any attach.
  if (waits == wait_mode::poll) return poll_volumes_available(ec2, vol_ids);
  LOG_INFO("Waiting 60 seconds before attaching new disks.");
  ui::run_task_with_spinner(countdown_text, ui::sleep, 60);
}

void detach_volumes_from_orig(cloud::ec2_api& ec2, const volumes_data& plan,
                              const std::string& instance_id, wait_mode waits) {
  // Collects the IDs for the polling wait. When the plan has no current volumes it stays empty:
  // polling then returns at once, while the fixed mode still sleeps its 60 seconds.
  std::vector<std::string> detached;
  if (plan.current_volumes) {
    for (const auto& entry : *plan.current_volumes) {
      const auto& volume_id = planned(entry->current_volume_id, "current_volume_id");
      ui::run_task_with_spinner(fmt::format("Detaching volume {}", volume_id),
                                [&] { ec2.detach_volume({volume_id}); });
      LOG_INFO("Volume {} detached from instance {}", volume_id, instance_id);
      detached.push_back(volume_id);
    }
  }
  if (waits == wait_mode::poll) return poll_volumes_available(ec2, detached);
  LOG_INFO("Waiting 60 seconds before attaching new volumes...");
  ui::run_task_with_spinner(countdown_text, ui::sleep, 60);
}

// Expects the plan's entries to have their new volume ID and device name filled in already, since
// both are read here for each entry of to_create.
void attach_new_volumes(cloud::ec2_api& ec2, const std::string& instance_id,
                        const volumes_data& plan, bool delete_on_termination, wait_mode waits) {
  std::vector<std::string> attached;
  if (plan.to_create) {
    for (const auto& entry : *plan.to_create) {
      const auto& new_vol_id = planned(entry->new_vol_id, "new_vol_id");
      const auto& device_name = planned(entry->device_name, "device_name");
      ui::run_task_with_spinner(fmt::format("Attaching volume {}", new_vol_id), [&] {
        // The members are filled by position: device, instance, volume. Keep this order when
        // changing the request.
        ec2.attach_volume({device_name, instance_id, new_vol_id});
      });
      LOG_INFO("Volume {} attached to instance {} as device {}", new_vol_id, instance_id,
               device_name);
      attached.push_back(new_vol_id);
    }
  }
  // Must follow the attach loop, because the request refers to volumes by the devices they were
  // just attached under. It is sent in both wait modes, ahead of the wait.
  if (delete_on_termination) set_delete_on_termination(ec2, instance_id, plan);
  if (waits == wait_mode::poll) return poll_volumes_attached(ec2, instance_id, attached);
  LOG_INFO("Waiting 20 seconds for volumes to stabilize before starting instance...");
  ui::run_task_with_spinner(countdown_text, ui::sleep, 20);
}

// Builds one request with a mapping for each entry of to_create, so volumes outside that list are
// not named in it. The flag makes EC2 delete a volume when its instance is terminated.
void set_delete_on_termination(cloud::ec2_api& ec2, const std::string& instance_id,
                               const volumes_data& plan) {
  LOG_INFO("Going to set DeleteOnTermination for all instance volumes");
  cloud::modify_instance_attribute_request req;
  req.InstanceId = instance_id;
  req.Attribute = "blockDeviceMapping";
  if (plan.to_create) {
    for (const auto& entry : *plan.to_create) {
      // The device name identifies the mapping, and the inner part holds the flag and the volume
      // ID: /dev/xvda with vol-a becomes {/dev/xvda, {true, vol-a}}.
      req.BlockDeviceMappings.push_back({planned(entry->device_name, "device_name"),
                                         cloud::ebs_instance_block_device_specification{
                                             true, planned(entry->new_vol_id, "new_vol_id")}});
    }
  }
  ec2.modify_instance_attribute(req);
}

}  // namespace restore
