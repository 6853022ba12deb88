// Planning: the settings and device name of every volume to create. A
// volume that replaces a current one copies its settings and keeps its
// device; the others get defaults, and without a current volume to go by
// the operator says which one boots and from which device.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "restore/phases.h"

namespace restore {

namespace {

// Used when a volume has no current counterpart, or when EC2's listing did not include that
// counterpart.
constexpr const char* default_vol_type = "gp3";
constexpr std::int64_t default_iops = 3000;
constexpr std::int64_t default_throughput = 125;

struct volume_settings {
  std::optional<std::string> volume_type;
  std::optional<std::int64_t> iops;
  std::optional<std::int64_t> throughput;
};

// /dev/sda to /dev/sde are where images put their root and instance-store
// devices; data volumes go from f on.
std::deque<char> letter_pool() {
  // Holds 21 letters, f to z, handed out from the front.
  std::deque<char> pool;
  for (char c = 'f'; c <= 'z'; ++c) pool.push_back(c);
  return pool;
}

std::string size_text(const std::optional<std::int64_t>& size) {
  return size ? std::to_string(*size) : std::string("None");
}

root_answer get_root_volume_data(const attempt_context& ctx, const chosen_point& point) {
  std::vector<ui::choice> volumes;
  for (const auto& snap : point.snapshots)
    volumes.push_back({snap.volume_id, fmt::format("Orignal volume id: {} | Size: {} GiB",
                                                   snap.volume_id, size_text(snap.size))});
  return choose_root(ctx.io, point.snapshots, given_answers(ctx.args), volumes,
                     {{"/dev/xvda", "/dev/xvda"}, {"/dev/sda1", "/dev/sda1"}});
}

// Without a device the volume cannot be attached: the operator is told why
// and the attempt ends before anything has changed.
[[noreturn]] void cannot_place(const attempt_context& ctx, const std::string& why) {
  IO_INFO(ctx.io, "There are no matching snapshots for current instance volumes...");
  IO_DEBUG(ctx.io, "Exception: {}", why);
  end_process(1, why);
}

// The IDs of the current volumes the chosen snapshots replace; none when
// they replace nothing, and the root questions come up.
std::vector<std::string> replaced_ids(const discovered& source, const chosen_point& point) {
  std::vector<std::string> ids;
  for (const auto& snap : point.snapshots) {
    if (!snap.current) continue;
    const auto& id = source.source->volumes[*snap.current].volume_id;
    if (id && !id->empty()) ids.push_back(*id);
  }
  return ids;
}

std::map<std::string, volume_settings> described_settings(const attempt_context& ctx,
                                                          const std::vector<std::string>& ids) {
  IO_INFO(ctx.io, "Getting data on volumes");
  std::map<std::string, volume_settings> settings;
  const auto described = ctx.ec2.describe_volumes({ids});
  if (described.Volumes)
    for (const auto& vol : *described.Volumes)
      settings[vol.VolumeId] = {vol.VolumeType, vol.Iops, vol.Throughput};
  return settings;
}

// The device of a volume that replaces no current one: the root's, or the
// next free letter.
std::string device_for(const attempt_context& ctx, const chosen_snapshot& snap,
                       const std::optional<root_answer>& root, std::deque<char>& pool) {
  if (!root)
    cannot_place(ctx, fmt::format("Volume {} matches no current volume and has no device name",
                                  snap.volume_id));
  if (snap.volume_id == root->volume_id) return root->device_name;
  if (pool.empty())
    cannot_place(ctx, fmt::format("No device letter left for volume {}: /dev/sdf to /dev/sdz are "
                                  "taken",
                                  snap.volume_id));
  const char letter = pool.front();
  pool.pop_front();
  return fmt::format("/dev/sd{}", letter);
}

void warn_unused_root_answers(const attempt_context& ctx) {
  if (ctx.args.root_snapshot)
    IO_WARNING(ctx.io,
               "--root-snapshot is not needed: every volume matches a current one; ignored");
  if (ctx.args.root_device)
    IO_WARNING(ctx.io, "--root-device is not needed: every volume matches a current one; ignored");
}

}  // namespace

volume_plan plan_volumes(const attempt_context& ctx, const discovered& source,
                         const ready_point& ready) {
  IO_INFO(ctx.io, "Preparing relevant snapshot data in order to create volumes from it");
  return ui::under_status(ctx.io, "", [&] {
    const chosen_point& point = ready.point;
    const auto ids = replaced_ids(source, point);
    std::map<std::string, volume_settings> settings;
    std::optional<root_answer> root;
    if (!ids.empty())
      settings = described_settings(ctx, ids);
    else
      root = get_root_volume_data(ctx, point);

    volume_plan plan;
    plan.root_asked = root.has_value();
    auto pool = letter_pool();
    for (const auto& snap : point.snapshots) {
      planned_volume v{snap, default_vol_type, default_iops, default_throughput, {}};
      const current_volume* current =
          snap.current ? &source.source->volumes[*snap.current] : nullptr;
      const auto described =
          current && current->volume_id ? settings.find(*current->volume_id) : settings.end();
      if (described != settings.end()) {
        // What EC2 leaves out stays out; the defaults are for new volumes
        // that replace nothing.
        v.volume_type = described->second.volume_type;
        v.iops = described->second.iops;
        v.throughput = described->second.throughput;
      }
      v.device_name = current && current->device_name ? *current->device_name
                                                      : device_for(ctx, snap, root, pool);
      plan.volumes.push_back(std::move(v));
    }
    if (!plan.root_asked) warn_unused_root_answers(ctx);
    return plan;
  });
}

}  // namespace restore
