// Restore points: the snapshots of an instance grouped by the UTC hour in
// which each started, newest first. Pure functions over a parsed listing,
// so the grouping and the menu texts can be checked on their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ec2_types.h"
#include "ui/operator_io.h"

namespace restore {

// "YYYY-MM-DD HH:00:00": the UTC hour in which `start` falls. Keys of this
// fixed width sort as text in time order.
std::string restore_point_key(cloud::timestamp start);

struct restore_point {
  std::string key;
  // One snapshot per source volume, as indexes into the listing, in the
  // order in which each volume first occurs in the listing; for a volume
  // with several snapshots in the hour, the one listed last.
  std::vector<std::size_t> snapshots;
};

// Groups the listing, newest hour first, in one pass over it: O(n log h)
// for h hours.
std::vector<restore_point> group_restore_points(const std::vector<cloud::snapshot>& listing);

// "March 5, 2026 | 14:00:00" for the key "2026-03-05 14:00:00": English
// month names whatever the process locale.
std::string restore_point_date(std::string_view key);

// The prompt's menu: value the key, label "{index}) {date} UTC", numbered
// from 1 in the order given.
std::vector<ui::choice> restore_point_menu(const std::vector<restore_point>& points);

// The same, and a point holding snapshots of `listing` that are not yet
// completed says how many: " (N snapshot(s) still being taken)". The values
// stay the keys.
std::vector<ui::choice> restore_point_menu(const std::vector<restore_point>& points,
                                           const std::vector<cloud::snapshot>& listing);

}  // namespace restore
