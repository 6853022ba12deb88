// Which tags a restored resource carries. Pure functions over tag lists, so
// the filtering rules can be checked on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/ec2_types.h"

namespace restore {

// Marks every instance launched and every volume created by a restore.
inline constexpr std::string_view restore_marker_key = "RestoredByOstrel";
cloud::tag restore_marker();

// True for keys EC2 reserves for itself ("aws:..."); it refuses to have them
// set by a request.
bool is_reserved_tag_key(std::string_view key);

// Tags for a clone of the source: the source's own tags in order, less the
// reserved "aws:" ones (EC2 refuses a launch that sets them) and less an old
// marker from an earlier restore (EC2 refuses a key named twice), then the
// marker.
std::vector<cloud::tag> clone_instance_tags(const std::vector<cloud::tag>& source_tags);

// Tags for an instance built without a source.
std::vector<cloud::tag> sourceless_instance_tags(const std::string& source_instance_id);

// Tags for a volume created from `snapshot_id`, carried over from the
// snapshot(s) of that ID in the listing: reserved and bookkeeping keys
// ("instance-id", "timestamp", "dlm:managed") are left out, an equal tag is
// kept once, and the marker is added unless the snapshot already has one (it
// then keeps its own value). A snapshot missing from the listing gives no
// tags at all.
std::vector<cloud::tag> volume_tags_from_snapshot(
    const cloud::describe_snapshots_response& snapshots_data, const std::string& snapshot_id);

}  // namespace restore
