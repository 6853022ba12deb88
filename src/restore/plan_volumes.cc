// Planning: the settings and device name of every volume to create. A
// volume that replaces a current one copies its settings and keeps its
// device; the others get defaults, and without a current volume to go by
// the operator says which one boots and from which device.
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "restore/phases.h"
#include "base/log.h"
#include "restore/runbook.h"
#include "ui/glyphs.h"
#include "ui/prompts.h"

namespace restore {

namespace {

// Used when a volume has no current counterpart, or when EC2's listing did not include that
// counterpart.
constexpr const char* default_vol_type = "gp3";
constexpr std::int64_t default_iops = 3000;
constexpr std::int64_t default_throughput = 125;

struct volume_settings {
  std::optional<std::string> vol_type;
  std::optional<std::int64_t> Iops;
  std::optional<std::int64_t> Throughput;
};

struct root_choice {
  std::string volume_id;
  std::string device_name;
};

// /dev/sda to /dev/sde are where images put their root and instance-store
// devices; data volumes go from f on.
std::deque<char> letter_pool() {
  // Holds 21 letters, f to z, handed out from the front.
  std::deque<char> pool;
  for (char c = 'f'; c <= 'z'; ++c) pool.push_back(c);
  return pool;
}

template <typename T>
std::string or_none(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("None");
}

// Reads plan.to_create without a test, so add_volumes_data must have filled it in first. Both the
// volume and its device may come from the answers instead of the operator.
root_choice get_root_volume_data(const volumes_data& plan, const prompt_answers& answers) {
  std::vector<ui::choice> volumes;
  for (const auto& entry : *plan.to_create)
    volumes.push_back({entry->original_volume_id.value_or(""),
                       fmt::format("Orignal volume id: {} | Size: {} GiB",
                                   or_none(entry->original_volume_id), or_none(entry->size))});
  const root_answer answer =
      choose_root(plan, answers, volumes, {{"/dev/xvda", "/dev/xvda"}, {"/dev/sda1", "/dev/sda1"}});
  return {answer.volume_id, answer.device_name};
}

// For error texts: the current volume's ID if there is one, else the ID of the volume the snapshot
// was taken from.
std::string entry_name(const volume_entry& entry) {
  return or_none(entry.current_volume_id ? entry.current_volume_id : entry.original_volume_id);
}

// Settles type and performance first, then the device. A name already planned stays. Otherwise the
// root volume gets the chosen root device and the rest draw letters in list order: with root vol-a
// on /dev/xvda, entries vol-a, vol-b and vol-c become /dev/xvda, /dev/sdf and /dev/sdg.
void settle(volume_entry& entry, const std::map<std::string, volume_settings>& settings,
            const std::optional<root_choice>& root, std::deque<char>& pool) {
  const auto described =
      entry.current_volume_id ? settings.find(*entry.current_volume_id) : settings.end();
  if (described != settings.end()) {
    entry.vol_type = described->second.vol_type;
    entry.Iops = described->second.Iops;
    entry.Throughput = described->second.Throughput;
  } else {
    entry.vol_type = default_vol_type;
    entry.Iops = default_iops;
    entry.Throughput = default_throughput;
  }
  if (entry.device_name) return;
  // There is no root choice once any entry has a current volume, so an entry without a device name
  // cannot be placed and the attempt ends.
  if (!root)
    throw std::runtime_error(fmt::format(
        "Volume {} matches no current volume and has no device name", entry_name(entry)));
  if (entry.original_volume_id == root->volume_id) {
    entry.device_name = root->device_name;
    return;
  }
  if (pool.empty())
    throw std::runtime_error(fmt::format(
        "No device letter left for volume {}: /dev/sdf to /dev/sdz are taken", entry_name(entry)));
  entry.device_name = fmt::format("/dev/sd{}", pool.front());
  pool.pop_front();
}

}  // namespace

bool add_volumes_data(cloud::ec2_api& ec2, volumes_data& plan, const prompt_answers& answers) {
  if (!plan.to_create) plan.to_create.emplace();
  auto pool = letter_pool();

  std::vector<std::string> current_ids;
  // A single usable ID is enough to skip the root questions for the whole plan.
  for (const auto& entry : *plan.to_create)
    if (entry->current_volume_id && !entry->current_volume_id->empty())
      current_ids.push_back(*entry->current_volume_id);

  std::map<std::string, volume_settings> settings;
  std::optional<root_choice> root;
  if (!current_ids.empty()) {
    LOG_INFO("Getting data on volumes");
    // Settings are copied as EC2 reports them, absent values included, so a type without
    // throughput keeps none.
    const auto described = ec2.describe_volumes({current_ids});
    if (described.Volumes)
      for (const auto& vol : *described.Volumes)
        for (const auto& entry : *plan.to_create)
          if (entry->current_volume_id == vol.VolumeId)
            settings[vol.VolumeId] = {vol.VolumeType, vol.Iops, vol.Throughput};
  } else {
    // Asked outside the try below, so an interrupted prompt reaches the caller as itself and is
    // not turned into exit status 1.
    root = get_root_volume_data(plan, answers);
  }

  // settle changes entries one by one, so a failure can leave the earlier ones already settled.
  // end_process throws from inside the handler, and its orderly_stop therefore leaves this
  // function with the failure's text as reason.
  try {
    for (const auto& entry : *plan.to_create) settle(*entry, settings, root, pool);
  } catch (const std::exception& failure) {
    LOG_INFO("There are no matching snapshots for current instance volumes...");
    LOG_DEBUG("Exception: {}", failure.what());
    end_process(1, failure.what());
  }
  return root.has_value();
}

}  // namespace restore
