/*
 * Stands between the restore's phases and the real EC2 client: a mutating call goes out as a
 * DryRun request, its outcome is appended to checks_, and the caller gets a made-up success. The
 * made-up IDs contain a parenthesis, by which later calls recognise them and look for an existing
 * resource to check with. State builds up in call order: describe_snapshots records each
 * snapshot's volume, create_volume ties a new placeholder to that volume, and detach, attach and
 * modify resolve it through real_volume. Likewise run_instances must come before any look at the
 * new instance, and the recorded stops and starts change what later describe calls report.
 */
#include "restore/dry_run.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/safe_text.h"

namespace restore {

namespace {

// The parenthesis is what makes these placeholders: is_placeholder looks for nothing else, so an
// ID written without it would be sent to EC2 as a real one.
constexpr const char* clone_placeholder = "i-(new instance)";
constexpr const char* clone_root_placeholder = "vol-(new instance root)";

// Real EC2 IDs are a prefix, a hyphen and hex digits, so "(" cannot occur in one. "vol-(new 1)" is
// a placeholder and "vol-1" is not; an empty ID is not one either.
bool is_placeholder(const std::string& id) { return id.find('(') != std::string::npos; }

// The objections to the present state that the run's earlier steps remove
// before it makes the call: only these leave a call allowed. Every other
// answer but DryRunOperation means the real call would fail too.
struct resolved_state {
  // The views point at the string literals of the table below, which live as long as the program.
  // An entry built from a temporary string would dangle.
  std::string_view operation;
  std::string_view code;
  std::string_view why;  // what the run does first
};
// An entry is found by operation and code together, which is why AttachVolume can appear with
// three codes. It applies to every call of that operation, whichever resource the call names, so
// each entry added here turns a whole class of refusals into "allowed".
constexpr resolved_state resolved_states[] = {
    // A snapshot still being taken: the run waits until it is completed.
    {"CreateVolume", "IncorrectState", "the run waits for the snapshot first"},
    // A root volume comes off, and a volume goes on, only a stopped instance.
    {"DetachVolume", "IncorrectInstanceState", "the run stops the instance first"},
    {"AttachVolume", "IncorrectInstanceState", "the run stops the instance first"},
    // Started only once it is stopped.
    {"StartInstances", "IncorrectInstanceState", "the run stops the instance first"},
    // The volume it is checked with stands in for a new one, which is
    // available, or in place is the one the run detaches first.
    {"AttachVolume", "VolumeInUse", "the new volume is not attached anywhere"},
    {"AttachVolume", "IncorrectState", "the new volume is available"},
    {"DetachVolume", "IncorrectState", "the volume is attached when the run detaches it"},
    // The devices are named once the new volumes are attached.
    {"ModifyInstanceAttribute", "InvalidInstanceAttributeValue",
     "the run attaches the new volumes first"},
};

// Both parts must match exactly: IncorrectState is let through for CreateVolume but not for
// StopInstances. The pointer leads into the static table and stays valid; null means the run does
// nothing about the objection, and check() records a refusal.
const resolved_state* resolved_by_the_run(std::string_view operation, std::string_view code) {
  for (const auto& r : resolved_states)
    if (r.operation == operation && r.code == code) return &r;
  return nullptr;
}

}  // namespace

// Gives, for example, "  AttachVolume vol-(new 1) to i-2 as /dev/sdf: allowed [checked with vol-1,
// ...]". Subject, message and note can carry text that came from EC2 or the command line, so they
// pass through safe_text; the operation names recorded here are literals of this code.
std::string render_check(const permission_check& c) {
  std::string line = fmt::format("  {} {}: ", c.operation, base::safe_text(c.subject));
  switch (c.result) {
    case permission_check::verdict::allowed:
      // A bare "allowed" means EC2 answered DryRunOperation. Text in parentheses appears when the
      // call passed only through resolved_states, and says what the run does first.
      line += "allowed";
      if (!c.message.empty()) line += " (" + base::safe_text(c.message) + ")";
      break;
    case permission_check::verdict::refused:
      line += "REFUSED: " + base::safe_text(c.message);
      break;
    case permission_check::verdict::not_checked:
      line += "not checked: " + base::safe_text(c.message);
      break;
  }
  if (!c.note.empty()) line += " [" + base::safe_text(c.note) + "]";
  return line;
}

// The source description is kept as the caller read it and is not refreshed. Without one, a
// placeholder instance has nothing to be checked with, and its calls end as not_checked.
dry_run_ec2::dry_run_ec2(cloud::ec2_api& inner, std::optional<cloud::instance> source)
    : cloud::ec2_forwarding(inner), source_(std::move(source)) {}

// Only a refusal counts against the run: not_checked entries pass, and so does an empty list. A
// caller that must know whether something went unchecked has to go through checks().
bool dry_run_ec2::all_allowed() const {
  return std::all_of(checks_.begin(), checks_.end(), [](const permission_check& c) {
    return c.result != permission_check::verdict::refused;
  });
}

// Turns the outcome of `send` into one record. A cloud::service_error is consumed here and becomes
// a verdict, so a refusal does not stop the phases and the later calls are checked too. Any other
// exception leaves this method before the push, without a record.
template <typename Send>
void dry_run_ec2::check(std::string operation, std::string subject, std::string note, Send&& send) {
  permission_check c;
  c.operation = std::move(operation);
  c.subject = std::move(subject);
  c.note = std::move(note);
  try {
    send();
    // EC2 carried the call out although DryRun was set: say so loudly.
    c.result = permission_check::verdict::refused;
    c.message = "EC2 did not treat the call as a dry run";
  } catch (const cloud::service_error& e) {
    // EC2 reports a dry run that would have succeeded as an error with this code, so the good
    // outcome arrives through the catch and a normal return is the bad one.
    if (e.code == "DryRunOperation") {
      c.result = permission_check::verdict::allowed;
    } else if (const resolved_state* r = resolved_by_the_run(c.operation, e.code)) {
      c.result = permission_check::verdict::allowed;
      // Keeps EC2's own code and text behind the reason, so the operator can see which objection
      // was let through and judge it.
      c.message =
          fmt::format("{}; EC2 objects to the present state: {}: {}", r->why, e.code, e.message);
    } else {
      c.result = permission_check::verdict::refused;
      c.message = fmt::format("{}: {}", e.code, e.message);
    }
  }
  // Appended in call order, so checks() reads as the sequence of calls the run would make.
  checks_.push_back(std::move(c));
}

// A real ID comes back as it is and leaves `note` alone. Any placeholder becomes the source
// instance, with a note saying so. An empty result means there is no source to use, and callers
// must then record not_checked instead of sending the request.
std::string dry_run_ec2::real_instance(const std::string& id, std::string& note) const {
  if (!is_placeholder(id)) return id;
  if (source_) {
    note = fmt::format("checked with the source instance {}: the new instance does not exist yet",
                       source_->InstanceId);
    return source_->InstanceId;
  }
  return {};
}

// Tries three things in turn: a real ID as it is, a volume create_volume made up, and the root
// volume of the new instance. As in real_instance, `note` is written only when another volume is
// used, and an empty result means none was found.
std::string dry_run_ec2::real_volume(const std::string& id, std::string& note) const {
  if (!is_placeholder(id)) return id;
  // create_volume enters each new volume, but with an empty value when its snapshot was not listed
  // before. Such an entry must not be returned as an ID; it falls through to the empty result.
  if (const auto it = new_volumes_.find(id); it != new_volumes_.end() && !it->second.empty()) {
    note = fmt::format(
        "checked with {}, the volume of its snapshot: the new volume does not exist yet",
        it->second);
    return it->second;
  }
  // The new instance's root corresponds to the source's volume at the root device name. A mapping
  // without an Ebs part or a volume ID cannot serve.
  if (id == clone_root_placeholder && source_ && source_->BlockDeviceMappings)
    for (const auto& m : *source_->BlockDeviceMappings)
      if (m.DeviceName == source_->RootDeviceName && m.Ebs && m.Ebs->VolumeId) {
        note = fmt::format(
            "checked with the source's root volume {}: the new instance does not exist yet",
            *m.Ebs->VolumeId);
        return *m.Ebs->VolumeId;
      }
  return {};
}

// A request naming the new instance is answered wholly from memory, as EC2 would reject the
// placeholder; other requests go to EC2. The stopped state is laid over either reply last, so a
// checked stop shows on the new instance as well as on a real one.
cloud::describe_instances_response dry_run_ec2::describe_instances(
    const cloud::describe_instances_request& r) {
  const bool asks_clone =
      std::find(r.InstanceIds.begin(), r.InstanceIds.end(), clone_id_) != r.InstanceIds.end();
  cloud::describe_instances_response reply;
  // Before run_instances clone_id_ is empty, and an empty ID in the request would match it; the
  // second test keeps that from conjuring up an instance.
  if (asks_clone && !clone_id_.empty()) {
    cloud::instance clone;
    clone.InstanceId = clone_id_;
    clone.State = cloud::instance_state{16, "running"};
    clone.Placement = cloud::placement{clone_zone_};
    const std::string root =
        source_ && source_->RootDeviceName ? *source_->RootDeviceName : std::string("/dev/xvda");
    // The made-up instance needs a root device and a volume on it, because the swap takes the root
    // volume off before putting the restored one on. real_volume later recognises that volume's
    // placeholder.
    clone.RootDeviceName = root;
    clone.BlockDeviceMappings = std::vector<cloud::instance_block_device_mapping>{
        {root, cloud::ebs_instance_block_device{clone_root_placeholder, true, "attached"}}};
    reply.Reservations = std::vector<cloud::reservation>{{"r-(new instance)", {{clone}}}};
  } else {
    reply = inner().describe_instances(r);
  }
  // A stop that was only checked has to look done, or the waits go on.
  if (reply.Reservations)
    for (auto& reservation : *reply.Reservations)
      if (reservation.Instances)
        for (auto& inst : *reservation.Instances)
          if (stopped_.count(inst.InstanceId)) inst.State = cloud::instance_state{80, "stopped"};
  return reply;
}

// Splits the request: the new instance and those in started_ are answered here as running with all
// checks passed, the others are asked of EC2, and the two lists are joined.
cloud::describe_instance_status_response dry_run_ec2::describe_instance_status(
    const cloud::describe_instance_status_request& r) {
  // Copied whole so that the request's other fields still reach EC2; only the ID list is rebuilt.
  cloud::describe_instance_status_request real = r;
  real.InstanceIds.clear();
  std::vector<cloud::instance_status> rehearsed;
  for (const auto& id : r.InstanceIds) {
    if (id != clone_id_ && !started_.count(id)) {
      real.InstanceIds.push_back(id);
      continue;
    }
    const cloud::status_summary ok{"ok",
                                   std::vector<cloud::status_detail>{{"reachability", "passed"}}};
    cloud::instance_status status;
    status.InstanceId = id;
    status.InstanceState = cloud::instance_state{16, "running"};
    status.InstanceStatus = ok;
    status.SystemStatus = ok;
    status.AttachedEbsStatus = ok;
    rehearsed.push_back(std::move(status));
  }
  cloud::describe_instance_status_response reply;
  // An empty ID list asks EC2 about every instance. It may go out only if the caller sent it
  // empty, not because all its IDs were answered here: {new instance} makes no call, while {i-1,
  // new instance} asks for i-1 alone.
  if (!real.InstanceIds.empty() || r.InstanceIds.empty())
    reply = inner().describe_instance_status(real);
  if (!rehearsed.empty()) {
    // The list is absent when no call was made, and has to exist before the insert.
    if (!reply.InstanceStatuses) reply.InstanceStatuses.emplace();
    reply.InstanceStatuses->insert(reply.InstanceStatuses->end(), rehearsed.begin(),
                                   rehearsed.end());
  }
  return reply;
}

// Snapshot copies are answered here as completed and real snapshots by EC2. Only a request without
// placeholders feeds note_volumes, so a snapshot's volume is known to create_volume only after
// such a listing.
cloud::describe_snapshots_response dry_run_ec2::describe_snapshots(
    const cloud::describe_snapshots_request& r) {
  cloud::describe_snapshots_request real = r;
  std::erase_if(real.SnapshotIds, is_placeholder);
  std::vector<cloud::snapshot> placeholders;
  for (const auto& id : r.SnapshotIds)
    if (is_placeholder(id)) {
      cloud::snapshot copy;
      copy.SnapshotId = id;
      // In EC2 a copied snapshot carries an arbitrary volume ID that names no volume. It is not
      // recorded in snapshot_volume_, so a volume made from a copy has no existing volume to be
      // checked with later.
      copy.VolumeId = "vol-ffffffff";
      copy.State = "completed";
      copy.Progress = "100%";
      placeholders.push_back(std::move(copy));
    }
  if (placeholders.empty()) {
    // Forwards the request as it came, so that a listing by filter, with no IDs at all, still
    // works.
    auto reply = inner().describe_snapshots(r);
    note_volumes(reply);
    return reply;
  }
  // Without IDs EC2 would list every snapshot the account can see.
  cloud::describe_snapshots_response reply;
  if (!real.SnapshotIds.empty()) reply = inner().describe_snapshots(real);
  if (!reply.Snapshots) reply.Snapshots.emplace();
  for (auto& s : placeholders) reply.Snapshots->push_back(std::move(s));
  return reply;
}

// Returns a placeholder such as "snap-(copy of snap-1)" whatever the verdict, so the phases go on
// to create volumes from it. The parenthesis lets describe_snapshots and create_volume recognise
// it.
cloud::copy_snapshot_response dry_run_ec2::copy_snapshot(const cloud::copy_snapshot_request& r) {
  cloud::copy_snapshot_request request = r;
  request.DryRun = true;
  const std::string subject =
      fmt::format("{} from {}", request.SourceSnapshotId, request.SourceRegion);
  const std::string placeholder = fmt::format("snap-(copy of {})", request.SourceSnapshotId);
  // Works only if shared_by_the_run was called for this snapshot beforehand; otherwise the copy is
  // sent, and EC2's answer about a snapshot not yet shared is recorded.
  if (std::find(shared_by_run_.begin(), shared_by_run_.end(), request.SourceSnapshotId) !=
      shared_by_run_.end()) {
    not_checked("CopySnapshot", subject,
                "the snapshot is shared with this account only by the run, and a dry run "
                "shares nothing");
    return {placeholder};
  }
  check("CopySnapshot", subject, "", [&] { inner().copy_snapshot(request); });
  return {placeholder};
}

// The permission is not really granted, so the receiving account still cannot see the snapshot
// afterwards; that is why copy_snapshot needs its list of snapshots to leave unchecked.
void dry_run_ec2::modify_snapshot_attribute(const cloud::modify_snapshot_attribute_request& r) {
  cloud::modify_snapshot_attribute_request request = r;
  request.DryRun = true;
  check("ModifySnapshotAttribute",
        fmt::format("{} createVolumePermission {} {}", request.SnapshotId, request.OperationType,
                    fmt::join(request.UserIds, ",")),
        "", [&] { inner().modify_snapshot_attribute(request); });
}

cloud::describe_volumes_response dry_run_ec2::describe_volumes(
    const cloud::describe_volumes_request& r) {
  cloud::describe_volumes_request real;
  std::vector<cloud::volume> placeholders;
  for (const auto& id : r.VolumeIds) {
    if (!is_placeholder(id)) {
      real.VolumeIds.push_back(id);
      continue;
    }
    cloud::volume v;
    v.VolumeId = id;
    // The state a wait for a new volume looks for, so that it ends at the first look.
    v.State = "available";
    placeholders.push_back(std::move(v));
  }
  if (placeholders.empty()) return inner().describe_volumes(r);
  // Without IDs EC2 would list every volume of the account.
  cloud::describe_volumes_response reply;
  if (!real.VolumeIds.empty()) reply = inner().describe_volumes(real);
  if (!reply.Volumes) reply.Volumes.emplace();
  for (auto& v : placeholders) reply.Volumes->push_back(std::move(v));
  return reply;
}

// Must have seen a snapshot before create_volume is called for it. Listing the same snapshot again
// just overwrites its entry.
void dry_run_ec2::note_volumes(const cloud::describe_snapshots_response& reply) {
  if (reply.Snapshots)
    for (const auto& s : *reply.Snapshots) snapshot_volume_[s.SnapshotId] = s.VolumeId;
}

cloud::run_instances_response dry_run_ec2::run_instances(const cloud::run_instances_request& r) {
  cloud::run_instances_request request = r;
  request.DryRun = true;
  check("RunInstances",
        fmt::format("{} {}", request.ImageId.value_or("?"), request.InstanceType.value_or("?")), "",
        [&] { inner().run_instances(request); });
  // Set even when the check was refused: the phases then carry on with the placeholder, and one
  // dry run shows all the permissions that are lacking, not just the first.
  clone_id_ = clone_placeholder;
  // The new instance's zone follows its subnet; the source's zone stands
  // in, as the clone is launched next to it unless told otherwise.
  clone_zone_ = source_ ? source_->Placement.AvailabilityZone : std::string();
  cloud::run_instances_response reply;
  cloud::instance made;
  made.InstanceId = clone_id_;
  reply.Instances = std::vector<cloud::instance>{made};
  return reply;
}

// Makes up a volume in any case, and remembers the volume its snapshot was taken from so that
// attach, detach and modify can be checked with that one.
cloud::create_volume_response dry_run_ec2::create_volume(const cloud::create_volume_request& r) {
  cloud::create_volume_request request = r;
  request.DryRun = true;
  const std::string subject =
      fmt::format("from {} in {}", request.SnapshotId.value_or("?"), request.AvailabilityZone);
  // EC2 would reject the placeholder as an unknown snapshot, which would say nothing about the
  // permission.
  if (is_placeholder(request.SnapshotId.value_or("")))
    not_checked("CreateVolume", subject, "the snapshot copy it is made from does not exist yet");
  else
    check("CreateVolume", subject, "", [&] { inner().create_volume(request); });
  // Numbered by the size of the map, which only grows: the first volume is "vol-(new 1)", the next
  // "vol-(new 2)", and no ID is given out twice.
  const std::string id = fmt::format("vol-(new {})", new_volumes_.size() + 1);
  const auto volume = snapshot_volume_.find(request.SnapshotId.value_or(""));
  new_volumes_[id] = volume == snapshot_volume_.end() ? std::string() : volume->second;
  cloud::create_volume_response reply;
  reply.VolumeId = id;
  reply.State = "available";
  reply.AvailabilityZone = request.AvailabilityZone;
  return reply;
}

// Records without contacting EC2. The braces fill permission_check by position, so the order of
// its fields matters here.
void dry_run_ec2::not_checked(std::string operation, std::string subject, std::string why,
                              std::string note) {
  checks_.push_back({std::move(operation), std::move(subject),
                     permission_check::verdict::not_checked, std::move(why), std::move(note)});
}

// Builds a new request holding only the IDs and DryRun. The subject keeps the caller's IDs, so the
// report names the new instance while the note names the source it was checked with.
template <typename Request, typename Send>
void dry_run_ec2::check_instances(const char* operation, const std::vector<std::string>& ids,
                                  Send&& send) {
  std::string note;
  Request request;
  for (const auto& id : ids) {
    const std::string real = real_instance(id, note);
    if (!real.empty()) request.InstanceIds.push_back(real);
  }
  const std::string subject = fmt::format("{}", fmt::join(ids, ","));
  // Happens when the new instance alone is named and there is no source.
  if (request.InstanceIds.empty()) {
    not_checked(operation, subject, "no existing instance to check with");
    return;
  }
  request.DryRun = true;
  check(operation, subject, note, [&] { send(request); });
}

void dry_run_ec2::stop_instances(const cloud::stop_instances_request& r) {
  // Recorded under the caller's ID and before the verdict is known, so that the wait for the stop
  // ends even if the stop is refused.
  for (const auto& id : r.InstanceIds) stopped_.insert(id);
  check_instances<cloud::stop_instances_request>(
      "StopInstances", r.InstanceIds,
      [&](const cloud::stop_instances_request& request) { inner().stop_instances(request); });
}

void dry_run_ec2::start_instances(const cloud::start_instances_request& r) {
  // Recorded whatever the verdict; from here on describe_instance_status answers for this ID
  // itself.
  for (const auto& id : r.InstanceIds) started_.insert(id);
  check_instances<cloud::start_instances_request>(
      "StartInstances", r.InstanceIds,
      [&](const cloud::start_instances_request& request) { inner().start_instances(request); });
}

// The subject names the volume as the run knows it, while the request carries the one found by
// real_volume.
void dry_run_ec2::detach_volume(const cloud::detach_volume_request& r) {
  std::string note;
  cloud::detach_volume_request request;
  request.VolumeId = real_volume(r.VolumeId, note);
  if (request.VolumeId.empty()) {
    not_checked("DetachVolume", r.VolumeId, "no existing volume to check with");
    return;
  }
  request.DryRun = true;
  check("DetachVolume", r.VolumeId, note, [&] { inner().detach_volume(request); });
}

void dry_run_ec2::attach_volume(const cloud::attach_volume_request& r) {
  std::string instance_note, volume_note;
  cloud::attach_volume_request request;
  request.Device = r.Device;
  request.InstanceId = real_instance(r.InstanceId, instance_note);
  request.VolumeId = real_volume(r.VolumeId, volume_note);
  const std::string subject = fmt::format("{} to {} as {}", r.VolumeId, r.InstanceId, r.Device);
  std::string note = volume_note;
  // Both ends may have been replaced; the notes are then joined with "; ", the volume's first.
  if (!instance_note.empty()) note += (note.empty() ? "" : "; ") + instance_note;
  // One end without an existing resource is enough to leave the call unchecked. The note is still
  // passed on, as the other end may have been resolved.
  if (request.InstanceId.empty() || request.VolumeId.empty()) {
    not_checked("AttachVolume", subject, "no existing instance or volume to check with", note);
    return;
  }
  request.DryRun = true;
  check("AttachVolume", subject, note, [&] { inner().attach_volume(request); });
}

void dry_run_ec2::modify_instance_attribute(const cloud::modify_instance_attribute_request& r) {
  std::string note;
  // A copy, so the volume IDs can be replaced in its mappings while the caller's request stays as
  // it was.
  cloud::modify_instance_attribute_request request = r;
  request.InstanceId = real_instance(r.InstanceId, note);
  for (auto& m : request.BlockDeviceMappings)
    if (m.Ebs && m.Ebs->VolumeId) {
      std::string volume_note;
      m.Ebs->VolumeId = real_volume(*m.Ebs->VolumeId, volume_note);
      // The report has room for one note: the instance's comes first, otherwise that of the first
      // replaced volume.
      if (note.empty()) note = volume_note;
    }
  const std::string subject = fmt::format("{} DeleteOnTermination", r.InstanceId);
  if (request.InstanceId.empty()) {
    not_checked("ModifyInstanceAttribute", subject, "no existing instance to check with");
    return;
  }
  request.DryRun = true;
  check("ModifyInstanceAttribute", subject, note,
        [&] { inner().modify_instance_attribute(request); });
}

}  // namespace restore
