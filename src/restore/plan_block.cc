/*
 * Turns the planned restore into the text the operator reads before anything changes.
 * render_plan_block writes the target, the new volumes and the volumes to detach, in that order,
 * with launch_text and volume_text forming the longer parts. It makes no service calls and works
 * only from the results handed in. Old and new volumes are linked by position: a chosen snapshot's
 * `current` is an index into the source's volume list.
 */
#include "restore/plan_block.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/safe_text.h"

namespace restore {

namespace {

// The block is one record of the program's own lines: the values in it come
// from outside and are escaped one by one, so its line breaks stay.
std::string safe(const std::optional<std::string>& text) {
  return text ? base::safe_text(*text) : std::string("None");
}

// An absent ImageId, InstanceType or KeyName is shown as None, while an absent subnet or profile
// is left out. A clone restored from copies can have no key pair, and None makes that visible.
std::string launch_text(const cloud::run_instances_request& r) {
  std::vector<std::string> parts;
  parts.push_back("ImageId " + safe(r.ImageId));
  parts.push_back("InstanceType " + safe(r.InstanceType));
  parts.push_back("KeyName " + safe(r.KeyName));
  if (r.SubnetId) parts.push_back("SubnetId " + safe(r.SubnetId));
  std::vector<std::string> groups;
  for (const auto& g : r.SecurityGroupIds) groups.push_back(base::safe_text(g));
  parts.push_back(fmt::format("SecurityGroupIds {}", fmt::join(groups, ",")));
  if (r.IamInstanceProfile)
    parts.push_back("IamInstanceProfile " + safe(r.IamInstanceProfile->Arn));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string volume_text(const planned_volume& v, const std::optional<std::string>& zone) {
  std::string performance = "IOPS -, throughput -";
  // Types without performance settings keep the dashes, even if the plan holds numbers for them.
  // Otherwise 3000 and 125 give "IOPS 3000, throughput 125 MiB/s", and a throughput of 0 counts as
  // not set.
  if (v.volume_type && takes_performance_settings(*v.volume_type)) {
    performance =
        fmt::format("IOPS {}, throughput {}", v.iops ? std::to_string(*v.iops) : std::string("-"),
                    v.throughput && *v.throughput != 0 ? std::to_string(*v.throughput) + " MiB/s"
                                                       : std::string("-"));
  }
  return fmt::format("from {}: {}, {} GiB, {}, zone {}, device {}",
                     base::safe_text(v.snapshot.snapshot_id), safe(v.volume_type),
                     v.snapshot.size ? std::to_string(*v.snapshot.size) : std::string("?"),
                     performance, zone ? base::safe_text(*zone) : "of the new instance",
                     base::safe_text(v.device_name));
}

// `current` is optional, and an empty one equals no index, so a volume that replaces nothing never
// matches.
bool has_snapshot(const volume_plan& plan, std::size_t current) {
  return std::any_of(plan.volumes.begin(), plan.volumes.end(),
                     [&](const planned_volume& v) { return v.snapshot.current == current; });
}

}  // namespace

// Keeps the source's volume order. The result is empty when the source is gone, as there is then
// nothing to compare with.
std::vector<current_volume> volumes_without_snapshot(const discovered& source,
                                                     const chosen_point& point) {
  std::vector<current_volume> out;
  if (!source.source) return out;
  const auto& volumes = source.source->volumes;
  for (std::size_t i = 0; i < volumes.size(); ++i)
    if (std::none_of(point.snapshots.begin(), point.snapshots.end(),
                     [&](const chosen_snapshot& s) { return s.current == i; }))
      out.push_back(volumes[i]);
  return out;
}

std::string render_plan_block(restore_mode mode, const discovered& source, const volume_plan& plan,
                              const std::optional<cloud::run_instances_request>& launch,
                              const target* to, const fast_restore_lookup* loading,
                              const std::optional<int>& rate) {
  std::string out = "Restore plan:\n";
  // Escaped once here, so the lines below insert it as it is.
  const std::string id = to ? base::safe_text(to->instance_id) : std::string("?");
  switch (mode) {
    case restore_mode::new_clone:
      out += "  Target: a new instance, launched with " +
             (launch ? launch_text(*launch) : std::string("?")) + "\n";
      break;
    case restore_mode::existing_target:
      out += fmt::format("  Target: the existing instance {}, which will be stopped\n", id);
      break;
    case restore_mode::in_place:
      out += fmt::format("  IN PLACE: the source instance {} will be stopped\n", id);
      break;
  }
  std::optional<std::string> zone;
  // For a clone the zone stays empty, and volume_text then writes "of the new instance".
  if (mode != restore_mode::new_clone && to) zone = to->zone;
  out += "  New volumes:\n";
  for (const auto& v : plan.volumes) {
    out += "    - " + volume_text(v, zone) + "\n";
    // initialization_line returns raw values, so the line is escaped here, before the line break
    // is added.
    if (loading) out += "      " + base::safe_text(initialization_line(v, *loading, rate)) + "\n";
  }
  // From here on each item starts with its line break instead of ending with one, which keeps the
  // block free of a trailing break.
  out += "  Volumes to detach:";
  switch (mode) {
    case restore_mode::new_clone:
      out += "\n    - the new instance's own volumes, from its image";
      break;
    case restore_mode::existing_target:
      if (!to || to->volume_ids.empty()) out += " none";
      // attached_volume_ids records a mapping without a volume ID as an empty string; such entries
      // are skipped.
      if (to)
        for (const auto& v : to->volume_ids)
          if (!v.empty()) out += fmt::format("\n    - {} from {}", base::safe_text(v), id);
      break;
    case restore_mode::in_place: {
      const auto* volumes = source.source ? &source.source->volumes : nullptr;
      if (!volumes || volumes->empty()) out += " none";
      if (volumes)
        for (std::size_t i = 0; i < volumes->size(); ++i) {
          // The index matters: with volumes 0 and 1 and a plan that replaces only 0, volume 1 gets
          // the note below.
          const auto& v = (*volumes)[i];
          out += fmt::format("\n    - {} ({}) from {}", safe(v.volume_id), safe(v.device_name), id);
          if (!has_snapshot(plan, i))
            out += ": no snapshot in this restore point, it will be left unattached";
        }
      break;
    }
  }
  return out;
}

}  // namespace restore
