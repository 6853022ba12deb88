// The restore into another region (--target-region): the chosen snapshots
// are copied there before anything else changes, and the later steps run in
// that region from the copies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "restore/attempt.h"

namespace restore {

// The tags every copy carries besides those of its source: where it came
// from ("REGION:snap-…") and which run made it.
inline constexpr std::string_view copy_source_tag_key = "OstrelCopyOf";
inline constexpr std::string_view run_tag_key = "OstrelRunId";

// This process's run identifier, the same for every attempt.
const std::string& run_identifier();

struct snapshot_copy {
  std::string source_snapshot_id;
  std::string copy_id;
  bool earlier = false;  // found by the run's tag, not made in this attempt
};

struct copied {
  std::vector<snapshot_copy> copies;  // in the order of the chosen snapshots
};

// One line per copy for the plan: source snapshot and region, target
// region, key.
std::vector<std::string> copy_plan_lines(const cli_args& args, const ready_point& ready);

// Copies every snapshot of `ready` from args.region into
// args.target_region (ctx is the target region's) and waits until each
// copy is completed; a copy in error ends the attempt with EC2's reason.
copied copy_snapshots(const attempt_context& ctx, const ready_point& ready);

// The ready point and plan with each source snapshot replaced by its copy.
void use_copies(const copied& made, ready_point& ready, volume_plan& plan);

}  // namespace restore
