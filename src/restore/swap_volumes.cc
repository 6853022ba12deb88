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
#include "base/text.h"
#include "ui/clock.h"
#include "base/log.h"
#include "ui/spinner.h"

namespace restore {

namespace {

constexpr const char* countdown_text = "Waiting {} seconds...";

template <typename T>
const T& planned(const std::optional<T>& field, const char* name) {
  if (!field) throw std::runtime_error(fmt::format("Volume plan entry has no {}", name));
  return *field;
}

// "" when the answer holds no instance: that only means "not stopped yet",
// and the polling goes on.
std::string instance_state(const cloud::describe_instances_response& description) {
  if (!description.Reservations || description.Reservations->empty()) return {};
  const auto& instances = description.Reservations->front().Instances;
  if (!instances || instances->empty()) return {};
  const auto& state = instances->front().State;
  return base::to_lower(state && state->Name ? *state->Name : std::string());
}

}  // namespace

void stop_instance_and_wait_for_state(cloud::ec2_api& ec2, const std::string& instance_id) {
  ec2.stop_instances({{instance_id}});
  LOG_INFO("Sleeping 30 Seconds before checking instance state...");
  ui::run_task_with_spinner(countdown_text, ui::sleep, 30);
  std::string state;
  do {
    LOG_INFO(
        "Checking instance state again in 30 seconds, waiting for instance to be in "
        "<stopped> state...");
    ui::run_task_with_spinner(countdown_text, ui::sleep, 30);
    const auto description = ec2.describe_instances({{instance_id}});
    state = instance_state(description);
    // A target on its way out never stops; waiting on would never end.
    if (state == "shutting-down" || state == "terminated")
      throw std::runtime_error(
          fmt::format("Instance {} is {} and will not reach stopped: {}", instance_id, state,
                      state_reason_text(description.Reservations->front().Instances->front())));
  } while (state != "stopped");
}

void detach_volumes_from_cloned(cloud::ec2_api& ec2, const std::vector<std::string>& vol_ids,
                                const std::string& instance_id) {
  for (const auto& vol_id : vol_ids) {
    ui::run_task_with_spinner(fmt::format("Detaching volume {}", vol_id),
                              [&] { ec2.detach_volume({vol_id}); });
    LOG_INFO("Volume ID : {} is detached from instance {}.", vol_id, instance_id);
  }
  LOG_INFO("Waiting 60 seconds before attaching new disks.");
  ui::run_task_with_spinner(countdown_text, ui::sleep, 60);
}

void detach_volumes_from_orig(cloud::ec2_api& ec2, const volumes_data& plan,
                              const std::string& instance_id) {
  if (plan.current_volumes) {
    for (const auto& entry : *plan.current_volumes) {
      const auto& volume_id = planned(entry->current_volume_id, "current_volume_id");
      ui::run_task_with_spinner(fmt::format("Detaching volume {}", volume_id),
                                [&] { ec2.detach_volume({volume_id}); });
      LOG_INFO("Volume {} detached from instance {}", volume_id, instance_id);
    }
  }
  LOG_INFO("Waiting 60 seconds before attaching new volumes...");
  ui::run_task_with_spinner(countdown_text, ui::sleep, 60);
}

void attach_new_volumes(cloud::ec2_api& ec2, const std::string& instance_id,
                        const volumes_data& plan, bool delete_on_termination) {
  if (plan.to_create) {
    for (const auto& entry : *plan.to_create) {
      const auto& new_vol_id = planned(entry->new_vol_id, "new_vol_id");
      const auto& device_name = planned(entry->device_name, "device_name");
      ui::run_task_with_spinner(fmt::format("Attaching volume {}", new_vol_id), [&] {
        ec2.attach_volume({device_name, instance_id, new_vol_id});
      });
      LOG_INFO("Volume {} attached to instance {} as device {}", new_vol_id, instance_id,
               device_name);
    }
  }
  if (delete_on_termination) set_delete_on_termination(ec2, instance_id, plan);
  LOG_INFO("Waiting 20 seconds for volumes to stabilize before starting instance...");
  ui::run_task_with_spinner(countdown_text, ui::sleep, 20);
}

void set_delete_on_termination(cloud::ec2_api& ec2, const std::string& instance_id,
                               const volumes_data& plan) {
  LOG_INFO("Going to set DeleteOnTermination for all instance volumes");
  cloud::modify_instance_attribute_request req;
  req.InstanceId = instance_id;
  req.Attribute = "blockDeviceMapping";
  if (plan.to_create) {
    for (const auto& entry : *plan.to_create) {
      req.BlockDeviceMappings.push_back({planned(entry->device_name, "device_name"),
                                         cloud::ebs_instance_block_device_specification{
                                             true, planned(entry->new_vol_id, "new_vol_id")}});
    }
  }
  ec2.modify_instance_attribute(req);
}

}  // namespace restore
