// One new volume per planned entry, from its snapshot, in the target's zone,
// with the snapshot's tags carried over and the restore marker; then a wait
// until every one is available, before anything on the target is touched.
// CreateVolume of a snapshot whose KMS key the caller cannot use succeeds
// with `creating`, and only later does the volume go to error or vanish:
// found after the stop and detach, that would leave the target without its
// volumes.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "cloud/errors.h"
#include "restore/steps.h"
#include "restore/phases.h"
#include "restore/render.h"
#include "restore/restore_tags.h"
#include "restore/wait.h"

namespace restore {

namespace {

cloud::create_volume_request volume_request(const std::string& zone, const planned_volume& v,
                                            const cloud::describe_snapshots_response& snapshots,
                                            const std::optional<int>& initialization_rate) {
  const std::string& snapshot_id = v.snapshot.snapshot_id;
  cloud::create_volume_request req;
  req.AvailabilityZone = zone;
  req.SnapshotId = snapshot_id;
  req.VolumeType = v.volume_type;
  req.Size = v.snapshot.size;
  req.TagSpecifications = {
      cloud::tag_specification{"volume", volume_tags_from_snapshot(snapshots, snapshot_id)}};
  if (v.volume_type && takes_performance_settings(*v.volume_type)) {
    req.Iops = v.iops;
    if (v.throughput && *v.throughput != 0) req.Throughput = v.throughput;
  }
  if (initialization_rate && !v.fast_snapshot_restore)
    req.VolumeInitializationRate = *initialization_rate;
  return req;
}

// The request as the INFO line shows it: the members sent, in order.
render_record rendered(const cloud::create_volume_request& req) {
  render_list specs;
  for (const auto& spec : req.TagSpecifications) {
    render_list tags;
    for (const auto& t : spec.Tags)
      tags.emplace_back(render_record{{"Key", t.Key}, {"Value", t.Value}});
    specs.emplace_back(
        render_record{{"ResourceType", spec.ResourceType}, {"Tags", std::move(tags)}});
  }
  render_record record{{"AvailabilityZone", req.AvailabilityZone},
                       {"SnapshotId", req.SnapshotId},
                       {"VolumeType", req.VolumeType},
                       {"Size", req.Size},
                       {"TagSpecifications", std::move(specs)}};
  if (req.Iops) record.add("Iops", *req.Iops);
  if (req.Throughput) record.add("Throughput", *req.Throughput);
  if (req.VolumeInitializationRate)
    record.add("VolumeInitializationRate", *req.VolumeInitializationRate);
  return record;
}

constexpr std::chrono::seconds new_volume_give_up_after{10 * 60};

const cloud::snapshot* listed_snapshot(const cloud::describe_snapshots_response& listing,
                                       const std::string& snapshot_id) {
  if (!listing.Snapshots) return nullptr;
  for (const auto& s : *listing.Snapshots)
    if (s.SnapshotId == snapshot_id) return &s;
  return nullptr;
}

// What most likely keeps a volume of this snapshot from being made.
std::string likely_cause(const cloud::snapshot* snap) {
  const bool encrypted = snap && (snap->Encrypted.value_or(false) || snap->KmsKeyId);
  if (!encrypted)
    return "the snapshot is not encrypted, so EC2 itself failed to make the volume (see the "
           "volume's events and the account's EBS limits)";
  const std::string key =
      snap->KmsKeyId ? "KMS key " + *snap->KmsKeyId : "a KMS key EC2 did not name";
  return fmt::format(
      "the snapshot is encrypted with {}: the caller most likely may not use it and needs "
      "kms:CreateGrant, kms:Decrypt and kms:ReEncrypt* on it",
      key);
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// Every new volume available, or the run ends here with the target as it
// was. One look settles the usual case at the cost of one DescribeVolumes;
// only volumes still creating make it a wait.
void wait_until_available(const attempt_context& ctx, const ready_point& ready, const created& made,
                          const target& to) {
  std::vector<std::string> ids;
  for (const auto& v : made.volumes) ids.push_back(v.volume_id);
  if (ids.empty()) return;
  auto& io = ctx.io;
  const auto snapshot_of = [&](const std::string& volume_id) -> std::string {
    for (const auto& v : made.volumes)
      if (v.volume_id == volume_id) return v.planned.snapshot.snapshot_id;
    return {};
  };
  const auto failed = [&](const std::string& volume_id, const std::string& what) {
    const std::string snapshot_id = snapshot_of(volume_id);
    return std::runtime_error(fmt::format(
        "New volume {} from snapshot {} {}; {}. Nothing was stopped or detached: instance {} "
        "keeps its volumes",
        volume_id, snapshot_id, what, likely_cause(listed_snapshot(ready.listing, snapshot_id)),
        to.instance_id));
  };
  std::vector<std::string> left;
  const auto look = [&]() -> wait_look {
    cloud::describe_volumes_response reply;
    try {
      reply = ctx.ec2.describe_volumes({ids});
    } catch (const cloud::service_error& e) {
      // EC2 refuses the whole call for one ID it no longer knows and names
      // it only in the message.
      if (e.code != "InvalidVolume.NotFound") throw;
      std::string gone = ids.front();
      for (const auto& id : ids)
        if (e.message.find(id) != std::string::npos) {
          gone = id;
          break;
        }
      throw failed(gone, "was deleted by EC2 after it was created");
    }
    left.clear();
    wait_look found{true, "available"};
    for (const auto& id : ids) {
      const cloud::volume* v = listed_volume(reply, id);
      if (!v) throw failed(id, "was deleted by EC2 after it was created");
      // Listed without a state: not there yet.
      const std::string state = v->State.value_or("");
      if (state == "available") continue;
      // Deleting or deleted: on its way to no longer listed, which fails.
      if (!state.empty() && (is_fail_state(wait_kind::new_volume, state) || state == "deleting" ||
                             state == "deleted"))
        throw failed(id, "went to state " + state);
      left.push_back(id);
      found = {false, state.empty() ? std::string("unknown") : state};
    }
    return found;
  };
  if (look().reached) return;

  IO_INFO(io, "Waiting for new volumes {} to be in <available> state, checking every {} seconds...",
          joined(left), poll_seconds);
  wait_spec spec;
  spec.status = "Waiting for the new volumes";
  spec.step =
      step_text(ctx.args, step::create_volumes, "waiting for the new volumes to be available");
  spec.period = poll_seconds;
  spec.pause_before_look = true;
  spec.look = look;
  spec.give_up_after = new_volume_give_up_after;
  spec.gave_up = [&](const wait_look& found) {
    return fmt::format(
        "Gave up after {}: new volumes {} are still <{}>, not <available>. Nothing was stopped "
        "or detached: instance {} keeps its volumes",
        duration_text(new_volume_give_up_after), joined(left), found.state, to.instance_id);
  };
  const long waited = wait_until(io, spec);
  IO_INFO(io, "Volumes {} are available after {} seconds", joined(ids), waited);
}

// A rate EC2 will not take (a region without the feature) is refused at
// the first volume that asks for it, perhaps after others were made: asked
// with DryRun first, the refusal comes before any volume exists.
void check_initialization_rate(const attempt_context& ctx,
                               const std::vector<cloud::create_volume_request>& requests) {
  if (ctx.io.rehearsal()) return;  // the dry run checks every creation itself
  for (const auto& req : requests) {
    if (!req.VolumeInitializationRate) continue;
    cloud::create_volume_request probe = req;
    probe.DryRun = true;
    try {
      ctx.ec2.create_volume(probe);
    } catch (const cloud::service_error& e) {
      if (e.code == "DryRunOperation") return;
      throw;
    }
    return;
  }
}

}  // namespace

// Compares in lower case, so "GP3" counts as gp3. For "gp2" the answer is false, and
// volume_request() leaves both settings out.
bool takes_performance_settings(std::string_view vol_type) {
  // EC2 rejects Iops and Throughput for the other types.
  constexpr std::array<std::string_view, 3> provisioned_types = {"gp3", "io1", "io2"};
  return std::find(provisioned_types.begin(), provisioned_types.end(), base::to_lower(vol_type)) !=
         provisioned_types.end();
}

created create_volumes(const attempt_context& ctx, const ready_point& ready,
                       const volume_plan& plan, const target& to) {
  auto& io = ctx.io;
  IO_INFO(io, "Creating new volumes from the chosen snapshots");
  created made;
  std::vector<cloud::create_volume_request> requests;
  for (const auto& v : plan.volumes)
    requests.push_back(volume_request(to.zone, v, ready.listing, ctx.args.initialization_rate));
  check_initialization_rate(ctx, requests);
  for (std::size_t i = 0; i < plan.volumes.size(); ++i) {
    const auto& v = plan.volumes[i];
    const auto& req = requests[i];
    const auto reply = ui::under_status(
        io, fmt::format("Creating volume from snapshot {}", v.snapshot.snapshot_id),
        [&] { return ctx.ec2.create_volume(req); });
    IO_INFO(io, "Created new volume (VolumeId: {}) from SnapshotId: {} with args : {}",
            reply.VolumeId, v.snapshot.snapshot_id, render(rendered(req)));
    made.volumes.push_back({v, reply.VolumeId});
  }
  wait_until_available(ctx, ready, made, to);
  return made;
}

}  // namespace restore
