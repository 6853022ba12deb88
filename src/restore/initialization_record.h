// What the report keeps of how the new volumes were being initialized
// after the swap (see restore/initialization.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace restore {

// Each new volume's initialization as the report keeps it.
struct volume_initialization {
  std::string volume_id;
  std::string snapshot_id;
  std::optional<std::string> type;       // EC2's: default, provisioned-rate, volume-copy
  std::optional<int> rate;               // MiB/s asked for with --initialization-rate
  std::optional<std::int64_t> progress;  // percent, as last read
  // What the plan expected from the size and the rate, and EC2's estimate
  // of the time left when last read (provisioned rates only).
  std::optional<long> estimated_seconds;
  std::optional<std::int64_t> seconds_left;
  // --wait-initialized: from the end of the swap until EC2 said complete.
  std::optional<long> took_seconds;
};

struct initialization_record {
  std::vector<volume_initialization> volumes;
  // Why DescribeVolumeStatus could not be read; empty when it could.
  std::string unreadable;
};

}  // namespace restore
