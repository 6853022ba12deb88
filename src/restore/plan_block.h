// The plan, shown once after planning and before the first change (and by
// the dry run): where the volumes go and how that target is reached, each
// new volume, and each volume that will be detached.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/ec2_types.h"
#include "restore/restore_plan.h"

namespace restore {

struct plan_target {
  enum class kind { clone, existing, in_place } how = kind::in_place;
  std::string instance_id;                             // existing or in place
  std::optional<cloud::run_instances_request> launch;  // clone
  std::vector<std::string> volume_ids;                 // existing: its current volumes
};

// The block as one record of several lines, no trailing line break.
std::string render_plan_block(const plan_target& target, const volumes_data& plan);

// The current volumes of the source for which the restore point holds no
// snapshot: an in-place restore detaches them and leaves them unattached.
std::vector<volume_ref> volumes_without_snapshot(const volumes_data& plan);

}  // namespace restore
