// The instance operations: DescribeInstances, DescribeInstanceStatus,
// RunInstances (idempotent by
// client token, one instance with the image's root volume), StopInstances,
// StartInstances and ModifyInstanceAttribute (delete-on-termination only).
#include <algorithm>

#include "base/text.h"
#include "sandbox/handlers.h"
#include "sandbox/paging.h"
#include "sandbox/reply_xml.h"
#include "sandbox/request.h"

namespace sandbox {

namespace {

// An instance that has just come to running: its status checks initialize
// for the scenario's describes or seconds.
void start_status_checks(const world& w, instance& in) {
  // Both clocks are set here. checks_initializing goes by the deadline when there is one and turns
  // to the count only without it.
  in.status_describes_left = w.knobs.status_initializing_describes;
  in.status_settles_at = transition_deadline(w.knobs.seconds.status_initializing);
}

// A describe that shows the instance is one step of its clock.
void observe_instance(const world& w, instance& in) {
  // The other states do not move by themselves. Returning here also keeps a describe of a running
  // instance from restarting its status checks.
  if (in.state != "pending" && in.state != "stopping") return;
  // A deadline takes precedence over the count: until it has passed, describes_left is not
  // touched, however often the instance is described.
  if (in.settles_at) {
    if (!transition_over(*in.settles_at)) return;
    in.settles_at.reset();
  } else if (in.describes_left > 0) {
    // With describes_left at 2, the first two describes still show the old state and the third one
    // moves on. At 0 the first describe already shows the end state.
    --in.describes_left;
    return;
  }
  // The scenario chooses where a transition ends, so a pending instance may come to terminated
  // instead of running, and clients can be tested against a launch that fails.
  const std::string& end =
      in.state == "pending" ? w.knobs.pending_ends_in : w.knobs.stopping_ends_in;
  // A reason is recorded only for an end outside the two ordinary states. A pending instance that
  // ends in stopped therefore gets none.
  if (end != "running" && end != "stopped") {
    in.state_reason_code = w.knobs.end_reason_code;
    in.state_reason_message = w.knobs.end_reason_message;
  }
  in.state = end;
  // The checks start at the move to running. When a DescribeInstanceStatus brings that move about,
  // the same call also takes the first step of the checks' clock.
  if (end == "running") start_status_checks(w, in);
}

// One DescribeInstanceStatus answer about a running instance is one step of
// its checks' clock: true while they still initialize.
bool checks_initializing(instance& in) {
  if (in.status_settles_at) {
    if (!transition_over(*in.status_settles_at)) return true;
    in.status_settles_at.reset();
    // start_status_checks set the count along with the deadline. Left standing, it would make the
    // next calls report initializing again after the checks had come to their result.
    in.status_describes_left = 0;
    return false;
  }
  // Without a deadline, a count of 2 gives two answers of initializing, and the third shows the
  // scenario's outcome.
  if (in.status_describes_left > 0) {
    --in.status_describes_left;
    return true;
  }
  return false;
}

// An InstanceStatusSummary or EbsStatusSummary: the status and its one
// check, reachability, as EC2 names them.
void add_status_summary(pugi::xml_node item, const char* name, const std::string& status) {
  pugi::xml_node summary = item.append_child(name);
  response::add(summary, "status", status);
  // An instance that is not running has no check to report, so the summary ends with its status
  // and has no details element.
  if (status == "not-applicable") return;
  // The check has its own words for two outcomes: ok becomes passed and impaired becomes failed.
  // Any other status is repeated as it stands.
  const std::string check = status == "ok"         ? "passed"
                            : status == "impaired" ? "failed"
                                                   : status;  // initializing, insufficient-data
  pugi::xml_node detail = summary.append_child("details").append_child("item");
  response::add(detail, "name", "reachability");
  response::add(detail, "status", check);
  if (status == "impaired") response::add(detail, "impairedSince", now_timestamp());
}

using field = std::optional<std::string>;

// Maps a filter's name to the function that reads its value from an instance. The table is static
// because callers get a reference to it. A new filter needs only a row here.
const filter_fields<instance>& instance_filters() {
  static const filter_fields<instance> fields = {
      {"instance-id", [](const instance& in) -> field { return in.id; }},
      {"instance-state-name", [](const instance& in) -> field { return in.state; }},
      {"availability-zone", [](const instance& in) -> field { return in.zone; }},
      {"subnet-id", [](const instance& in) -> field { return in.subnet_id; }},
      {"image-id", [](const instance& in) -> field { return in.image_id; }},
      {"client-token", [](const instance& in) -> field { return in.client_token; }},
  };
  return fields;
}

// Missing IDs are collected rather than refused one by one, so a single error names them all: two
// unknown IDs give the plural text with both, joined by a comma. An empty list passes, which lets
// a describe without IDs go on.
void check_instances_exist(world& w, const std::vector<std::string>& ids) {
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    check_instance_id(id);
    if (!w.find_instance(id)) missing.push_back(id);
  }
  if (missing.size() == 1)
    throw ec2_error("InvalidInstanceID.NotFound",
                    "The instance ID '" + missing[0] + "' does not exist");
  if (!missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    throw ec2_error("InvalidInstanceID.NotFound", "The instance IDs '" + joined + "' do not exist");
  }
}

// The reservationSet of the page: instances grouped by their reservation.
void add_reservations(world& w, pugi::xml_node set, const std::vector<instance*>& chosen,
                      const page& pg) {
  // Holds the instancesSet node of each reservation already written, so that a later instance of
  // the same reservation joins it. The map lives for one call: a reservation that spans two pages
  // gets an item on each. Reservations appear in the order of their first instance.
  std::map<std::string, pugi::xml_node> reservations;
  for (std::size_t i = pg.begin; i < pg.end; ++i) {
    instance& in = *chosen[i];
    // The step comes before the instance is written, so the reply shows the state after it. Only
    // instances on this page take a step; matches on other pages keep their clocks as they were.
    observe_instance(w, in);
    auto it = reservations.find(in.reservation_id);
    if (it == reservations.end()) {
      pugi::xml_node item = set.append_child("item");
      response::add(item, "reservationId", in.reservation_id);
      response::add(item, "ownerId", w.account_id);
      item.append_child("groupSet");
      it = reservations.emplace(in.reservation_id, item.append_child("instancesSet")).first;
    }
    add_instance(w, it->second.append_child("item"), in, true);
  }
}

// `made` must hold at least one instance, since the reservation ID is read from the first and
// stands for the whole reply. The launch and the repeated launch both answer through here.
std::string run_response(const world& w, const std::vector<const instance*>& made,
                         const std::string& rid) {
  response r("RunInstances", rid);
  response::add(r.root, "reservationId", made.front()->reservation_id);
  response::add(r.root, "ownerId", w.account_id);
  r.root.append_child("groupSet");
  pugi::xml_node set = r.root.append_child("instancesSet");
  // EC2 answers before the volumes are attached: the mapping is empty.
  for (const instance* in : made) add_instance(w, set.append_child("item"), *in, false);
  return r.str();
}

// The instances an earlier call with the same client token launched (none
// when the token is new or they are gone).
std::vector<const instance*> earlier_launch(world& w, const params& p,
                                            const std::optional<std::string>& token) {
  std::vector<const instance*> made;
  // An empty token counts as no token; run_instances likewise remembers only tokens that are not
  // empty.
  if (!token || token->empty()) return made;
  auto it = w.run_tokens.find(*token);
  if (it == w.run_tokens.end()) return made;
  // The parameters are compared before any instance is looked at, so a token reused for a
  // different request is not answered with the earlier launch.
  if (it->second.fingerprint != request_fingerprint(p)) token_mismatch(*token);
  for (const auto& id : it->second.resource_ids) {
    const instance* in = w.find_instance(id);
    if (in && in->state == "terminated")
      throw ec2_error(
          "IdempotentInstanceTerminated",
          "The client token '" + *token + "' belongs to an instance that has been terminated.");
    // An instance no longer in the world is passed over. If none is left, the list comes back
    // empty, run_instances launches anew, and the token's entry is replaced by the new launch.
    if (in) made.push_back(in);
  }
  return made;
}

// Both counts must be given, then their range is checked, then the sandbox's own limit. MinCount 1
// with MaxCount 5 passes and launches one instance, 3 with 2 is an invalid value, and 2 with 2 is
// valid but unsupported.
void check_counts(const params& p) {
  auto min_count = get_int(p, "MinCount");
  auto max_count = get_int(p, "MaxCount");
  if (!min_count)
    throw ec2_error("MissingParameter", "The request must contain the parameter MinCount");
  if (!max_count)
    throw ec2_error("MissingParameter", "The request must contain the parameter MaxCount");
  if (*min_count < 1 || *max_count < *min_count)
    throw ec2_error(
        "InvalidParameterValue",
        "Value (" + std::to_string(*min_count) +
            ") for parameter minCount is invalid. Expected a value between 1 and maxCount");
  if (*min_count > 1) throw ec2_error("Unsupported", "The sandbox launches one instance per call");
}

// The form of the ID is checked before the lookup, so a malformed ID and an unknown one get
// different error codes. The reference points into the world, which owns the image.
const image& launch_image(world& w, const params& p) {
  std::string image_id = need(p, "ImageId");
  if (!well_formed(image_id, "ami"))
    throw ec2_error("InvalidAMIID.Malformed",
                    "Invalid id: \"" + image_id + "\" (expecting \"ami-...\")");
  const image* img = w.find_image(image_id);
  if (!img)
    throw ec2_error("InvalidAMIID.NotFound", "The image id '[" + image_id + "]' does not exist");
  return *img;
}

// A request without a type gets m1.small, and that default goes through the same validity check as
// a named type.
std::string launch_type(const params& p) {
  std::string type = get(p, "InstanceType").value_or("m1.small");
  if (!valid_instance_type(type))
    throw ec2_error("InvalidParameterValue", "Invalid value '" + type + "' for InstanceType.");
  return type;
}

// Without a SubnetId the first subnet of the world serves as the default one. The reference stays
// good during the launch because run_instances adds only volumes and instances.
const subnet& launch_subnet(world& w, const params& p) {
  if (auto sid = get(p, "SubnetId")) {
    const subnet* sn = w.find_subnet(*sid);
    if (!sn)
      throw ec2_error("InvalidSubnetID.NotFound", "The subnet ID '" + *sid + "' does not exist");
    return *sn;
  }
  if (w.subnets.empty()) throw ec2_error("VPCIdNotSpecified", "No default VPC for this user");
  return w.subnets.front();
}

// The group IDs by ID and by name; the "default" group when none is named.
std::vector<std::string> launch_groups(world& w, const params& p, const subnet& sn) {
  // Groups given by ID are kept as they are once found; those given by name are turned into IDs
  // and added after them. The instance thus stores IDs only.
  std::vector<std::string> groups = list(p, "SecurityGroupId");
  for (const auto& g : groups)
    if (!w.find_group(g))
      throw ec2_error(
          "InvalidGroup.NotFound",
          "The security group '" + g + "' does not exist in VPC '" + vpc_of(sn.id) + "'");
  for (const auto& name : list(p, "SecurityGroup")) {
    const security_group* found = nullptr;
    for (const auto& g : w.security_groups)
      if (g.name == name) found = &g;
    if (!found)
      throw ec2_error("InvalidGroup.NotFound", "The security group '" + name +
                                                   "' does not exist in default VPC '" +
                                                   vpc_of(sn.id) + "'");
    groups.push_back(found->id);
  }
  // The default group comes in only when the request names no group at all. In a world without a
  // group of that name the list stays empty and the launch goes on.
  if (groups.empty())
    for (const auto& g : w.security_groups)
      if (g.name == "default") groups.push_back(g.id);
  return groups;
}

std::optional<std::string> launch_key(world& w, const params& p) {
  auto key = get(p, "KeyName");
  if (key && std::find(w.key_pairs.begin(), w.key_pairs.end(), *key) == w.key_pairs.end())
    throw ec2_error("InvalidKeyPair.NotFound", "The key pair '" + *key + "' does not exist");
  return key;
}

// An ARN wins over a name. A name is made into an ARN of this account: `web` in account
// 123456789012 gives arn:aws:iam::123456789012:instance-profile/web. With neither, the instance
// has no profile.
std::optional<std::string> launch_profile_arn(world& w, const params& p) {
  if (auto arn = get(p, "IamInstanceProfile.Arn")) {
    if (!valid_profile_arn(*arn))
      throw ec2_error("InvalidParameterValue", "Value (" + *arn +
                                                   ") for parameter iamInstanceProfile.arn is "
                                                   "invalid. Invalid IAM Instance Profile ARN");
    return *arn;
  }
  if (auto name = get(p, "IamInstanceProfile.Name"))
    return "arn:aws:iam::" + w.account_id + ":instance-profile/" + *name;
  return std::nullopt;
}

// These members are refused rather than ignored, so a client does not take a launch for one that
// honoured its own block device mapping. A request without a market type passes.
void check_unsupported_launch_members(const params& p) {
  if (!indexes(p, "BlockDeviceMapping").empty())
    throw ec2_error("Unsupported",
                    "The sandbox launches with the image's block device mapping only");
  if (auto market = get(p, "InstanceMarketOptions.MarketType");
      market && *market != "spot" && *market != "capacity-block")
    throw ec2_error("InvalidParameterValue", "Invalid value '" + *market + "' for MarketType");
}

// The image's root volume, attached to the new instance.
volume root_volume(world& w, const image& img, instance& in, std::vector<tag> tags) {
  // The instance's ID, zone, root device name and launch time are copied from `in`, so they must
  // be set before this call. The volume is returned for the caller to store; it is not in the
  // world yet.
  volume root;
  root.id = w.new_id("vol");
  root.zone = in.zone;
  root.size = img.root_size;
  root.volume_type = img.root_volume_type;
  root.iops = default_iops(root.volume_type, root.size);
  if (root.volume_type == "gp3") root.throughput = 125;
  // Only these four types keep an IOPS figure. For another type, such as standard, the figure set
  // above is taken away again.
  if (root.volume_type != "gp2" && root.volume_type != "gp3" && root.volume_type != "io1" &&
      root.volume_type != "io2")
    root.iops.reset();
  root.snapshot_id = img.root_snapshot_id;
  root.state = "in-use";
  root.create_time = in.launch_time;
  root.tags = std::move(tags);
  root.attached = attachment{in.id, in.root_device_name, "attached", in.launch_time, true};
  // The link is kept on both sides: the device entry names the volume, and the volume's attachment
  // names the instance. root_attached and modify_instance_attribute follow the entry and then look
  // at the attachment.
  in.devices.push_back({in.root_device_name, root.id});
  return root;
}

// `before` carries the earlier states, while the current ones are read from the world here, so the
// change must be made before this is called. The IDs must belong to existing instances, since the
// lookup result is used unchecked.
std::string state_change(const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& before, world& w,
                         const std::string& rid) {
  response r(action, rid);
  pugi::xml_node set = r.root.append_child("instancesSet");
  for (const auto& [id, previous] : before) {
    pugi::xml_node item = set.append_child("item");
    response::add(item, "instanceId", id);
    add_state(item, "currentState", w.find_instance(id)->state);
    add_state(item, "previousState", previous);
  }
  return r.str();
}

// Resolves the whole list before the caller changes anything, so an unknown ID refuses the call
// for the others too. The result points into the world; the callers add no instance while they
// hold it.
std::vector<instance*> instances_named(world& w, const params& p) {
  std::vector<std::string> ids = list(p, "InstanceId");
  if (ids.empty())
    throw ec2_error("MissingParameter", "The request must contain the parameter InstanceId");
  std::vector<instance*> out;
  for (const auto& id : ids) out.push_back(&instance_or_throw(w, id));
  return out;
}

// A device entry alone is not enough: its volume must still exist and be attached. A root volume
// on its way out (detaching) does not count, while one still attaching does.
bool root_attached(const world& w, const instance& in) {
  for (const auto& d : in.devices) {
    if (d.device_name != in.root_device_name) continue;
    for (const auto& v : w.volumes)
      if (v.id == d.volume_id && v.attached && v.attached->status != "detaching") return true;
  }
  return false;
}

}  // namespace

std::string describe_instances(world& w, const params& p, const std::string& rid) {
  std::vector<std::string> ids = list(p, "InstanceId");
  // An unknown ID refuses the call, whereas filters that match nothing give an empty
  // reservationSet.
  check_instances_exist(w, ids);
  std::vector<filter> fs = filters(p);
  std::vector<instance*> chosen;
  for (auto& in : w.instances)
    if (named(ids, in.id) && passes(fs, in, instance_filters())) chosen.push_back(&in);
  // Paging works on the number of matches, so the page's begin and end are positions in `chosen`,
  // not in the world's list of instances.
  page pg = paginate(w, p, chosen.size(), !ids.empty(), "instancesSet", 1000);
  response r("DescribeInstances", rid);
  add_reservations(w, r.root.append_child("reservationSet"), chosen, pg);
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  return r.str();
}

std::string describe_instance_status(world& w, const params& p, const std::string& rid) {
  std::vector<std::string> ids = list(p, "InstanceId");
  check_instances_exist(w, ids);
  const bool all = get_bool(p, "IncludeAllInstances");
  response r("DescribeInstanceStatus", rid);
  pugi::xml_node set = r.root.append_child("instanceStatusSet");
  for (auto& in : w.instances) {
    if (!named(ids, in.id)) continue;
    // The step is taken even if the instance is then left out of the reply. A pending instance
    // that is polled without IncludeAllInstances therefore still reaches running and appears.
    observe_instance(w, in);
    const bool running = in.state == "running";
    // EC2 leaves out every instance that is not running unless asked.
    if (!running && !all) continue;
    // Results given for the instance itself replace those the scenario sets for all instances.
    const status_check_results& ends = in.status_checks ? *in.status_checks : w.knobs.status_checks;
    // Asked once and kept, because each call takes a step of the checks' clock: asking for each
    // summary would use up as many as three steps in one answer. The test of `running` comes first
    // so that other instances take no step.
    const bool initializing = running && checks_initializing(in);
    const auto shown = [&](const std::string& outcome) -> std::string {
      if (!running) return "not-applicable";
      return initializing ? "initializing" : outcome;
    };
    pugi::xml_node item = set.append_child("item");
    response::add(item, "instanceId", in.id);
    response::add(item, "availabilityZone", in.zone);
    add_state(item, "instanceState", in.state);
    add_status_summary(item, "systemStatus", shown(ends.system));
    add_status_summary(item, "instanceStatus", shown(ends.instance));
    // An empty outcome leaves the element out altogether, even while the other checks are
    // initializing.
    if (!ends.attached_ebs.empty())
      add_status_summary(item, "attachedEbsStatus", shown(ends.attached_ebs));
  }
  return r.str();
}

std::string run_instances(world& w, const params& p, const std::string& rid) {
  auto token = get(p, "ClientToken");
  check_client_token(token);
  // The token is looked up before the other parameters are checked, so a repeated request is
  // answered from the instances it already made and creates nothing.
  if (auto made = earlier_launch(w, p, token); !made.empty()) return run_response(w, made, rid);

  // The checks run one after another, so a request with several mistakes is refused for the first
  // of them. No ID is drawn and no resource added until they have all passed.
  check_counts(p);
  const image& img = launch_image(w, p);
  std::string type = launch_type(p);
  const subnet& sn = launch_subnet(w, p);
  std::vector<std::string> groups = launch_groups(w, p, sn);
  auto key = launch_key(w, p);
  auto profile_arn = launch_profile_arn(w, p);
  check_unsupported_launch_members(p);
  auto tag_specs =
      tag_specifications(p, {"instance", "volume", "network-interface", "spot-instances-request"});

  // Everything is valid: make the instance and its root volume.
  instance in;
  in.id = w.new_id("i");
  in.reservation_id = w.new_id("r");
  in.image_id = img.id;
  in.instance_type = type;
  in.key_name = key;
  in.security_groups = groups;
  in.subnet_id = sn.id;
  in.zone = sn.zone;
  in.tags = tag_specs["instance"];
  if (profile_arn) {
    in.profile_arn = profile_arn;
    // The profile ID is derived from the instance ID without its "i-" prefix, so it is stable for
    // the instance: i-0abc1234def567890 gives AIPA0ABC1234DEF567890.
    in.profile_id = base::to_upper("AIPA" + in.id.substr(2, 17));
  }
  in.root_device_name = img.root_device_name;
  in.state = "pending";
  // The count and the deadline for leaving pending. observe_instance works them off as the
  // instance is described.
  in.describes_left = w.knobs.instance_pending_describes;
  in.settles_at = transition_deadline(w.knobs.seconds.instance_pending);
  // Separate from the pending clock: hide_new_instances counts this one down, and until it reaches
  // 0 a describe that names the instance is refused.
  in.unseen_describes = w.knobs.new_instance_not_found_describes;
  in.launch_time = now_timestamp();
  in.client_token = token.value_or("");
  // Must come after the fields above, which it copies, and before the instance is stored below,
  // because it adds the root device to `in` and the world receives a copy.
  volume root = root_volume(w, img, in, tag_specs["volume"]);

  // earlier_launch reads this entry when the token comes again: the fingerprint tells a true
  // repeat from a different request, and the ID finds the instance.
  if (token && !token->empty())
    w.run_tokens[*token] = {request_fingerprint(p), {in.id}, in.reservation_id};
  w.volumes.push_back(root);
  w.instances.push_back(in);
  return run_response(w, {&w.instances.back()}, rid);
}

namespace {

// Moves the named instances that are in `from` on to `to` for the scenario's
// describes or seconds; the reply lists every named instance's state before
// and after.
std::string begin_transition(world& w, const std::vector<instance*>& targets, const char* action,
                             const std::string& from, const std::string& to, int describes,
                             double seconds, const std::string& rid) {
  // Instances that are not in `from` are left alone but still listed. Stopping an instance that is
  // already stopped thus succeeds and reports stopped both as current and as previous state.
  std::vector<std::pair<std::string, std::string>> before;
  for (instance* in : targets) {
    before.emplace_back(in->id, in->state);
    if (in->state == from) {
      in->state = to;
      // Both clocks are overwritten, so nothing left from an earlier transition can shorten or
      // lengthen this one.
      in->describes_left = describes;
      in->settles_at = transition_deadline(seconds);
    }
  }
  return state_change(action, before, w, rid);
}

}  // namespace

std::string stop_instances(world& w, const params& p, const std::string& rid) {
  std::vector<instance*> targets = instances_named(w, p);
  // All targets are checked before one is moved: if the first is running and the second
  // terminated, the call is refused and the first keeps running. Instances already stopping or
  // stopped pass and stay as they are.
  for (instance* in : targets)
    if (in->state == "pending" || in->state == "shutting-down" || in->state == "terminated")
      throw ec2_error(
          "IncorrectInstanceState",
          "This instance '" + in->id + "' is not in a state from which it can be stopped.");
  return begin_transition(w, targets, "StopInstances", "running", "stopping",
                          w.knobs.instance_stopping_describes, w.knobs.seconds.instance_stopping,
                          rid);
}

std::string start_instances(world& w, const params& p, const std::string& rid) {
  std::vector<instance*> targets = instances_named(w, p);
  for (instance* in : targets) {
    // Pending and running instances pass and are reported unchanged, since begin_transition moves
    // only stopped ones.
    if (in->state == "stopping" || in->state == "shutting-down" || in->state == "terminated")
      throw ec2_error(
          "IncorrectInstanceState",
          "The instance '" + in->id + "' is not in a state from which it can be started.");
    // Only a stopped instance would really be started, so only there is the root volume required.
    // A client that swaps root volumes must have the new one attached under the root device name
    // before it starts the instance.
    if (in->state == "stopped" && !root_attached(w, *in))
      throw ec2_error("InvalidParameterValue",
                      "Invalid value '" + in->id +
                          "' for instanceId. Instance does not have a volume attached at root (" +
                          in->root_device_name + ")");
  }
  return begin_transition(w, targets, "StartInstances", "stopped", "pending",
                          w.knobs.instance_pending_describes, w.knobs.seconds.instance_pending,
                          rid);
}

std::string modify_instance_attribute(world& w, const params& p, const std::string& rid) {
  instance& in = instance_or_throw(w, need(p, "InstanceId"));
  auto attribute = get(p, "Attribute");
  std::vector<int> mappings = indexes(p, "BlockDeviceMapping");
  // Set when the request carries a parameter outside the block device mapping and the common ones,
  // which means that it tries to change a second attribute. The rfind from position 0 is a prefix
  // test.
  bool other = false;
  for (const auto& [k, v] : p)
    if (k != "Action" && k != "Version" && k != "InstanceId" && k != "Attribute" && k != "DryRun" &&
        k.rfind("BlockDeviceMapping.", 0) != 0)
      other = true;
  // Without mappings there is nothing to change: naming the attribute alone lacks its value, and
  // anything else is an attribute the sandbox does not handle.
  if (mappings.empty()) {
    if (attribute == "blockDeviceMapping")
      throw ec2_error("MissingParameter",
                      "The request must contain the parameter blockDeviceMapping");
    throw ec2_error("Unsupported", "The sandbox changes only the blockDeviceMapping attribute");
  }
  // The Attribute parameter may be left out when mappings are given; if present, it must name the
  // block device mapping.
  if ((attribute && *attribute != "blockDeviceMapping") || other)
    throw ec2_error("InvalidParameterCombination",
                    "Fields for multiple attribute types specified: blockDeviceMapping, " +
                        attribute.value_or("others"));
  if (in.state == "terminated" || in.state == "shutting-down")
    throw ec2_error("IncorrectInstanceState",
                    "The instance '" + in.id + "' is not in a valid state for this operation.");
  // Changes are collected first and applied after the loop, so a bad second mapping leaves the
  // first one's volume untouched.
  std::vector<std::pair<volume*, bool>> changes;
  for (int n : mappings) {
    std::string base = "BlockDeviceMapping." + std::to_string(n);
    std::string device = need(p, base + ".DeviceName");
    volume* v = nullptr;
    for (const auto& d : in.devices)
      if (d.device_name == device) v = w.find_volume(d.volume_id);
    // The device must lead to a volume that is attached and not detaching, because the flag to
    // change is kept in the volume's attachment.
    if (!v || !v->attached || v->attached->status == "detaching")
      throw ec2_error("InvalidInstanceAttributeValue",
                      "No device is currently mapped at " + device);
    // Naming the volume is optional. When it is given, it must be the one at that device, so a
    // client cannot change the flag of another volume by mistake.
    if (auto vid = get(p, base + ".Ebs.VolumeId"); vid && *vid != v->id)
      throw ec2_error("InvalidInstanceAttributeValue",
                      "No device is currently mapped at " + device + " for volume " + *vid);
    auto dot = get(p, base + ".Ebs.DeleteOnTermination");
    // A mapping without the flag is still checked but changes nothing.
    if (dot) changes.emplace_back(v, get_bool(p, base + ".Ebs.DeleteOnTermination"));
  }
  // Applied in request order, so when a device is named twice the later value stays.
  for (auto& [v, value] : changes) v->attached->delete_on_termination = value;
  response r("ModifyInstanceAttribute", rid);
  response::add_bool(r.root, "return", true);
  return r.str();
}

void hide_new_instances(world& w, const params& p) {
  std::string hidden;
  for (const auto& id : list(p, "InstanceId")) {
    instance* in = w.find_instance(id);
    // An unknown ID is passed over here and left to the describe's own check. With
    // unseen_describes at 2, two calls that name the instance are refused and the third one shows
    // it.
    if (!in || in->unseen_describes <= 0) continue;
    --in->unseen_describes;
    // The error names only the first hidden instance, but the loop goes on so that the others
    // count down in the same call. Two new instances with 1 left each cost a client one refused
    // call, not two.
    if (hidden.empty()) hidden = id;
  }
  if (!hidden.empty())
    throw ec2_error("InvalidInstanceID.NotFound",
                    "The instance ID '" + hidden + "' does not exist");
}

}  // namespace sandbox
