// One new volume per planned entry, from its snapshot, in the target's zone,
// with the snapshot's tags carried over and the restore marker.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "restore/phases.h"
#include "restore/render.h"
#include "restore/restore_tags.h"

namespace restore {

namespace {

cloud::create_volume_request volume_request(const std::string& zone, const planned_volume& v,
                                            const cloud::describe_snapshots_response& snapshots) {
  const std::string& snapshot_id = v.snapshot.snapshot_id;
  cloud::create_volume_request req;
  req.AvailabilityZone = zone;
  req.SnapshotId = snapshot_id;
  req.VolumeType = v.volume_type;
  req.Size = v.snapshot.size;
  req.TagSpecifications = {
      cloud::tag_specification{"volume", volume_tags_from_snapshot(snapshots, snapshot_id)}};
  if (v.volume_type && takes_performance_settings(*v.volume_type)) {
    req.Iops = v.iops;
    if (v.throughput && *v.throughput != 0) req.Throughput = v.throughput;
  }
  return req;
}

// The request as the INFO line shows it: the members sent, in order.
render_record rendered(const cloud::create_volume_request& req) {
  render_list specs;
  for (const auto& spec : req.TagSpecifications) {
    render_list tags;
    for (const auto& t : spec.Tags)
      tags.emplace_back(render_record{{"Key", t.Key}, {"Value", t.Value}});
    specs.emplace_back(
        render_record{{"ResourceType", spec.ResourceType}, {"Tags", std::move(tags)}});
  }
  render_record record{{"AvailabilityZone", req.AvailabilityZone},
                       {"SnapshotId", req.SnapshotId},
                       {"VolumeType", req.VolumeType},
                       {"Size", req.Size},
                       {"TagSpecifications", std::move(specs)}};
  if (req.Iops) record.add("Iops", *req.Iops);
  if (req.Throughput) record.add("Throughput", *req.Throughput);
  return record;
}

}  // namespace

bool takes_performance_settings(std::string_view vol_type) {
  // EC2 rejects Iops and Throughput for the other types.
  constexpr std::array<std::string_view, 3> provisioned_types = {"gp3", "io1", "io2"};
  return std::find(provisioned_types.begin(), provisioned_types.end(), base::to_lower(vol_type)) !=
         provisioned_types.end();
}

created create_volumes(const attempt_context& ctx, const ready_point& ready,
                       const volume_plan& plan, const target& to) {
  auto& io = ctx.io;
  IO_INFO(io, "Creating new volumes from the chosen snapshots");
  created made;
  for (const auto& v : plan.volumes) {
    const auto req = volume_request(to.zone, v, ready.listing);
    const auto reply = ui::under_status(
        io, fmt::format("Creating volume from snapshot {}", v.snapshot.snapshot_id),
        [&] { return ctx.ec2.create_volume(req); });
    IO_INFO(io, "Created new volume (VolumeId: {}) from SnapshotId: {} with args : {}",
            reply.VolumeId, v.snapshot.snapshot_id, render(rendered(req)));
    made.volumes.push_back({v, reply.VolumeId});
  }
  return made;
}

}  // namespace restore
