// Restore points: the snapshots of an instance grouped by the UTC hour in
// which each started, newest first. Pure functions over a parsed listing,
// so the grouping and the menu texts can be checked on their own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ec2_api.h"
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

// Groups the listing, newest hour first. A snapshot without StartTime or
// VolumeId cannot be placed: std::runtime_error. O(n log n) in the listing.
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

// The points and their menu made while the listing is read, as its
// observer (cloud::ec2_api::describe_snapshots_observed): a listing in time
// order, either way, is a run of hours one after the other, and each hour's
// point, key and label are made as soon as the next hour begins, so that
// after the last snapshot there is little left to do. A listing out of
// order, one the observer did not see whole, or anything else unusual is
// grouped from the listing itself afterwards. The results are exactly
// those of group_restore_points and restore_point_menu.
class restore_point_builder final : public cloud::snapshot_listing_observer {
 public:
  restore_point_builder();
  ~restore_point_builder() override;
  restore_point_builder(const restore_point_builder&) = delete;
  restore_point_builder& operator=(const restore_point_builder&) = delete;

  void appended(std::size_t first, std::span<const cloud::snapshot> records) noexcept override;

  // group_restore_points(listing), once the listing has been read.
  std::vector<restore_point> points(const std::vector<cloud::snapshot>& listing);
  // restore_point_menu(points, listing) for the points points() returned.
  std::vector<ui::choice> menu(const std::vector<restore_point>& points,
                               const std::vector<cloud::snapshot>& listing);
  // Whether the last points() were those made while the listing arrived,
  // not grouped from it afterwards: the results are the same either way,
  // only the time after the last byte tells them apart.
  bool made_while_listed() const { return made_while_listed_; }

 private:
  struct state;
  std::unique_ptr<state> state_;
  bool made_while_listed_ = false;
};

}  // namespace restore
