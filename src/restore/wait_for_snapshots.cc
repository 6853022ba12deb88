// The readiness wait: a volume can only be created from a completed
// snapshot, and a restore point may have been chosen while its snapshots
// were still being taken.
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "restore/phases.h"
#include "base/text.h"
#include "ui/clock.h"
#include "base/log.h"
#include "ui/spinner.h"

namespace restore {

namespace {

constexpr double poll_seconds = 60;

std::string state_of(const cloud::snapshot& snap) {
  return base::to_lower(snap.State.value_or(""));
}

bool completed(const cloud::snapshot& snap) { return state_of(snap) == "completed"; }
bool failed(const cloud::snapshot& snap) { return state_of(snap) == "error"; }

cloud::describe_snapshots_response _wait_for_snapshots(
    cloud::ec2_api& ec2, const cloud::describe_snapshots_request& request) {
  ui::wait_loop waits;
  for (;;) {
    auto listing = ec2.describe_snapshots(request);
    bool ready = true;
    if (listing.Snapshots) {
      for (const auto& snap : *listing.Snapshots) {
        if (failed(snap)) {
          // EC2 will never complete it; nothing has been changed so far.
          throw std::runtime_error(fmt::format(
              "Snapshot {} for volume {} is in state error and cannot be restored; nothing has "
              "been changed",
              snap.SnapshotId, snap.VolumeId));
        } else if (!completed(snap)) {
          LOG_INFO(
              "Snapsahot ID {} for Volume ID {} isn't ready yet, going to retry in a minute... "
              "(You can stop it and retry later)",
              snap.SnapshotId, snap.VolumeId);
          ready = false;
        }
      }
    }
    if (ready) return listing;
    waits.sleep(poll_seconds);
  }
}

}  // namespace

cloud::describe_snapshots_response wait_for_snaps_to_be_available(cloud::ec2_api& ec2,
                                                                  const volumes_data& plan) {
  cloud::describe_snapshots_request request;
  if (plan.to_create)
    for (const auto& entry : *plan.to_create) {
      if (!entry->snapshot_id)
        throw std::runtime_error(fmt::format(
            "Volume {} has no snapshot to wait for",
            entry->current_volume_id.value_or(entry->original_volume_id.value_or("None"))));
      request.SnapshotIds.push_back(*entry->snapshot_id);
    }
  // An empty ID list would ask EC2 for every snapshot visible to the account,
  // public ones included; with nothing chosen there is nothing to wait for.
  if (request.SnapshotIds.empty()) return {std::vector<cloud::snapshot>{}};
  return ui::run_task_with_spinner("Waiting for snapshots to be ready",
                                   [&] { return _wait_for_snapshots(ec2, request); });
}

}  // namespace restore
