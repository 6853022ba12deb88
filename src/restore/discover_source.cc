// Discovery: the source instance, its zone and its attached volumes. A
// source that is gone is not an error: the restore can still build a new
// instance, but only from the full set of launch options, and its restore
// points can still be listed.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "restore/instance_state.h"
#include "restore/phases.h"
#include "restore/render.h"

namespace restore {

namespace {

// EC2 answers an unknown instance ID with this error rather than an empty
// listing; both mean the source is gone.
std::optional<cloud::describe_instances_response> describe_source(cloud::ec2_api& ec2,
                                                                  const std::string& instance_id) {
  try {
    return ec2.describe_instances({{instance_id}});
  } catch (const cloud::service_error& e) {
    if (e.code == "InvalidInstanceID.NotFound") return std::nullopt;
    throw;
  }
}

// The instance named to receive the volumes must be there to receive them:
// found wrong only after the operator chose a restore point and waited,
// or after volumes were made, the run would end there instead.
void check_existing_target(const attempt_context& ctx) {
  if (ctx.mode() != restore_mode::existing_target || !ctx.args.restore_to_instance_id) return;
  const std::string& target_id = *ctx.args.restore_to_instance_id;
  const auto response = describe_source(ctx.ec2, target_id);
  const cloud::instance* found = response ? only_instance(*response) : nullptr;
  if (!found)
    throw std::runtime_error(fmt::format(
        "Target instance {} was not found in {} with these credentials: check "
        "--restore-to-instance-id, the region and the profile; nothing has been changed",
        target_id, ctx.args.region));
  const std::string state =
      base::to_lower(found->State && found->State->Name ? *found->State->Name : std::string());
  if (state == "terminated" || state == "shutting-down")
    throw std::runtime_error(fmt::format(
        "Target instance {} is {} and cannot receive the restored volumes ({}); nothing has "
        "been changed",
        target_id, state, state_reason_text(*found)));
}

// In place the source itself is stopped and swapped: one on its way out
// would only take the new volumes down with it.
void check_in_place_source(const attempt_context& ctx, const cloud::instance& found) {
  if (ctx.mode() != restore_mode::in_place) return;
  const std::string state =
      base::to_lower(found.State && found.State->Name ? *found.State->Name : std::string());
  if (state == "terminated" || state == "shutting-down")
    throw std::runtime_error(fmt::format(
        "Instance {} is {} and cannot be restored in place ({}); nothing has been changed",
        found.InstanceId, state, state_reason_text(found)));
}

// After an interrupt and a restart the instance may have lost its own
// volumes to this run's detaches and carry volumes this run attached. The
// restore goes on from the instance as the run found it, so that the same
// restore points are found and the swap finishes what it began: a volume
// this run attached is never the instance's own; one this run detached from
// it is, at the device it had.
void as_the_run_found_it(const attempt_context& ctx, source_instance& source) {
  if (!ctx.ledger) return;
  const std::string& id = source.description.InstanceId;
  std::set<std::string> attached_by_run;
  for (const auto& c : ctx.ledger->changes())
    if (c.kind == change_kind::volume_attached) attached_by_run.insert(c.volume_id);
  std::erase_if(source.volumes, [&](const current_volume& v) {
    return v.volume_id && attached_by_run.count(*v.volume_id);
  });
  for (const auto& c : ctx.ledger->changes()) {
    if (c.kind != change_kind::volume_detached || !c.confirmed || c.instance_id != id) continue;
    if (attached_by_run.count(c.volume_id)) continue;
    const bool known =
        std::any_of(source.volumes.begin(), source.volumes.end(),
                    [&](const current_volume& v) { return v.volume_id == c.volume_id; });
    if (known) continue;
    current_volume own{c.volume_id, c.device, std::nullopt,
                       c.device == source.description.RootDeviceName.value_or("")};
    IO_DEBUG(ctx.io, "Detached by this run, still its own: {}", render(own));
    source.volumes.push_back(std::move(own));
  }
}

}  // namespace

const cloud::instance* only_instance(const cloud::describe_instances_response& reply) {
  if (!reply.Reservations || reply.Reservations->empty()) return nullptr;
  const auto& instances = reply.Reservations->front().Instances;
  if (!instances || instances->empty()) return nullptr;
  return &instances->front();
}

const cloud::volume* listed_volume(const cloud::describe_volumes_response& reply,
                                   const std::string& id) {
  const cloud::volume* found = nullptr;
  if (reply.Volumes)
    for (const auto& v : *reply.Volumes)
      if (v.VolumeId == id) found = &v;
  return found;
}

discovered discover_source(const attempt_context& ctx) {
  const std::string& instance_id = ctx.args.instance_id;
  auto& io = ctx.io;
  IO_DEBUG(io, "Going to gather original instance data");
  const auto response = describe_source(ctx.ec2, instance_id);
  if (!response || !response->Reservations || response->Reservations->empty()) {
    // A listing launches nothing: the snapshots a gone source left are
    // found by their description and tags alone.
    if (ctx.args.list_restore_points) {
      IO_INFO(io,
              "Instance {} was not found in {} with these credentials: listing the snapshots "
              "its image creation and its tags name",
              instance_id, ctx.args.region);
      return {instance_id, std::nullopt};
    }
    if (!launch_options_complete(ctx.args)) {
      // A mistyped ID, the wrong region or the wrong account all look like a
      // terminated instance from here.
      IO_WARNING(io,
                 "Instance {} was not found in {} with these credentials: check the ID, the "
                 "region and the profile.",
                 instance_id, ctx.args.region);
      IO_WARNING(io,
                 "Instance with id {} not found, the following arguments are required to create "
                 "a new instance:",
                 instance_id);
      IO_WARNING(io,
                 "    ssh-key-name, iam-role-arn, ami-id, instance-type, subnet-id, "
                 "security-group-id");
      end_process(1, "the source is gone and launch options are missing");
    }
    check_existing_target(ctx);
    return {instance_id, std::nullopt};
  }

  const cloud::instance* found = only_instance(*response);
  if (!found)
    throw std::runtime_error(fmt::format(
        "DescribeInstances for {} returned a reservation without instances", instance_id));
  if (!found->BlockDeviceMappings)
    throw std::runtime_error(fmt::format("Instance {} has no BlockDeviceMappings", instance_id));

  check_in_place_source(ctx, *found);
  source_instance source{*found, {}, {}};
  IO_DEBUG(io, "Availability Zone : {}", source.zone());
  IO_DEBUG(io, "Current instance volumes are:");
  for (const auto& mapping : *found->BlockDeviceMappings) {
    if (!mapping.Ebs)
      throw std::runtime_error(fmt::format("Block device mapping {} of instance {} has no Ebs part",
                                           mapping.DeviceName.value_or("None"), instance_id));
    current_volume volume{mapping.Ebs->VolumeId, mapping.DeviceName,
                          mapping.Ebs->DeleteOnTermination,
                          mapping.DeviceName == found->RootDeviceName};
    IO_DEBUG(io, "Current volume: {}", render(volume));
    // One on its way off is not there to take off again.
    const std::string status = mapping.Ebs->Status.value_or("attached");
    if (volume.volume_id && status != "detaching" && status != "detached")
      source.attached.push_back(*volume.volume_id);
    source.volumes.push_back(std::move(volume));
  }
  as_the_run_found_it(ctx, source);
  check_existing_target(ctx);
  return {instance_id, std::move(source)};
}

}  // namespace restore
