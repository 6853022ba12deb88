// One new volume per planned entry, from its snapshot, in the target's zone,
// with the snapshot's tags carried over and the restore marker.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

#include "restore/phases.h"
#include "base/text.h"
#include "restore/render.h"
#include "restore/restore_tags.h"
#include "base/log.h"
#include "ui/spinner.h"

namespace restore {

// Compares in lower case, so "GP3" counts as gp3. For "gp2" the answer is false, and
// volume_request() leaves both settings out.
bool takes_performance_settings(std::string_view vol_type) {
  // EC2 rejects Iops and Throughput for the other types.
  constexpr std::array<std::string_view, 3> provisioned_types = {"gp3", "io1", "io2"};
  return std::find(provisioned_types.begin(), provisioned_types.end(), base::to_lower(vol_type)) !=
         provisioned_types.end();
}

// A volume can be attached only to an instance in its own zone, so a plan without one stops here
// before anything is requested. The returned reference points into `plan`.
const std::string& planned_zone(const volumes_data& plan) {
  if (!plan.az) throw incomplete_plan("The restore plan has no az for the new volumes");
  return *plan.az;
}

namespace {

// Builds the request without calling EC2. The snapshot ID serves twice: as the volume's source and
// to pick the tags to carry over from `snapshots`.
cloud::create_volume_request volume_request(const volumes_data& plan, const volume_entry& entry,
                                            const cloud::describe_snapshots_response& snapshots) {
  const auto& snapshot_id = planned(entry.snapshot_id, "snapshot_id");
  cloud::create_volume_request req;
  req.AvailabilityZone = planned_zone(plan);
  req.SnapshotId = snapshot_id;
  req.VolumeType = planned(entry.vol_type, "vol_type");
  req.Size = planned(entry.size, "size");
  req.TagSpecifications = {
      cloud::tag_specification{"volume", volume_tags_from_snapshot(snapshots, snapshot_id)}};
  // VolumeType was set just above, so it can be dereferenced here.
  if (takes_performance_settings(*req.VolumeType)) {
    req.Iops = entry.Iops;
    // A planned throughput of 0 is treated like an absent one and not sent.
    if (entry.Throughput && *entry.Throughput != 0) req.Throughput = entry.Throughput;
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
  // Added only when set, so that the log line shows no setting that the request didn't carry.
  if (req.Iops) record.add("Iops", *req.Iops);
  if (req.Throughput) record.add("Throughput", *req.Throughput);
  return record;
}

}  // namespace

void create_volumes_from_snapshots(cloud::ec2_api& ec2, volumes_data& plan,
                                   const cloud::describe_snapshots_response& snapshots_data) {
  // An unset list and an empty one both mean there is nothing to create.
  if (!plan.to_create) return;
  for (const auto& entry : *plan.to_create) {
    const auto req = volume_request(plan, *entry, snapshots_data);
    const auto created =
        ui::run_task_with_spinner(fmt::format("Creating volume from snapshot {}", *req.SnapshotId),
                                  [&] { return ec2.create_volume(req); });
    // Stored through the pointer, so the plan itself carries the new ID onward. If a later
    // creation throws, the entries already handled keep their IDs and the remaining ones are not
    // attempted.
    entry->new_vol_id = created.VolumeId;
    LOG_INFO("Created new volume (VolumeId: {}) from SnapshotId: {} with args : {}",
             *entry->new_vol_id, *req.SnapshotId, render(rendered(req)));
  }
}

}  // namespace restore
