/*
 * Keeps the history of EC2 changes made by a run and fills it from a client wrapper that forwards
 * each call to the inner client. A mutating call builds its change before it is sent, and the
 * confirmed template decides from how the call ended whether that change is stored as done, stored
 * as unknown or dropped. The describe calls alter nothing in EC2 but feed side tables of zones,
 * first states, attachments and the running mark. Those tables know only what has passed through
 * the wrapper, so a detach can name its instance and device only after a describe or an attach has
 * shown them.
 */
#include "restore/change_ledger.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/errors.h"
#include "cloud/errors.h"
#include "cloud/uuid.h"

namespace restore {

// A change recorded before the first begin_attempt, while attempt_ is still 0, is filed under
// attempt 1. Attempt, flag and time are overwritten here, whatever the caller put in them.
void change_ledger::record(change c) {
  c.attempt = attempt_ < 1 ? 1 : attempt_;
  c.confirmed = true;
  c.time = clock_();
  changes_.push_back(std::move(c));
}

void change_ledger::record_unknown(change c) {
  c.attempt = attempt_ < 1 ? 1 : attempt_;
  c.confirmed = false;
  c.time = clock_();
  changes_.push_back(std::move(c));
}

// Each volume has one entry, replaced by the newest sighting: noted first as /dev/xvda of one
// instance and later as /dev/sdf of another, it keeps only the second. A detach does not remove
// the entry, so last_seen may name a place the volume has already left.
void change_ledger::note_attachment(const std::string& volume_id, const std::string& instance_id,
                                    const std::string& device, bool delete_on_termination) {
  for (auto& [id, where] : seen_)
    if (id == volume_id) {
      where = {instance_id, device, delete_on_termination};
      return;
    }
  seen_.emplace_back(volume_id, place{instance_id, device, delete_on_termination});
}

std::optional<change_ledger::place> change_ledger::last_seen(const std::string& volume_id) const {
  for (const auto& [id, where] : seen_)
    if (id == volume_id) return where;
  return std::nullopt;
}

// The first note wins, the opposite of note_attachment: "running" followed by "stopped" stays
// "running", so later polls cannot hide how the run found the instance.
void change_ledger::note_first_state(const std::string& instance_id, const std::string& state) {
  for (const auto& [id, first] : first_states_)
    if (id == instance_id) return;
  first_states_.emplace_back(instance_id, state);
}

std::optional<std::string> change_ledger::first_state(const std::string& instance_id) const {
  for (const auto& [id, first] : first_states_)
    if (id == instance_id) return first;
  return std::nullopt;
}

// Fills the zone only where the launch was recorded without one, so a zone given by the
// RunInstances reply is kept.
void change_ledger::note_zone(const std::string& instance_id, const std::string& zone) {
  for (auto& c : changes_)
    if (c.kind == change_kind::instance_launched && c.instance_id == instance_id && c.zone.empty())
      c.zone = zone;
}

void change_ledger::note_stop_sent(const std::string& instance_id) {
  // The first stop of an instance is when its downtime began; a stop of
  // another one (a restart that launched a new clone) begins anew.
  if (downtime_.stop_sent && downtime_.instance_id == instance_id) return;
  // Replaces the whole record, so start and running marks that belong to another instance go with
  // it.
  downtime_ = {instance_id, downtime_now(), std::nullopt, std::nullopt};
}

// Without a stop mark for this same instance there is no downtime to close. A later start moves
// the mark and clears running_seen, so that the running mark belongs to the latest start reply.
void change_ledger::note_start_answered(const std::string& instance_id) {
  if (!downtime_.stop_sent || downtime_.instance_id != instance_id) return;
  downtime_.start_answered = downtime_now();
  downtime_.running_seen.reset();
}

// Only the first sighting after the start reply counts; repeated polls do not move the mark.
void change_ledger::note_running(const std::string& instance_id) {
  if (!downtime_.start_answered || downtime_.running_seen || downtime_.instance_id != instance_id)
    return;
  downtime_.running_seen = downtime_now();
}

// The caller fills in the change before the call, so it is there to be recorded when the call
// throws. Every handler rethrows, so the code above sees the same failure it would see without the
// ledger.
template <typename Call, typename OnReply>
auto ledger_ec2::confirmed(change c, Call&& call, OnReply&& on_reply) -> decltype(call()) {
  try {
    // A void result cannot be held in a variable, so calls without a reply are split off at
    // compile time and their on_reply gets the change alone.
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      on_reply(c);
    } else {
      auto reply = call();
      on_reply(c, reply);
      return reply;
    }
  } catch (const cloud::service_error&) {
    // EC2 answered and refused: nothing changed.
    throw;
  } catch (const cloud::response_error&) {
    // EC2 answered with a success status but a reply that cannot be read:
    // the change may well have been made.
    ledger_.record_unknown(std::move(c));
    throw;
  } catch (const cloud::transport_error& e) {
    // No answer: unknown only when the request went out at all.
    if (e.request_sent) ledger_.record_unknown(std::move(c));
    throw;
  } catch (const base::interrupted& e) {
    // Taken before the request went out, the call never reached EC2.
    if (e.request_sent) ledger_.record_unknown(std::move(c));
    throw;
  } catch (...) {
    // An exception of any other type does not tell whether EC2 acted, so the change is kept as
    // unknown rather than lost.
    ledger_.record_unknown(std::move(c));
    throw;
  }
}

template <typename Call>
auto ledger_ec2::confirmed(change c, Call&& call) -> decltype(call()) {
  // The trailing parameter pack lets this one lambda serve calls with and without a reply; the
  // reply's content is ignored.
  return confirmed(std::move(c), std::forward<Call>(call),
                   [this](change& done, const auto&...) { ledger_.record(std::move(done)); });
}

namespace {

// The request as sent: with a client token of its own when the caller gave
// none, so that an abandoned call can be named.
template <typename Request>
Request with_client_token(const Request& r) {
  // The copy is both sent and used to build the change, so the token in the ledger is the one EC2
  // received. A token the caller supplied is kept, because a repeat under a new token would count
  // as a new request.
  Request request = r;
  if (!request.ClientToken || request.ClientToken->empty())
    request.ClientToken = new_client_token();
  return request;
}

// What a call carrying a client token is about, named by its token.
template <typename Request>
change token_change(change_kind kind, const char* operation, const Request& request) {
  change c;
  c.kind = kind;
  c.operation = operation;
  // Reads the token without a check, so the request must have come through with_client_token
  // first.
  c.client_token = *request.ClientToken;
  return c;
}

}  // namespace

cloud::describe_instances_response ledger_ec2::describe_instances(
    const cloud::describe_instances_request& r) {
  auto reply = inner().describe_instances(r);
  if (reply.Reservations)
    for (const auto& reservation : *reply.Reservations) {
      if (!reservation.Instances) continue;
      for (const auto& inst : *reservation.Instances) {
        // Only a fake leaves the zone empty; there is nothing to note then.
        if (!inst.Placement.AvailabilityZone.empty())
          ledger_.note_zone(inst.InstanceId, inst.Placement.AvailabilityZone);
        if (inst.State && inst.State->Name)
          ledger_.note_first_state(inst.InstanceId, *inst.State->Name);
        if (!inst.BlockDeviceMappings) continue;
        // A mapping without a volume ID or device name is skipped, and a missing
        // DeleteOnTermination counts as false.
        for (const auto& m : *inst.BlockDeviceMappings)
          if (m.Ebs && m.Ebs->VolumeId && m.DeviceName)
            ledger_.note_attachment(*m.Ebs->VolumeId, inst.InstanceId, *m.DeviceName,
                                    m.Ebs->DeleteOnTermination.value_or(false));
      }
    }
  return reply;
}

cloud::run_instances_response ledger_ec2::run_instances(const cloud::run_instances_request& r) {
  const cloud::run_instances_request request = with_client_token(r);
  change c = token_change(change_kind::instance_launched, "RunInstances", request);
  return confirmed(
      std::move(c), [&] { return inner().run_instances(request); },
      [this](const change& launch, const cloud::run_instances_response& reply) {
        if (!reply.Instances) return;
        // One reply may list several instances, and each becomes a change of its own: two
        // instances give two records that share the call's client token.
        for (const auto& inst : *reply.Instances) {
          change launched = launch;
          launched.instance_id = inst.InstanceId;
          if (!inst.Placement.AvailabilityZone.empty())
            launched.zone = inst.Placement.AvailabilityZone;
          ledger_.record(std::move(launched));
        }
      });
}

cloud::create_volume_response ledger_ec2::create_volume(const cloud::create_volume_request& r) {
  const cloud::create_volume_request request = with_client_token(r);
  change c = token_change(change_kind::volume_created, "CreateVolume", request);
  // Filled in before the call so that an unknown outcome still says what was asked for; only the
  // volume ID has to wait for the reply.
  c.snapshot_id = request.SnapshotId.value_or("");
  c.zone = request.AvailabilityZone;
  c.volume_type = request.VolumeType.value_or("");
  c.size = request.Size;
  return confirmed(
      std::move(c), [&] { return inner().create_volume(request); },
      [this](change& created, const cloud::create_volume_response& reply) {
        created.volume_id = reply.VolumeId;
        ledger_.record(std::move(created));
      });
}

namespace {

// A stop or a start: the tool names one instance per call.
change instance_change(change_kind kind, const char* operation,
                       const std::vector<std::string>& instance_ids) {
  change c;
  c.kind = kind;
  c.operation = operation;
  // The check is needed because front() on an empty vector is undefined.
  c.instance_id = instance_ids.empty() ? std::string() : instance_ids.front();
  return c;
}

}  // namespace

void ledger_ec2::stop_instances(const cloud::stop_instances_request& r) {
  // The instance may go down as soon as the request is out.
  if (!r.DryRun && !r.InstanceIds.empty()) ledger_.note_stop_sent(r.InstanceIds.front());
  // The downtime mark is set before this call and is not withdrawn when it fails, so a repeated
  // stop of the same instance keeps the time of the first request.
  confirmed(instance_change(change_kind::instance_stopped, "StopInstances", r.InstanceIds),
            [&] { inner().stop_instances(r); });
}

void ledger_ec2::start_instances(const cloud::start_instances_request& r) {
  confirmed(instance_change(change_kind::instance_started, "StartInstances", r.InstanceIds),
            [&] { inner().start_instances(r); });
  // Reached only when the call above did not throw, so a failed start leaves the downtime open.
  if (!r.DryRun && !r.InstanceIds.empty()) ledger_.note_start_answered(r.InstanceIds.front());
}

cloud::describe_instance_status_response ledger_ec2::describe_instance_status(
    const cloud::describe_instance_status_request& r) {
  auto reply = inner().describe_instance_status(r);
  if (reply.InstanceStatuses)
    for (const auto& item : *reply.InstanceStatuses)
      if (item.InstanceState && item.InstanceState->Name == "running")
        ledger_.note_running(item.InstanceId);
  return reply;
}

void ledger_ec2::detach_volume(const cloud::detach_volume_request& r) {
  change c;
  c.kind = change_kind::volume_detached;
  c.operation = "DetachVolume";
  c.volume_id = r.VolumeId;
  // Looked up before the call, while the entry still describes the place the volume is about to
  // leave. For a volume not seen before, instance and device stay empty and the report has no
  // instance to list it under.
  if (const auto where = ledger_.last_seen(r.VolumeId)) {
    c.instance_id = where->instance_id;
    c.device = where->device;
    c.delete_on_termination = where->delete_on_termination;
  }
  confirmed(std::move(c), [&] { inner().detach_volume(r); });
}

void ledger_ec2::attach_volume(const cloud::attach_volume_request& r) {
  change c;
  c.kind = change_kind::volume_attached;
  c.operation = "AttachVolume";
  c.volume_id = r.VolumeId;
  c.instance_id = r.InstanceId;
  c.device = r.Device;
  confirmed(std::move(c), [&] { inner().attach_volume(r); });
  // Runs only after a successful attach. The flag is left at its default of false, which is what
  // EC2 gives a freshly attached volume.
  ledger_.note_attachment(r.VolumeId, r.InstanceId, r.Device);
}

void ledger_ec2::modify_instance_attribute(const cloud::modify_instance_attribute_request& r) {
  change c;
  c.kind = change_kind::delete_on_termination_set;
  c.operation = "ModifyInstanceAttribute";
  c.instance_id = r.InstanceId;
  // A mapping that names only a device adds nothing, so volume_ids can be shorter than the
  // request's list.
  for (const auto& m : r.BlockDeviceMappings)
    if (m.Ebs && m.Ebs->VolumeId) c.volume_ids.push_back(*m.Ebs->VolumeId);
  confirmed(std::move(c), [&] { inner().modify_instance_attribute(r); });
}

cloud::copy_snapshot_response ledger_ec2::copy_snapshot(const cloud::copy_snapshot_request& r) {
  change c;
  c.kind = change_kind::snapshot_copied;
  c.operation = "CopySnapshot";
  // The source must be set before the call, because settle_copy finds a copy of unknown outcome by
  // this ID.
  c.source_snapshot_id = r.SourceSnapshotId;
  c.source_region = r.SourceRegion;
  return confirmed(
      std::move(c), [&] { return inner().copy_snapshot(r); },
      [this](change& made, const cloud::copy_snapshot_response& reply) {
        made.snapshot_id = reply.SnapshotId;
        ledger_.record(std::move(made));
      });
}

void ledger_ec2::modify_snapshot_attribute(const cloud::modify_snapshot_attribute_request& r) {
  // A dry run only asks whether the call would be allowed and changes nothing, so it goes past the
  // ledger.
  if (r.DryRun) return inner().modify_snapshot_attribute(r);
  change c;
  c.kind = r.OperationType == "remove" ? change_kind::share_removed : change_kind::snapshot_shared;
  c.operation = "ModifySnapshotAttribute";
  c.snapshot_id = r.SnapshotId;
  c.region = r.region;
  c.profile = r.profile;
  c.account = r.UserIds.empty() ? std::string() : r.UserIds.front();
  confirmed(std::move(c), [&] { inner().modify_snapshot_attribute(r); });
}

void change_ledger::settle_copy(change copy) {
  // A copy already confirmed ends the call here, so finding it again in a later attempt adds no
  // second record.
  for (const auto& c : changes_)
    if (c.kind == change_kind::snapshot_copied && c.confirmed && c.snapshot_id == copy.snapshot_id)
      return;
  // Unknown copies of the same source give way to the one found: an unknown copy of snap-a,
  // settled with the copy snap-b, leaves a single confirmed record for snap-b.
  std::erase_if(changes_, [&](const change& c) {
    return c.kind == change_kind::snapshot_copied && !c.confirmed &&
           c.source_snapshot_id == copy.source_snapshot_id;
  });
  copy.kind = change_kind::snapshot_copied;
  copy.operation = "CopySnapshot";
  copy.confirmed = true;
  copy.attempt = attempt_;
  copy.time = clock_();
  changes_.push_back(std::move(copy));
}

std::string new_client_token() { return cloud::new_uuid4(); }

}  // namespace restore
