// Selection: which snapshots belong to the instance, grouped into hourly
// restore points for the operator to choose from. Nothing changes on the
// service side here.
#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "restore/phases.h"
#include "restore/restore_point.h"

namespace restore {

namespace {

// Only the account's own snapshots. Without an owner EC2 also lists public
// snapshots of every other account, and a description is free text anyone
// can set: "Created by CreateImage(i-...)" on a stranger's public snapshot
// would otherwise be offered, and attached, as a restore point.
cloud::describe_snapshots_response list_snapshots(const attempt_context& ctx,
                                                  const std::string& instance_id,
                                                  cloud::filter filter) {
  cloud::describe_snapshots_request request;
  request.Filters.push_back(std::move(filter));
  request.OwnerIds = {"self"};
  return ui::under_status(ctx.io, fmt::format("Getting snapshots for instance {}", instance_id),
                          [&] { return ctx.ec2.describe_snapshots(request); });
}

bool has_snapshots(const cloud::describe_snapshots_response& response) {
  return response.Snapshots && !response.Snapshots->empty();
}

// The current volume a chosen snapshot was taken of, if the source still
// has it.
std::optional<std::size_t> current_of(const discovered& source, const cloud::snapshot& snap) {
  if (!source.source) return std::nullopt;
  const auto& volumes = source.source->volumes;
  const auto it = std::find_if(volumes.begin(), volumes.end(), [&](const current_volume& v) {
    return v.volume_id == snap.VolumeId;
  });
  if (it == volumes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - volumes.begin());
}

}  // namespace

cloud::describe_snapshots_response list_instance_snapshots(const attempt_context& ctx,
                                                           const discovered& source) {
  const std::string& instance_id = source.instance_id;
  cloud::filter first;
  if (source.source) {
    first.Name = "volume-id";
    for (const auto& volume : source.source->volumes)
      first.Values.push_back(volume.volume_id.value_or(""));
  } else {
    first.Name = "description";
    first.Values.push_back(fmt::format("Created by CreateImage({}) for*", instance_id));
  }

  auto listing = list_snapshots(ctx, instance_id, std::move(first));
  if (!has_snapshots(listing)) {
    listing = list_snapshots(ctx, instance_id, {"tag:instance-id", {instance_id}});
    if (!listing.Snapshots)
      throw std::runtime_error(
          fmt::format("DescribeSnapshots for instance {} returned no Snapshots list", instance_id));
  }
  if (listing.Snapshots->empty()) {
    IO_INFO(ctx.io, "Didn't find any snapshots for Instance ID : {}", instance_id);
    end_process(1, "the instance has no snapshots");
  }
  return listing;
}

chosen_point choose_restore_point(const attempt_context& ctx, const discovered& source) {
  IO_DEBUG(ctx.io,
           "Going to get snapshots data and let the user to choose the relevant snapshot to "
           "restore");
  return choose_restore_point(ctx, source, list_instance_snapshots(ctx, source));
}

chosen_point choose_restore_point(const attempt_context& ctx, const discovered& source,
                                  const cloud::describe_snapshots_response& listing) {
  auto& io = ctx.io;
  const auto& snapshots = *listing.Snapshots;
  const auto points = group_restore_points(snapshots);
  IO_DEBUG(io, "Found {} points in time to restore", points.size());
  require_answers_without_terminal(ctx, source, points, snapshots);

  const std::string key = pick_restore_point(
      io, points, [&] { return restore_point_menu(points, snapshots); }, given_answers(ctx.args));
  const auto point = std::find_if(points.begin(), points.end(),
                                  [&](const restore_point& p) { return p.key == key; });
  if (point == points.end())
    throw std::runtime_error(fmt::format("No restore point {} was offered", key));

  chosen_point chosen{key, {}};
  for (const std::size_t index : point->snapshots) {
    const cloud::snapshot& snap = snapshots[index];
    chosen.snapshots.push_back(
        {snap.SnapshotId, snap.VolumeId, snap.VolumeSize, current_of(source, snap)});
  }

  IO_DEBUG(io, "Going to create volumes from snapshots for volumes:");
  for (const auto& snap : chosen.snapshots) {
    const auto& current_id =
        snap.current ? source.source->volumes[*snap.current].volume_id : std::nullopt;
    IO_DEBUG(io, "VolumeId: {} | SnapshotId: {} | Size: {}",
             current_id && !current_id->empty() ? *current_id : snap.volume_id, snap.snapshot_id,
             snap.size ? std::to_string(*snap.size) : std::string("None"));
  }
  return chosen;
}

}  // namespace restore
