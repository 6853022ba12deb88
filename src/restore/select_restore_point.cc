// Selection: which snapshots belong to the instance, grouped into hourly
// restore points for the operator to choose from. Nothing changes on the
// service side here.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "restore/phases.h"
#include "restore/restore_point.h"
#include "base/log.h"
#include "restore/runbook.h"
#include "ui/prompts.h"
#include "ui/spinner.h"

namespace restore {

namespace {

// Only the account's own snapshots. Without an owner EC2 also lists public
// snapshots of every other account, and a description is free text anyone
// can set: "Created by CreateImage(i-...)" on a stranger's public snapshot
// would otherwise be offered, and attached, as a restore point.
cloud::describe_snapshots_response list_snapshots(cloud::ec2_api& ec2,
                                                  const std::string& instance_id,
                                                  cloud::filter filter) {
  cloud::describe_snapshots_request request;
  request.Filters.push_back(std::move(filter));
  request.OwnerIds = {"self"};
  return ui::run_task_with_spinner(
      fmt::format("Getting snapshots for instance {}", instance_id),
      [&] { return ec2.describe_snapshots(request); });
}

bool has_snapshots(const cloud::describe_snapshots_response& response) {
  return response.Snapshots && !response.Snapshots->empty();
}

template <typename T>
std::string or_none(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("None");
}

// The plan entry a chosen snapshot fills: the current volume it was taken
// of, or a new entry when that volume is not attached to the source now.
volume_ref entry_for(volumes_data& plan, const cloud::snapshot& snap) {
  volume_ref matched;
  if (plan.current_volumes) {
    const auto it =
        std::find_if(plan.current_volumes->begin(), plan.current_volumes->end(),
                     [&](const volume_ref& e) { return e->current_volume_id == snap.VolumeId; });
    if (it != plan.current_volumes->end()) matched = *it;
  }
  if (matched) {
    matched->snapshot_id = snap.SnapshotId;
    matched->size = snap.VolumeSize;
    return matched;
  }
  auto entry = std::make_shared<volume_entry>();
  entry->snapshot_id = snap.SnapshotId;
  entry->size = snap.VolumeSize;
  entry->original_volume_id = snap.VolumeId;
  return entry;
}

}  // namespace

cloud::describe_snapshots_response list_instance_snapshots(
    cloud::ec2_api& ec2, const std::string& instance_id, const volumes_data& plan) {
  cloud::filter first;
  if (!plan.empty()) {
    first.Name = "volume-id";
    if (plan.current_volumes)
      for (const auto& entry : *plan.current_volumes)
        first.Values.push_back(entry->current_volume_id.value_or(""));
  } else {
    first.Name = "description";
    first.Values.push_back(fmt::format("Created by CreateImage({}) for*", instance_id));
  }

  auto listing = list_snapshots(ec2, instance_id, std::move(first));
  if (!has_snapshots(listing)) {
    listing = list_snapshots(ec2, instance_id, {"tag:instance-id", {instance_id}});
    if (!listing.Snapshots)
      throw std::runtime_error(
          fmt::format("DescribeSnapshots for instance {} returned no Snapshots list", instance_id));
  }
  if (listing.Snapshots->empty()) {
    LOG_INFO("Didn't find any snapshots for Instance ID : {}", instance_id);
    end_process(1, "the instance has no snapshots");
  }
  return listing;
}

std::string get_snapshots_data(cloud::ec2_api& ec2, const std::string& instance_id,
                               volumes_data& plan, const prompt_answers& answers) {
  const auto listing = list_instance_snapshots(ec2, instance_id, plan);
  const auto& snapshots = *listing.Snapshots;
  const auto points = group_restore_points(snapshots);
  LOG_DEBUG("Found {} points in time to restore", points.size());

  const std::string chosen =
      choose_restore_point(points, [&] { return restore_point_menu(points, snapshots); }, answers);
  const auto point = std::find_if(points.begin(), points.end(),
                                  [&](const restore_point& p) { return p.key == chosen; });
  if (point == points.end())
    throw std::runtime_error(fmt::format("No restore point {} was offered", chosen));

  if (!plan.to_create) plan.to_create.emplace();
  for (const std::size_t index : point->snapshots)
    plan.to_create->push_back(entry_for(plan, snapshots[index]));

  LOG_DEBUG("Going to create volumes from snapshots for volumes:");
  for (const auto& entry : *plan.to_create) {
    const auto& id = entry->current_volume_id && !entry->current_volume_id->empty()
                         ? entry->current_volume_id
                         : entry->original_volume_id;
    LOG_DEBUG("VolumeId: {} | SnapshotId: {} | Size: {}", or_none(id), or_none(entry->snapshot_id),
              or_none(entry->size));
  }
  return chosen;
}

}  // namespace restore
