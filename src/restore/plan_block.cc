/*
 * Turns a plan and its target into the text the operator reads, in three parts: target, new
 * volumes, volumes to detach. The kind of target decides the wording and where the detach list
 * comes from: a fixed line for a clone, the target's own volume IDs for an existing instance, the
 * plan's current volumes in place. The in-place list and volumes_without_snapshot share one
 * membership test, so the warning in the text and the returned list agree. Nothing here calls EC2
 * or alters the plan.
 */
#include "restore/plan_block.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/safe_text.h"

namespace restore {

namespace {

std::string safe(const std::optional<std::string>& text) {
  return text ? ui::safe_text(*text) : std::string("None");
}

// A missing image, type or key shows as "None", while a missing subnet or instance profile is left
// out.
std::string launch_text(const cloud::run_instances_request& r) {
  std::vector<std::string> parts;
  parts.push_back("ImageId " + safe(r.ImageId));
  parts.push_back("InstanceType " + safe(r.InstanceType));
  parts.push_back("KeyName " + safe(r.KeyName));
  if (r.SubnetId) parts.push_back("SubnetId " + safe(r.SubnetId));
  std::vector<std::string> groups;
  for (const auto& g : r.SecurityGroupIds) groups.push_back(ui::safe_text(g));
  parts.push_back(fmt::format("SecurityGroupIds {}", fmt::join(groups, ",")));
  if (r.IamInstanceProfile)
    parts.push_back("IamInstanceProfile " + safe(r.IamInstanceProfile->Arn));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Performance figures appear only for types that take them, whatever the entry holds. With 3000
// and 125 set, such a type reads "IOPS 3000, throughput 125 MiB/s"; a throughput of 0 reads "-",
// like an absent one.
std::string volume_text(const volume_entry& e, const std::optional<std::string>& zone) {
  std::string performance = "IOPS -, throughput -";
  if (e.vol_type && takes_performance_settings(*e.vol_type)) {
    performance =
        fmt::format("IOPS {}, throughput {}", e.Iops ? std::to_string(*e.Iops) : std::string("-"),
                    e.Throughput && *e.Throughput != 0 ? std::to_string(*e.Throughput) + " MiB/s"
                                                       : std::string("-"));
  }
  return fmt::format("from {}: {}, {} GiB, {}, zone {}, device {}", safe(e.snapshot_id),
                     safe(e.vol_type), e.size ? std::to_string(*e.size) : std::string("?"),
                     performance, zone ? ui::safe_text(*zone) : "of the new instance",
                     safe(e.device_name));
}

bool in_restore_point(const volumes_data& plan, const volume_ref& entry) {
  return plan.to_create &&
         std::find(plan.to_create->begin(), plan.to_create->end(), entry) != plan.to_create->end();
}

}  // namespace

// Keeps the order of the current volumes. Without a to_create list every current volume counts as
// lacking a snapshot; without current volumes the result is empty.
std::vector<volume_ref> volumes_without_snapshot(const volumes_data& plan) {
  std::vector<volume_ref> out;
  if (!plan.current_volumes) return out;
  for (const auto& entry : *plan.current_volumes)
    if (!in_restore_point(plan, entry)) out.push_back(entry);
  return out;
}

std::string render_plan_block(const plan_target& target, const volumes_data& plan) {
  std::string out = "Restore plan:\n";
  const std::string id = ui::safe_text(target.instance_id);
  switch (target.how) {
    case plan_target::kind::clone:
      out += "  Target: a new instance, launched with " +
             (target.launch ? launch_text(*target.launch) : std::string("?")) + "\n";
      break;
    case plan_target::kind::existing:
      out += fmt::format("  Target: the existing instance {}, which will be stopped\n", id);
      break;
    case plan_target::kind::in_place:
      out += fmt::format("  IN PLACE: the source instance {} will be stopped\n", id);
      break;
  }
  // The clone is not launched yet when the plan is shown, so its zone is open and plan.az is
  // withheld for it.
  const std::optional<std::string> zone =
      target.how == plan_target::kind::clone ? std::nullopt : plan.az;
  out += "  New volumes:\n";
  if (plan.to_create)
    for (const auto& entry : *plan.to_create) out += "    - " + volume_text(*entry, zone) + "\n";
  // Entries below begin with their line break instead of ending with it, which lets " none" follow
  // on the same line and leaves the block without a final break.
  out += "  Volumes to detach:";
  switch (target.how) {
    case plan_target::kind::clone:
      out += "\n    - the new instance's own volumes, from its image";
      break;
    case plan_target::kind::existing:
      if (target.volume_ids.empty()) out += " none";
      // An empty ID marks a mapping without a volume, so it gets no line.
      for (const auto& v : target.volume_ids)
        if (!v.empty()) out += fmt::format("\n    - {} from {}", ui::safe_text(v), id);
      break;
    case plan_target::kind::in_place:
      if (!plan.current_volumes || plan.current_volumes->empty()) out += " none";
      if (plan.current_volumes)
        for (const auto& entry : *plan.current_volumes) {
          out += fmt::format("\n    - {} ({}) from {}", safe(entry->current_volume_id),
                             safe(entry->device_name), id);
          // The entry is still detached in this case; the added text warns that no new volume
          // takes its place.
          if (!in_restore_point(plan, entry))
            out += ": no snapshot in this restore point, it will be left unattached";
        }
      break;
  }
  return out;
}

}  // namespace restore
