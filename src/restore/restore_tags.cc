/*
 * Builds the tag lists for a launched instance and for volumes made from snapshots, filtering out
 * keys that must not carry over and adding the restore marker. Launches with and without a source
 * instance have separate functions; both put the marker last.
 */
#include "restore/restore_tags.h"

#include <algorithm>
#include <array>

namespace restore {

namespace {

constexpr std::array<std::string_view, 3> excluded_volume_tag_keys = {"instance-id", "timestamp",
                                                                      "dlm:managed"};

bool contains(const std::vector<cloud::tag>& tags, const cloud::tag& t) {
  return std::find(tags.begin(), tags.end(), t) != tags.end();
}

}  // namespace

cloud::tag restore_marker() { return {std::string(restore_marker_key), "True"}; }

// EC2 reserves this prefix and refuses requests that set such a tag, so one copied key would fail
// the launch.
bool is_reserved_tag_key(std::string_view key) { return key.starts_with("aws:"); }

std::vector<cloud::tag> clone_instance_tags(const std::vector<cloud::tag>& source_tags) {
  std::vector<cloud::tag> tags;
  tags.reserve(source_tags.size() + 1);
  for (const auto& t : source_tags) {
    // A source that already carries the marker loses it here, so that the one appended below does
    // not repeat its key.
    if (is_reserved_tag_key(t.Key) || t.Key == restore_marker_key) continue;
    tags.push_back(t);
  }
  tags.push_back(restore_marker());
  return tags;
}

std::vector<cloud::tag> sourceless_instance_tags(const std::string& source_instance_id) {
  return {{"Name", "restore_of_instance_" + source_instance_id}, restore_marker()};
}

// An ID absent from the listing gives an empty list, without the marker; a snapshot found without
// tags gives the marker alone.
std::vector<cloud::tag> volume_tags_from_snapshot(
    const cloud::describe_snapshots_response& snapshots_data, const std::string& snapshot_id) {
  std::vector<cloud::tag> tags;
  if (!snapshots_data.Snapshots) return tags;
  bool marker_seen = false;
  for (const auto& snap : *snapshots_data.Snapshots) {
    if (snap.SnapshotId != snapshot_id) continue;
    if (snap.Tags) {
      for (const auto& t : *snap.Tags) {
        // Matched by key alone, so a marker with another value is kept and no second one is added.
        if (t.Key == restore_marker_key) marker_seen = true;
        const bool excluded =
            std::find(excluded_volume_tag_keys.begin(), excluded_volume_tag_keys.end(), t.Key) !=
            excluded_volume_tag_keys.end();
        if (is_reserved_tag_key(t.Key) || excluded || contains(tags, t)) continue;
        tags.push_back(t);
      }
    }
    // A listing that repeats the snapshot must not make the marker appear twice.
    if (!marker_seen && !contains(tags, restore_marker())) tags.push_back(restore_marker());
  }
  return tags;
}

}  // namespace restore
