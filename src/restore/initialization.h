// How a new volume reaches its full speed. A volume made from a snapshot
// loads its blocks from S3 on first read unless fast snapshot restore is
// enabled for that snapshot in its zone (full speed at once) or it was
// created with a provisioned initialization rate. The plan says which of
// the three each volume will get; after the swap EC2's own account of it
// (DescribeVolumeStatus) is shown, and with --wait-initialized waited for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "restore/attempt.h"
#include "restore/initialization_record.h"

namespace restore {

// What one DescribeFastSnapshotRestores call found for the chosen
// snapshots in one zone.
struct fast_restore_lookup {
  std::optional<std::string> zone;   // absent: the target's zone is not known yet
  std::vector<std::string> enabled;  // snapshots whose state there is `enabled`
  // Why nothing could be found out, as the one line says it; empty when
  // the call answered.
  std::string unavailable;

  bool is_enabled(const std::string& snapshot_id) const;
};

// One call for every snapshot of the plan in `zone`, or none when the zone
// is not known or the plan has no volume. A refusal does not stop the
// restore: the lookup says why, and the caller shows that one line.
fast_restore_lookup look_up_fast_restores(const attempt_context& ctx, const volume_plan& plan,
                                          const std::optional<std::string>& zone);
// Marks the volumes of `plan` whose snapshot `lookup` found enabled.
void mark_fast_restores(volume_plan& plan, const fast_restore_lookup& lookup);

// The plan's line for `v`: "fast snapshot restore enabled in us-east-1a:
// full performance at once", "initialized at 300 MiB/s: full performance
// in about 7 minutes" or "loaded on first read: first reads of this volume
// will be slow until it is initialized". Fast snapshot restore comes first:
// such a volume is created without the rate (see planned_volume). Values
// are not escaped.
std::string initialization_line(const planned_volume& v, const fast_restore_lookup& lookup,
                                const std::optional<int>& rate);

// Seconds a volume of `size_gib` takes at `rate` MiB/s.
long seconds_to_initialize(std::int64_t size_gib, int rate);

// After the swap: one line per new volume with EC2's initialization type,
// progress and time left. With --wait-initialized, then waits (one status
// line of progress) until every one is complete and says so. A failure to
// read the status is one WARNING line and the restore stands, unless the
// wait was asked for: then it fails the run.
initialization_record follow_initialization(const attempt_context& ctx, const created& made);

}  // namespace restore
