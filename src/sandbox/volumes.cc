// The volume operations: DescribeVolumes, CreateVolume (idempotent by client
// token), AttachVolume and DetachVolume, and the clock that settles the
// transitional states (creating, attaching, detaching).
#include <algorithm>
#include <cmath>
#include <set>

#include "sandbox/handlers.h"
#include "sandbox/paging.h"
#include "sandbox/reply_xml.h"
#include "sandbox/request.h"

namespace sandbox {

namespace {

// Ends the transition a volume is in, with no check of time or call count: tick_volumes decides
// when that is due. At most one branch runs per call, and a volume in no transition is left as it
// is.
void settle_volume(world& w, volume& v) {
  if (v.state == "creating") {
    // "gone" is marked here and the volume dropped by tick_volumes.
    v.state = w.knobs.volume_creating_ends_in;
  } else if (v.attached && v.attached->status == "attaching") {
    // The volume's own state has been "in-use" since attach_volume, so only the attachment's
    // status changes here.
    v.attached->status = "attached";
  } else if (v.attached && v.attached->status == "detaching") {
    // The instance keeps its device entry through the whole detaching phase and loses it here. If
    // the instance is no longer found, only the volume's side is cleared.
    if (instance* in = w.find_instance(v.attached->instance_id)) {
      auto& d = in->devices;
      d.erase(std::remove_if(d.begin(), d.end(),
                             [&](const device_ref& r) { return r.volume_id == v.id; }),
              d.end());
    }
    // This has to follow the lookup above, because the instance id is read from the attachment
    // being destroyed.
    v.attached.reset();
    v.state = "available";
  }
}

using field = std::optional<std::string>;

// Maps each filter name to a function that reads the value to compare from a volume. The
// attachment filters give nullopt for an unattached volume, which keeps "no attachment" distinct
// from an empty string. The table is built once, on first use.
const filter_fields<volume>& volume_filters() {
  static const filter_fields<volume> fields = {
      {"volume-id", [](const volume& v) -> field { return v.id; }},
      {"status", [](const volume& v) -> field { return v.state; }},
      {"availability-zone", [](const volume& v) -> field { return v.zone; }},
      {"snapshot-id", [](const volume& v) -> field { return v.snapshot_id; }},
      {"volume-type", [](const volume& v) -> field { return v.volume_type; }},
      {"attachment.instance-id",
       [](const volume& v) -> field {
         return v.attached ? field(v.attached->instance_id) : std::nullopt;
       }},
      {"attachment.device",
       [](const volume& v) -> field {
         return v.attached ? field(v.attached->device) : std::nullopt;
       }},
  };
  return fields;
}

std::string create_volume_response(const volume& v, const std::string& rid) {
  response r("CreateVolume", rid);
  add_volume_fields(r.root, v);
  add_volume_tail(r.root, v);
  return r.str();
}

// The volume an earlier call with the same client token made, if any.
const volume* earlier_volume(world& w, const params& p, const std::optional<std::string>& token) {
  // An empty token counts as no token, matching create_volume, which records only non-empty ones.
  if (!token || token->empty()) return nullptr;
  auto it = w.volume_tokens.find(*token);
  if (it == w.volume_tokens.end()) return nullptr;
  // A token stands for one exact request: the stored fingerprint is compared before the earlier
  // volume is looked up.
  if (it->second.fingerprint != request_fingerprint(p)) token_mismatch(*token);
  // create_volume stores exactly one id per token, so front() is that volume. A null result makes
  // create_volume carry on as for a new request and replace the token's entry.
  return w.find_volume(it->second.resource_ids.front());
}

// The snapshot the volume is made from (null: an empty volume of Size GiB).
const snapshot* source_snapshot(world& w, const params& p,
                                const std::optional<std::int64_t>& size) {
  auto snapshot_id = get(p, "SnapshotId");
  // Because this throws when both are missing, a null return from this function means that size
  // holds a value. create_volume relies on that when it picks the volume's size.
  if ((!snapshot_id || snapshot_id->empty()) && !size)
    throw ec2_error("MissingParameter",
                    "The request must contain the parameter size or snapshotId");
  if (!snapshot_id || snapshot_id->empty()) return nullptr;
  check_snapshot_id(*snapshot_id);
  const snapshot* snap = w.find_snapshot(*snapshot_id);
  // A snapshot that exists but is not visible gets the same answer as one that does not exist.
  if (!snap || !visible(w, *snap))
    throw ec2_error("InvalidSnapshot.NotFound",
                    "The snapshot '" + *snapshot_id + "' does not exist.");
  if (snap->state != "completed")
    throw ec2_error("IncorrectState", "Snapshot is in invalid state - " + snap->state);
  // Equal sizes pass: for a snapshot of 8, a size of 7 throws, while 8 or more is accepted.
  // Without a size the snapshot's own is used, so there is nothing to compare.
  if (size && *size < snap->volume_size)
    throw ec2_error("InvalidParameterValue",
                    "Volume of size " + std::to_string(*size) + "GB is smaller than snapshot '" +
                        snap->id + "', expect size >= " + std::to_string(snap->volume_size) + "GB");
  return snap;
}

// Checks the final size, whether it was requested or taken from the snapshot. A snapshot of 8 with
// type st1 and no Size is therefore refused, as 8 is below the minimum of 125.
void check_type_and_size(const std::string& type, std::int64_t gib) {
  static const std::set<std::string> types = {"standard", "io1", "io2", "gp2", "sc1", "st1", "gp3"};
  if (!types.count(type))
    throw ec2_error("InvalidParameterValue", "Value (" + type +
                                                 ") for parameter volumeType is invalid. Valid "
                                                 "values: standard, io1, io2, gp2, sc1, st1, gp3");
  std::int64_t min_size = (type == "io1" || type == "io2")   ? 4
                          : (type == "st1" || type == "sc1") ? 125
                                                             : 1;
  // Both bounds are inclusive: 1024 is accepted for standard and 1025 is not, while the other
  // types go up to 16384.
  std::int64_t max_size = type == "standard" ? 1024 : 16384;
  if (gib < min_size || gib > max_size)
    throw ec2_error("InvalidParameterValue", "Volume of " + std::to_string(gib) +
                                                 "GiB is out of range for " + type +
                                                 " volumes: " + std::to_string(min_size) + "-" +
                                                 std::to_string(max_size) + "GiB");
}

bool takes_iops(const std::string& type) { return type == "gp3" || type == "io1" || type == "io2"; }

// Sorts the types into three groups: io1 and io2 must give iops, gp3 may, and the rest must not.
// The order matters, since the range check below dereferences iops and assumes a type that takes
// it.
void check_iops(const std::string& type, const std::optional<std::int64_t>& iops) {
  if (iops && !takes_iops(type))
    throw ec2_error("InvalidParameterCombination",
                    "The parameter iops is not supported for " + type + " volumes.");
  if (!iops && (type == "io1" || type == "io2"))
    throw ec2_error("MissingParameter",
                    "The parameter iops must be specified for " + type + " volumes.");
  if (!iops) return;
  std::int64_t lo = type == "gp3" ? 3000 : 100;
  // The upper bound depends on the type: 70000 is too high for io1 (64000) but passes for io2
  // (256000), and gp3 stops at 16000.
  std::int64_t hi = type == "gp3" ? 16000 : type == "io1" ? 64000 : 256000;
  if (*iops < lo)
    throw ec2_error("InvalidParameterValue", "Volume iops of " + std::to_string(*iops) +
                                                 " is too low; minimum is " + std::to_string(lo) +
                                                 ".");
  if (*iops > hi)
    throw ec2_error("InvalidParameterValue", "Volume iops of " + std::to_string(*iops) +
                                                 " is too high; maximum is " + std::to_string(hi) +
                                                 ".");
}

// An absent throughput passes for every type; create_volume then fills in 125 for gp3 alone.
void check_throughput(const std::string& type, const std::optional<std::int64_t>& throughput) {
  if (throughput && type != "gp3")
    throw ec2_error("InvalidParameterCombination",
                    "The parameter throughput is not supported for " + type + " volumes.");
  if (throughput && (*throughput < 125 || *throughput > 1000))
    throw ec2_error("InvalidParameterValue",
                    "Throughput of " + std::to_string(*throughput) +
                        " MiB/s is out of range; it must be between 125 and 1000.");
}

// How EC2 loads a new volume: at the rate asked for; at once for a
// snapshot with fast snapshot restore enabled in the zone; else at the
// default rate, from nothing.
void start_initialization(world& w, volume& v, const snapshot* snap,
                          const std::optional<std::int64_t>& rate) {
  // Without a snapshot there is nothing to load, so the initialization fields stay untouched.
  // describe_volume_status leaves out the initialization details when the type is empty.
  if (!snap) return;
  v.initialization_began = lifecycle_now();
  // A requested rate is tested first and so wins over fast restore: the volume starts from 0 even
  // in a zone where fast restore is enabled.
  if (rate) {
    v.initialization_type = "provisioned-rate";
    v.initialization_rate = static_cast<double>(*rate);
    v.initialization_from = 0;
    return;
  }
  v.initialization_type = "default";
  // The lookup uses the volume's zone, so the caller must set v.zone before calling this function.
  const auto fsr = snap->fast_restores.find(v.zone);
  if (fsr != snap->fast_restores.end() && fsr->second == "enabled") {
    // Progress starts at 100 and the start time set above is cleared, since no loading is left to
    // measure.
    v.initialization_from = 100;
    v.initialization_began.reset();
    return;
  }
  v.initialization_rate = w.knobs.initialization_default_mib_per_s;
  v.initialization_from = 0;
}

// Runs before start_initialization copies the rate into the volume. The lower bound of 100 also
// keeps a provisioned rate from being zero, which matters because describe_volume_status divides
// by it.
void check_initialization_rate(const world& w, const snapshot* snap,
                               const std::optional<std::int64_t>& rate) {
  if (!rate) return;
  if (!w.knobs.initialization_rate_supported)
    throw ec2_error("InvalidParameter",
                    "The parameter VolumeInitializationRate is not supported in this Region.");
  if (!snap)
    throw ec2_error("InvalidParameterCombination",
                    "The parameter VolumeInitializationRate is supported only for volumes created "
                    "from snapshots.");
  if (*rate < 100 || *rate > 300)
    throw ec2_error("InvalidParameterValue",
                    "Value (" + std::to_string(*rate) +
                        ") for parameter VolumeInitializationRate is invalid. The volume "
                        "initialization rate must be between 100 and 300 MiB/s.");
}

std::string attachment_response(const std::string& action, const volume& v,
                                const std::string& rid) {
  response r(action, rid);
  add_attachment(r.root, v);
  return r.str();
}

}  // namespace

// Advances each volume in transition by one step, then drops those that ended as "gone". With
// calls_left at 2 and no deadline, the first two calls count down to 0 and the third settles the
// volume.
void tick_volumes(world& w) {
  for (auto& v : w.volumes) {
    bool moving = v.state == "creating" || (v.attached && v.attached->status != "attached");
    if (!moving) continue;
    // A deadline takes precedence over the call count: while it is set, calls_left is neither read
    // nor changed, however often this runs.
    if (v.settles_at) {
      if (!transition_over(*v.settles_at)) continue;
      v.settles_at.reset();
      settle_volume(w, v);
    } else if (v.calls_left > 0) {
      --v.calls_left;
    } else {
      settle_volume(w, v);
    }
  }
  // Erasing waits until the loop is done, because removing elements inside it would invalidate its
  // iterators. Pointers and references into w.volumes held from before this call may no longer be
  // valid after it.
  auto& vs = w.volumes;
  vs.erase(std::remove_if(vs.begin(), vs.end(), [](const volume& v) { return v.state == "gone"; }),
           vs.end());
}

std::int64_t default_iops(const std::string& type, std::int64_t size) {
  // Three per unit of size, held within 100 and 16000: size 20 gives 60, raised to 100; size 500
  // gives 1500; size 6000 gives 18000, cut to 16000.
  if (type == "gp2") return std::clamp<std::int64_t>(size * 3, 100, 16000);
  return 3000;
}

// Ids are checked up front, so one unknown id fails the whole request instead of being skipped.
// Ids and filters both narrow the result: a volume has to satisfy both.
std::string describe_volumes(world& w, const params& p, const std::string& rid) {
  std::vector<std::string> ids = list(p, "VolumeId");
  for (const auto& id : ids) volume_or_throw(w, id);
  std::vector<filter> fs = filters(p);
  std::vector<const volume*> chosen;
  for (const auto& v : w.volumes)
    if (named(ids, v.id) && passes(fs, v, volume_filters())) chosen.push_back(&v);
  // Paging counts the volumes left after filtering, so begin and end index into chosen, not into
  // w.volumes.
  page pg = paginate(w, p, chosen.size(), !ids.empty(), "volumeSet", 500);
  response r("DescribeVolumes", rid);
  pugi::xml_node set = r.root.append_child("volumeSet");
  for (std::size_t i = pg.begin; i < pg.end; ++i) add_volume(set.append_child("item"), *chosen[i]);
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  return r.str();
}

// Validates the whole request before building the volume, and stores the volume and its token only
// at the end, so a refused request leaves neither behind. A repeated token returns before the
// other parameters are validated.
std::string create_volume(world& w, const params& p, const std::string& rid) {
  auto token = get(p, "ClientToken");
  check_client_token(token);
  if (const volume* earlier = earlier_volume(w, p, token))
    return create_volume_response(*earlier, rid);

  std::string zone = need(p, "AvailabilityZone");
  if (!w.zone_exists(zone))
    throw ec2_error("InvalidParameterValue", "Invalid availability zone: [" + zone + "]");
  auto size = get_int(p, "Size");
  const snapshot* snap = source_snapshot(w, p, size);
  // The dereference of snap holds because source_snapshot has already thrown if neither a size nor
  // a snapshot was given.
  std::int64_t gib = size ? *size : snap->volume_size;
  std::string type = get(p, "VolumeType").value_or("gp2");
  check_type_and_size(type, gib);
  auto iops = get_int(p, "Iops");
  check_iops(type, iops);
  auto throughput = get_int(p, "Throughput");
  check_throughput(type, throughput);
  auto rate = get_int(p, "VolumeInitializationRate");
  check_initialization_rate(w, snap, rate);
  auto tag_specs = tag_specifications(p, {"volume"});

  volume v;
  v.id = w.new_id("vol");
  v.zone = zone;
  v.size = gib;
  v.volume_type = type;
  // Only gp2, gp3, io1 and io2 get a value here. The default serves just gp2 and gp3, since
  // check_iops has already insisted on a value for io1 and io2.
  if (takes_iops(type) || type == "gp2") v.iops = iops ? *iops : default_iops(type, gib);
  if (type == "gp3") v.throughput = throughput.value_or(125);
  v.snapshot_id = snap ? snap->id : "";
  v.state = "creating";
  v.calls_left = w.knobs.volume_creating_calls;
  // With the knob at 0 this is nullopt, and tick_volumes falls back to the call count set on the
  // line before.
  v.settles_at = transition_deadline(w.knobs.seconds.volume_creating);
  v.create_time = now_timestamp();
  // For a volume made from a snapshot, the snapshot alone decides encryption, and the request's
  // Encrypted parameter is not read.
  v.encrypted = snap ? snap->encrypted : get_bool(p, "Encrypted");
  v.tags = tag_specs["volume"];
  v.client_token = token.value_or("");
  start_initialization(w, v, snap, rate);
  // Recorded only once the checks have passed, so a client can correct a refused request and send
  // it again under the same token.
  if (token && !token->empty()) w.volume_tokens[*token] = {request_fingerprint(p), {v.id}, ""};
  // The vector stores a copy, so changes to the local v after this point would be lost. Growth may
  // also move the stored volumes and invalidate earlier pointers to them.
  w.volumes.push_back(v);
  return create_volume_response(w.volumes.back(), rid);
}

std::string describe_volume_status(world& w, const params& p, const std::string& rid) {
  std::vector<std::string> ids = list(p, "VolumeId");
  for (const auto& id : ids) volume_or_throw(w, id);
  std::vector<const volume*> chosen;
  for (const auto& v : w.volumes)
    if (named(ids, v.id)) chosen.push_back(&v);
  page pg = paginate(w, p, chosen.size(), !ids.empty(), "volumeStatusSet", 1000);
  response r("DescribeVolumeStatus", rid);
  pugi::xml_node set = r.root.append_child("volumeStatusSet");
  for (std::size_t i = pg.begin; i < pg.end; ++i) {
    const volume& v = *chosen[i];
    pugi::xml_node item = set.append_child("item");
    response::add(item, "volumeId", v.id);
    response::add(item, "availabilityZone", v.zone);
    pugi::xml_node status = item.append_child("volumeStatus");
    response::add(status, "status", "ok");
    pugi::xml_node details = status.append_child("details");
    for (const auto& [name, value] :
         {std::pair{"io-enabled", "passed"}, std::pair{"io-performance", "not-applicable"}}) {
      pugi::xml_node d = details.append_child("item");
      response::add(d, "name", name);
      response::add(d, "status", value);
    }
    item.append_child("eventsSet");
    item.append_child("actionsSet");
    // This must stay the last section of the item, because continue skips whatever follows it for
    // volumes without initialization data.
    if (v.initialization_type.empty()) continue;
    // EC2 reports whole percents, and an estimate only for a provisioned rate.
    const double progress = initialization_progress(v);
    pugi::xml_node init = item.append_child("initializationStatusDetails");
    response::add(init, "initializationType", v.initialization_type);
    // The cast drops the fraction, so 99.9 is reported as 99, and 100 appears only when loading is
    // complete.
    response::add(init, "progress", static_cast<std::int64_t>(progress));
    if (v.initialization_type == "provisioned-rate") {
      // Uses the unrounded progress. At 50 percent, a volume of size 8 has 0.5 * 8 * 1024 = 4096
      // MiB left; at a rate of 100 that takes 40.96 s, reported as 41.
      const double left_mib = (100.0 - progress) / 100.0 * static_cast<double>(v.size) * 1024.0;
      response::add(init, "estimatedTimeToCompleteInSeconds",
                    static_cast<std::int64_t>(std::ceil(left_mib / v.initialization_rate)));
    }
  }
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  return r.str();
}

// Accepts only a settled attachment, so a volume still attaching or already detaching is refused.
// The error names the attachment's status if there is one, otherwise the volume's state.
std::string detach_volume(world& w, const params& p, const std::string& rid) {
  volume& v = volume_or_throw(w, need(p, "VolumeId"));
  if (!v.attached || v.attached->status != "attached")
    throw ec2_error("IncorrectState", "Volume '" + v.id + "' is in the '" +
                                          (v.attached ? v.attached->status : v.state) + "' state.");
  auto iid = get(p, "InstanceId");
  auto dev = get(p, "Device");
  // InstanceId and Device are optional, but one that is given must match the current attachment.
  if ((iid && *iid != v.attached->instance_id) || (dev && *dev != v.attached->device))
    throw ec2_error("InvalidAttachment.NotFound", "Volume '" + v.id +
                                                      "' is not attached as given to instance '" +
                                                      iid.value_or(v.attached->instance_id) + "'");
  instance* in = w.find_instance(v.attached->instance_id);
  // If the instance is no longer found, its state checks are skipped and the detach goes ahead.
  if (in) {
    // The root volume needs a stopped instance, whereas other volumes can also leave a running
    // one.
    if (v.attached->device == in->root_device_name && in->state != "stopped")
      throw ec2_error("IncorrectInstanceState",
                      "Unable to detach root volume '" + v.id + "' from instance '" + in->id + "'");
    if (in->state != "running" && in->state != "stopped")
      throw ec2_error("IncorrectInstanceState",
                      "The instance '" + in->id + "' is not in a valid state for this operation.");
  }
  // Only the attachment's status changes now. The volume stays "in-use" and the device name stays
  // taken until settle_volume finishes the detach.
  v.attached->status = "detaching";
  v.calls_left = w.knobs.volume_detaching_calls;
  v.settles_at = transition_deadline(w.knobs.seconds.volume_detaching);
  return attachment_response("DetachVolume", v, rid);
}

std::string attach_volume(world& w, const params& p, const std::string& rid) {
  std::string device = need(p, "Device");
  instance& in = instance_or_throw(w, need(p, "InstanceId"));
  volume& v = volume_or_throw(w, need(p, "VolumeId"));
  if (in.state != "running" && in.state != "stopped")
    throw ec2_error("IncorrectInstanceState",
                    "Instance '" + in.id + "' is not 'running' or 'stopped'.");
  // The attachment exists from the start of attaching to the end of detaching, so this refuses
  // volumes in either phase too. Testing it before the state gives them VolumeInUse rather than
  // IncorrectState.
  if (v.attached) throw ec2_error("VolumeInUse", v.id + " is already attached to an instance");
  if (v.state != "available")
    throw ec2_error("IncorrectState", "Volume '" + v.id + "' is in the '" + v.state + "' state.");
  if (v.zone != in.zone)
    throw ec2_error("InvalidVolume.ZoneMismatch",
                    "The volume '" + v.id + "' is not in the same availability zone as instance '" +
                        in.id + "'");
  if (!valid_device_name(device))
    throw ec2_error("InvalidParameterValue", "Value (" + device +
                                                 ") for parameter device is invalid. " + device +
                                                 " is not a valid EBS device name.");
  // The list still holds devices that are attaching or detaching, so their names cannot be reused
  // until a detach has settled.
  for (const auto& d : in.devices)
    if (d.device_name == device)
      throw ec2_error("InvalidParameterValue", "Invalid value '" + device +
                                                   "' for unixDevice. Attachment point " + device +
                                                   " is already in use");
  // The volume becomes "in-use" at once; the attaching phase shows only in the attachment's
  // status.
  v.state = "in-use";
  v.attached = attachment{in.id, device, "attaching", now_timestamp(), false};
  v.calls_left = w.knobs.volume_attaching_calls;
  v.settles_at = transition_deadline(w.knobs.seconds.volume_attaching);
  // Added now rather than when the attach settles, so that a second attach cannot claim the same
  // device name in between.
  in.devices.push_back({device, v.id});
  return attachment_response("AttachVolume", v, rid);
}

}  // namespace sandbox
