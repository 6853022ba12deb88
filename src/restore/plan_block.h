// The plan, shown once after planning and before the first change (and by
// the dry run): where the volumes go and how that target is reached, each
// new volume, and each volume that will be detached.
#pragma once

#include <optional>
#include <string>

#include "cloud/ec2_types.h"
#include "restore/attempt.h"
#include "restore/initialization.h"

namespace restore {

// The block as one record of several lines, no trailing line break. A
// clone is shown by the launch that will make it; the other targets by
// the instance `to` (resolved before the block is shown). With `loading`,
// each new volume is followed by a line on how it will be initialized (at
// `rate` MiB/s when given).
std::string render_plan_block(restore_mode mode, const discovered& source, const volume_plan& plan,
                              const std::optional<cloud::run_instances_request>& launch,
                              const target* to, const fast_restore_lookup* loading = nullptr,
                              const std::optional<int>& rate = std::nullopt);

}  // namespace restore
