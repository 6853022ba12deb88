/*
 * Turns scenario JSON into a world and a world back into JSON, and holds the world's lookups,
 * timestamps and ID counter. world_from_json reads in a fixed order: lifecycle settings first,
 * since volumes and instances take defaults from them, then volumes, then the instances that
 * attach them, then a check of the volumes. Reading an instance may also add subnets, groups and
 * key pairs to the world. Regions and accounts are complete worlds of their own and go through the
 * same functions recursively. A value the readers reject ends the load with an exception that says
 * where it stood.
 */
#include "sandbox/state.h"
#include "sandbox/permissions.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace sandbox {

namespace {

using json = nlohmann::json;

// Ends the load with a message such as "scenario: volumes[vol-1].size: has the wrong type". Being
// noreturn, it lets functions like get_or end in a call to it without returning a value.
[[noreturn]] void bad(const std::string& where, const std::string& why) {
  throw std::runtime_error("scenario: " + where + ": " + why);
}

// Reads an optional value; a missing key and an explicit null both give the fallback. T follows
// the type of the fallback, so callers that pass a string literal must name std::string
// themselves.
template <typename T>
T get_or(const json& j, const char* key, T fallback, const std::string& where) {
  if (!j.contains(key) || j.at(key).is_null()) return fallback;
  try {
    return j.at(key).get<T>();
  } catch (const json::exception&) {
    // The library's own exception is replaced by one that names the place in the scenario.
    bad(where + "." + key, "has the wrong type");
  }
}

// For fields without which an entry makes no sense, such as IDs. Missing, null, empty and
// non-string values are refused alike, so the lookups by ID need not expect an empty one from
// here.
std::string need_string(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j.at(key).is_string() || j.at(key).get<std::string>().empty())
    bad(where, std::string("needs a non-empty string \"") + key + "\"");
  return j.at(key).get<std::string>();
}

// Keeps "not given" apart from "given but empty": an absent or null key gives nullopt, while "" is
// kept as a value.
std::optional<std::string> opt_string(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  if (!j.at(key).is_string()) bad(where + "." + key, "must be a string");
  return j.at(key).get<std::string>();
}

// Stricter than get_or, which lets the JSON library convert between kinds of numbers: 3000.5 is
// refused here instead of being cut to 3000.
std::optional<std::int64_t> opt_int(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  if (!j.at(key).is_number_integer()) bad(where + "." + key, "must be an integer");
  return j.at(key).get<std::int64_t>();
}

// Tags as a list of {"Key", "Value"} (order kept) or as an object.
std::vector<tag> read_tags(const json& j, const std::string& where) {
  std::vector<tag> tags;
  if (!j.contains("tags") || j.at("tags").is_null()) return tags;
  const json& t = j.at("tags");
  // The library's default object type sorts its keys, so this short form yields the tags in key
  // order. A scenario that cares about their order must use the list form.
  if (t.is_object()) {
    for (const auto& [k, v] : t.items()) {
      if (!v.is_string()) bad(where + ".tags." + k, "must be a string");
      tags.push_back({k, v.get<std::string>()});
    }
    return tags;
  }
  if (!t.is_array()) bad(where + ".tags", "must be a list or an object");
  for (const json& item : t) {
    if (!item.is_object() || !item.contains("Key") || !item.at("Key").is_string())
      bad(where + ".tags", "every tag needs a string \"Key\"");
    // A tag without a "Value", or with a null one, gets the empty string.
    tags.push_back(
        {item.at("Key").get<std::string>(), get_or<std::string>(item, "Value", "", where)});
  }
  return tags;
}

// Writes the list form, which keeps the order of the tags when the dump is read again.
json tags_json(const std::vector<tag>& tags) {
  json out = json::array();
  for (const tag& t : tags) out.push_back({{"Key", t.Key}, {"Value", t.Value}});
  return out;
}

// Lets callers loop over a list that may be absent. The result is a reference, so the empty list
// has to be static to outlive the call. A value that is present but not a list is refused.
const json& list_of(const json& j, const char* key) {
  static const json empty = json::array();
  if (!j.contains(key) || j.at(key).is_null()) return empty;
  if (!j.at(key).is_array()) bad(key, "must be a list");
  return j.at(key);
}

// Checks the instances' states and also the states named by the lifecycle's pending_ends_in and
// stopping_ends_in.
bool known_instance_state(const std::string& s) {
  return s == "pending" || s == "running" || s == "stopping" || s == "stopped" ||
         s == "shutting-down" || s == "terminated";
}

// Lays the given results over the defaults passed in as out. With {"system": "impaired"} the
// instance and attached_ebs results keep the values of those defaults.
status_check_results read_status_checks(const json& j, status_check_results out,
                                        const std::string& where) {
  if (!j.is_object()) bad(where, "must be an object");
  const auto known = [](const std::string& s) {
    return s == "ok" || s == "impaired" || s == "insufficient-data";
  };
  // Pairs each JSON name with its member, so the three results share one reading and checking
  // step.
  for (auto [name, member] : {std::pair{"instance", &status_check_results::instance},
                              std::pair{"system", &status_check_results::system},
                              std::pair{"attached_ebs", &status_check_results::attached_ebs}}) {
    out.*member = get_or(j, name, out.*member, where);
    // An empty attached_ebs is accepted, while instance and system need one of the three known
    // values.
    const bool may_be_absent = member == &status_check_results::attached_ebs;
    if (!known(out.*member) && !(may_be_absent && (out.*member).empty()))
      bad(where + "." + name, "must be ok, impaired or insufficient-data");
  }
  return out;
}

json status_checks_json(const status_check_results& c) {
  return {{"instance", c.instance}, {"system", c.system}, {"attached_ebs", c.attached_ebs}};
}

// Overwrites the settings the scenario names and leaves the others as they were, because every
// setting is passed as its own fallback. Must run before volumes and instances are read, as their
// counters start from these values.
void read_knobs(const json& l, lifecycle_knobs& k) {
  k.instance_pending_describes =
      get_or(l, "instance_pending_describes", k.instance_pending_describes, "lifecycle");
  k.instance_stopping_describes =
      get_or(l, "instance_stopping_describes", k.instance_stopping_describes, "lifecycle");
  k.volume_creating_calls =
      get_or(l, "volume_creating_calls", k.volume_creating_calls, "lifecycle");
  k.volume_attaching_calls =
      get_or(l, "volume_attaching_calls", k.volume_attaching_calls, "lifecycle");
  k.volume_detaching_calls =
      get_or(l, "volume_detaching_calls", k.volume_detaching_calls, "lifecycle");
  k.page_size = get_or(l, "page_size", k.page_size, "lifecycle");
  k.new_instance_not_found_describes = get_or(l, "new_instance_not_found_describes",
                                              k.new_instance_not_found_describes, "lifecycle");
  k.pending_ends_in = get_or(l, "pending_ends_in", k.pending_ends_in, "lifecycle");
  k.stopping_ends_in = get_or(l, "stopping_ends_in", k.stopping_ends_in, "lifecycle");
  // The loop runs over both end states after they are read, so a mistyped name stops the load
  // instead of turning up later in an instance.
  for (const std::string* end : {&k.pending_ends_in, &k.stopping_ends_in})
    if (!known_instance_state(*end)) bad("lifecycle", "names an unknown instance state");
  k.end_reason_code = get_or(l, "end_reason_code", k.end_reason_code, "lifecycle");
  k.end_reason_message = get_or(l, "end_reason_message", k.end_reason_message, "lifecycle");
  k.volume_creating_ends_in =
      get_or(l, "volume_creating_ends_in", k.volume_creating_ends_in, "lifecycle");
  // "gone" is accepted as an outcome here although read_volume does not accept it as a volume's
  // state.
  if (k.volume_creating_ends_in != "available" && k.volume_creating_ends_in != "error" &&
      k.volume_creating_ends_in != "gone")
    bad("lifecycle.volume_creating_ends_in", "must be available, error or gone");
  read_transition_seconds(l, k.seconds);
  k.status_initializing_describes =
      get_or(l, "status_initializing_describes", k.status_initializing_describes, "lifecycle");
  k.snapshot_copy_seconds =
      get_or(l, "snapshot_copy_seconds", k.snapshot_copy_seconds, "lifecycle");
  // Zero is allowed. copy_snapshot turns this setting into a deadline, or counts describes when it
  // gets none.
  if (k.snapshot_copy_seconds < 0) bad("lifecycle.snapshot_copy_seconds", "must be 0 or more");
  k.snapshot_copy_describes =
      get_or(l, "snapshot_copy_describes", k.snapshot_copy_describes, "lifecycle");
  k.snapshot_copy_ends_in =
      get_or(l, "snapshot_copy_ends_in", k.snapshot_copy_ends_in, "lifecycle");
  if (k.snapshot_copy_ends_in != "completed" && k.snapshot_copy_ends_in != "error")
    bad("lifecycle.snapshot_copy_ends_in", "must be completed or error");
  k.snapshot_copy_error_message =
      get_or(l, "snapshot_copy_error_message", k.snapshot_copy_error_message, "lifecycle");
  // Partial results are enough; those not named keep their defaults. Instances with status_checks
  // of their own start from the outcome of this step.
  if (l.contains("status_checks"))
    k.status_checks =
        read_status_checks(l.at("status_checks"), k.status_checks, "lifecycle.status_checks");
}

// Subnets, security groups, key pairs and images.
void read_basics(const json& j, world& w) {
  // Both fields are required, because the zones a world knows are the zones of its subnets.
  for (const json& s : list_of(j, "subnets"))
    w.subnets.push_back({need_string(s, "id", "subnets[]"), need_string(s, "zone", "subnets[]")});
  // A group may go without a name; it is then stored with an empty one.
  for (const json& g : list_of(j, "security_groups"))
    w.security_groups.push_back({need_string(g, "id", "security_groups[]"),
                                 get_or<std::string>(g, "name", "", "security_groups[]")});
  for (const json& k : list_of(j, "key_pairs")) {
    if (!k.is_string()) bad("key_pairs", "must hold strings");
    w.key_pairs.push_back(k.get<std::string>());
  }
  for (const json& i : list_of(j, "images")) {
    image im;
    im.id = need_string(i, "id", "images[]");
    // From here on messages can name the image by its ID, which is known only after the first
    // read. The readers of volumes, instances and snapshots do the same.
    std::string where = "images[" + im.id + "]";
    im.root_device_name = get_or(i, "root_device_name", im.root_device_name, where);
    im.root_snapshot_id = get_or<std::string>(i, "root_snapshot_id", "", where);
    im.root_size = get_or(i, "root_size", im.root_size, where);
    im.root_volume_type = get_or(i, "root_volume_type", im.root_volume_type, where);
    w.images.push_back(im);
  }
}

// Reads a volume on its own, before any instance is known. Its attachment is filled in later by
// attach_mapping.
volume read_volume(const json& v, const lifecycle_knobs& knobs) {
  volume vol;
  vol.id = need_string(v, "id", "volumes[]");
  std::string where = "volumes[" + vol.id + "]";
  // May stay empty for now: attach_mapping gives the volume its instance's zone, and check_volumes
  // refuses one that still has none.
  vol.zone = get_or<std::string>(v, "zone", "", where);
  vol.size = get_or(v, "size", vol.size, where);
  vol.volume_type = get_or(v, "volume_type", vol.volume_type, where);
  vol.iops = opt_int(v, "iops", where);
  vol.throughput = opt_int(v, "throughput", where);
  // A gp3 volume reports its baseline performance when the scenario gives none. For other types
  // the two values stay unset and are dumped as null.
  if (vol.volume_type == "gp3") {
    if (!vol.iops) vol.iops = 3000;
    if (!vol.throughput) vol.throughput = 125;
  }
  vol.snapshot_id = get_or<std::string>(v, "snapshot_id", "", where);
  vol.create_time = get_or<std::string>(v, "create_time", "2026-01-05T10:00:00.000Z", where);
  vol.encrypted = get_or(v, "encrypted", false, where);
  vol.tags = read_tags(v, where);
  vol.client_token = get_or<std::string>(v, "client_token", "", where);
  std::string state = get_or<std::string>(v, "state", "available", where);
  if (state == "creating") {
    vol.state = "creating";
    // A creating volume starts with the lifecycle's count unless it brings its own, so a dump
    // taken halfway resumes at the same point.
    vol.calls_left =
        static_cast<int>(get_or<std::int64_t>(v, "calls_left", knobs.volume_creating_calls, where));
  } else if (state == "error") {
    vol.state = "error";
  } else if (state != "available" && state != "in-use") {
    bad(where + ".state", "must be creating, available, in-use or error");
  }
  return vol;
}

// The instance's groups (IDs, or {"id", "name"} that also define the group)
// and its key pair join the world's.
void add_groups_and_key(world& w, const json& i, instance& in, const std::string& where) {
  for (const json& g : list_of(i, "security_groups")) {
    if (g.is_string()) {
      in.security_groups.push_back(g.get<std::string>());
    } else {
      std::string id = need_string(g, "id", where + ".security_groups");
      in.security_groups.push_back(id);
      // A group that is already known keeps its first name; a different name given here is
      // ignored.
      if (!w.find_group(id))
        w.security_groups.push_back({id, get_or<std::string>(g, "name", "", where)});
    }
  }
  // Runs after the whole list has been read. An object in the list thus gets to name its group
  // before a bare ID would add the same group without a name.
  for (const std::string& g : in.security_groups)
    if (!w.find_group(g)) w.security_groups.push_back({g, ""});
  if (in.key_name) {
    // Adds the key pair once, however many instances use it.
    bool known = false;
    for (const auto& k : w.key_pairs) known = known || k == *in.key_name;
    if (!known) w.key_pairs.push_back(*in.key_name);
  }
}

// The zone follows the subnet; a subnet only the instance names is added.
void place_instance(world& w, const json& i, instance& in, const std::string& where) {
  // Settles subnet and zone together. A known subnet supplies the zone or must agree with the one
  // given; an unknown subnet needs a zone and is then added; without a subnet the zone alone will
  // do.
  in.subnet_id = get_or<std::string>(i, "subnet_id", "", where);
  in.zone = get_or<std::string>(i, "zone", "", where);
  if (const subnet* s = w.find_subnet(in.subnet_id)) {
    if (in.zone.empty())
      in.zone = s->zone;
    else if (in.zone != s->zone)
      bad(where, "zone differs from its subnet's");
  } else if (!in.subnet_id.empty()) {
    if (in.zone.empty()) bad(where, "names an unknown subnet and no zone");
    // Later instances in this subnet can leave out their zone, because the lookup above now finds
    // it.
    w.subnets.push_back({in.subnet_id, in.zone});
  }
  if (in.zone.empty()) bad(where, "needs a zone or a known subnet_id");
}

// One block device mapping: the volume becomes attached to the instance.
void attach_mapping(world& w, const json& m, instance& in, const std::string& where) {
  // Records the attachment on both sides: the volume gets its attachment, the instance a device
  // entry. The two must stay in step, since instance_json finds the details by going from the
  // device entry to the volume.
  device_ref d{need_string(m, "device_name", where + ".block_device_mappings"),
               need_string(m, "volume_id", where + ".block_device_mappings")};
  volume* vol = w.find_volume(d.volume_id);
  if (!vol) bad(where, "maps unknown volume " + d.volume_id);
  // A volume has room for one attachment, so a second mapping of it is refused, even from the same
  // instance.
  if (vol->attached) bad(where, "maps volume " + d.volume_id + " that is attached elsewhere");
  // A volume without a zone takes the instance's; one with a zone must already be in the same one.
  if (vol->zone.empty()) vol->zone = in.zone;
  if (vol->zone != in.zone) bad(where, "maps volume " + d.volume_id + " of another zone");
  for (const auto& other : in.devices)
    if (other.device_name == d.device_name) bad(where, "maps " + d.device_name + " twice");
  attachment a;
  a.instance_id = in.id;
  a.device = d.device_name;
  a.status = get_or<std::string>(m, "status", "attached", where);
  if (a.status != "attached" && a.status != "attaching" && a.status != "detaching")
    bad(where, "attachment status must be attaching, attached or detaching");
  a.attach_time = get_or<std::string>(m, "attach_time", in.launch_time, where);
  // By default the root device goes away with its instance and other volumes stay. With a root
  // device of /dev/xvda, a mapping of /dev/xvda defaults to true and /dev/sdf to false.
  a.delete_on_termination =
      get_or(m, "delete_on_termination", d.device_name == in.root_device_name, where);
  // The mapping makes the volume in-use, whatever state its own entry gave.
  vol->attached = a;
  vol->state = "in-use";
  // An attachment still under way needs a count to finish by; without one in the scenario it is 1.
  if (a.status != "attached")
    vol->calls_left = static_cast<int>(get_or<std::int64_t>(m, "calls_left", 1, where));
  in.devices.push_back(d);
}

// Reads one instance and ties it into the world, which is why the world is not const. The steps
// depend on each other: the mappings at the end use the zone, root device name and launch time
// read before them.
instance read_instance(world& w, const json& i) {
  instance in;
  in.id = need_string(i, "id", "instances[]");
  std::string where = "instances[" + in.id + "]";
  in.reservation_id = get_or<std::string>(i, "reservation_id", "", where);
  // Derives a stable reservation from the instance ID: i-0abc gives r-0abc. An ID without a dash
  // is used whole, since npos + 1 wraps to 0.
  if (in.reservation_id.empty()) in.reservation_id = "r-" + in.id.substr(in.id.find('-') + 1);
  in.image_id = get_or<std::string>(i, "image_id", "", where);
  in.instance_type = get_or<std::string>(i, "instance_type", "t3.micro", where);
  in.key_name = opt_string(i, "key_name", where);
  add_groups_and_key(w, i, in, where);
  place_instance(w, i, in, where);
  in.tags = read_tags(i, where);
  if (i.contains("iam_instance_profile") && !i.at("iam_instance_profile").is_null()) {
    const json& p = i.at("iam_instance_profile");
    in.profile_arn = need_string(p, "arn", where + ".iam_instance_profile");
    // Without an ID of its own the profile gets one made from the instance's, leaving out the
    // leading "i-": i-0abc gives AIPA0abc.
    in.profile_id = get_or<std::string>(p, "id", "AIPA" + in.id.substr(2), where);
  }
  in.root_device_name = get_or(i, "root_device_name", in.root_device_name, where);
  in.state = get_or<std::string>(i, "state", "running", where);
  if (!known_instance_state(in.state)) bad(where + ".state", "is not an instance state");
  // Only the two passing states get a count, each from its own lifecycle setting. A pending or
  // stopping instance may bring its own describes_left, as dumps do.
  if (in.state == "pending")
    in.describes_left = static_cast<int>(
        get_or<std::int64_t>(i, "describes_left", w.knobs.instance_pending_describes, where));
  if (in.state == "stopping")
    in.describes_left = static_cast<int>(
        get_or<std::int64_t>(i, "describes_left", w.knobs.instance_stopping_describes, where));
  in.unseen_describes = static_cast<int>(get_or<std::int64_t>(i, "unseen_describes", 0, where));
  in.state_reason_code = get_or<std::string>(i, "state_reason_code", "", where);
  in.state_reason_message = get_or<std::string>(i, "state_reason_message", "", where);
  in.launch_time = get_or<std::string>(i, "launch_time", "2026-01-05T10:00:00.000Z", where);
  in.client_token = get_or<std::string>(i, "client_token", "", where);
  // Laid over the lifecycle's results, so an instance can name just the check that differs.
  // Without this key the field stays unset and is dumped as null.
  if (i.contains("status_checks") && !i.at("status_checks").is_null())
    in.status_checks =
        read_status_checks(i.at("status_checks"), w.knobs.status_checks, where + ".status_checks");
  // An instance the scenario has running has been for a while: its checks
  // are done unless the scenario says otherwise.
  in.status_describes_left =
      static_cast<int>(get_or<std::int64_t>(i, "status_describes_left", 0, where));
  // Has to come last: attach_mapping reads in.zone, in.root_device_name and in.launch_time.
  for (const json& m : list_of(i, "block_device_mappings")) attach_mapping(w, m, in, where);
  return in;
}

// Every volume has a zone the world knows, and in-use means mapped.
void check_volumes(world& w) {
  // Must run after the instances, because a mapping can still give a volume its zone.
  for (auto& v : w.volumes) {
    if (v.zone.empty()) bad("volumes[" + v.id + "]", "needs a zone (or a mapping on an instance)");
    if (v.state == "in-use" && !v.attached)
      bad("volumes[" + v.id + "]", "is in-use but no instance maps it");
    // A zone that only a volume names becomes known through a made-up subnet: a volume in
    // us-east-1a adds "subnet-us-east-1a", and zone_exists then finds the zone.
    if (!w.zone_exists(v.zone)) w.subnets.push_back({"subnet-" + v.zone, v.zone});
  }
}

// Reads one snapshot. Without an owner_id it belongs to the account of the world being read; any
// other owner makes it a foreign snapshot, which the attribute calls will not find.
snapshot read_snapshot(const json& s, const std::string& account_id) {
  snapshot sn;
  sn.id = need_string(s, "id", "snapshots[]");
  std::string where = "snapshots[" + sn.id + "]";
  sn.volume_id = get_or<std::string>(s, "volume_id", "vol-ffffffff", where);
  sn.volume_size = get_or(s, "volume_size", sn.volume_size, where);
  sn.owner_id = get_or(s, "owner_id", account_id, where);
  sn.is_public = get_or(s, "public", false, where);
  // Required, unlike the times of volumes and instances, which have a default.
  sn.start_time = need_string(s, "start_time", where);
  sn.state = get_or(s, "state", sn.state, where);
  sn.pending_describes = get_or(s, "pending_describes", 0, where);
  // A count of describes makes the snapshot pending whatever state was given. The reverse does not
  // hold: a state of "pending" without a count stays pending.
  if (sn.pending_describes > 0) sn.state = "pending";
  sn.description = get_or<std::string>(s, "description", "", where);
  sn.encrypted = get_or(s, "encrypted", false, where);
  sn.kms_key_id = opt_string(s, "kms_key_id", where);
  sn.tags = read_tags(s, where);
  if (s.contains("create_volume_permissions"))
    sn.shared_with = s.at("create_volume_permissions").get<std::vector<std::string>>();
  return sn;
}

// Writes an instance in the form read_instance takes. It needs the world because status, time and
// delete_on_termination of a mapping are kept on the volume, not on the instance.
json instance_json(const world& w, const instance& in) {
  json j = {{"id", in.id},
            {"reservation_id", in.reservation_id},
            {"image_id", in.image_id},
            {"instance_type", in.instance_type},
            {"security_groups", in.security_groups},
            {"subnet_id", in.subnet_id},
            {"zone", in.zone},
            {"tags", tags_json(in.tags)},
            {"root_device_name", in.root_device_name},
            {"state", in.state},
            {"describes_left", in.describes_left},
            {"unseen_describes", in.unseen_describes},
            {"state_reason_code", in.state_reason_code},
            {"state_reason_message", in.state_reason_message},
            {"launch_time", in.launch_time},
            {"client_token", in.client_token}};
  // Unset values are written as null, which the readers treat like a missing key, so they are
  // unset again after a reload.
  j["key_name"] = in.key_name ? json(*in.key_name) : json(nullptr);
  j["status_checks"] = in.status_checks ? status_checks_json(*in.status_checks) : json(nullptr);
  j["status_describes_left"] = in.status_describes_left;
  j["iam_instance_profile"] =
      in.profile_arn ? json{{"arn", *in.profile_arn}, {"id", in.profile_id.value_or("")}}
                     : json(nullptr);
  j["block_device_mappings"] = json::array();
  for (const auto& d : in.devices) {
    json m = {{"device_name", d.device_name}, {"volume_id", d.volume_id}};
    // A device whose volume is not found, or is no longer attached, is still listed, with its name
    // and volume ID alone.
    for (const auto& v : w.volumes) {
      if (v.id == d.volume_id && v.attached) {
        m["status"] = v.attached->status;
        m["attach_time"] = v.attached->attach_time;
        m["delete_on_termination"] = v.attached->delete_on_termination;
        // Written for attachments under way, the same case in which attach_mapping reads it.
        if (v.attached->status != "attached") m["calls_left"] = v.calls_left;
      }
    }
    j["block_device_mappings"].push_back(m);
  }
  return j;
}

json volume_json(const volume& v) {
  json j = {{"id", v.id},
            {"zone", v.zone},
            {"size", v.size},
            {"volume_type", v.volume_type},
            {"snapshot_id", v.snapshot_id},
            {"state", v.state},
            {"create_time", v.create_time},
            {"encrypted", v.encrypted},
            {"tags", tags_json(v.tags)},
            {"client_token", v.client_token}};
  j["iops"] = v.iops ? json(*v.iops) : json(nullptr);
  j["throughput"] = v.throughput ? json(*v.throughput) : json(nullptr);
  // The count means something here only while the volume is being created; for an attachment under
  // way instance_json writes it with the mapping.
  if (v.state == "creating") j["calls_left"] = v.calls_left;
  // Which instance holds it, for assertions; a seed takes it from the
  // instance's mappings instead.
  j["attached_to"] = v.attached ? json(v.attached->instance_id) : json(nullptr);
  return j;
}

}  // namespace

// The current time in UTC with milliseconds, in the form EC2 uses. 1767607200123 milliseconds
// after the epoch gives 2026-01-05T10:00:00.123Z: the whole seconds go through gmtime_r, the rest
// is the remainder by 1000. gmtime_r fills a local struct, so threads calling this do not share a
// buffer.
std::string now_timestamp() {
  using namespace std::chrono;
  auto now = time_point_cast<milliseconds>(system_clock::now());
  std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(now.time_since_epoch().count() % 1000));
  return buf;
}

// Returns nullptr when there is no such instance. The pointer leads into the world's own list, so
// changes made through it are changes to the world; look the instance up again after the list has
// changed.
instance* world::find_instance(const std::string& id) {
  for (auto& i : instances)
    if (i.id == id) return &i;
  return nullptr;
}

// attach_mapping uses the pointer to change the volume in place.
volume* world::find_volume(const std::string& id) {
  for (auto& v : volumes)
    if (v.id == id) return &v;
  return nullptr;
}

// Looks at the ID alone. Whether the account owns the snapshot or may see it is left to the
// caller, and both kinds of check are made in snapshots.cc.
snapshot* world::find_snapshot(const std::string& id) {
  for (auto& s : snapshots)
    if (s.id == id) return &s;
  return nullptr;
}

const image* world::find_image(const std::string& id) const {
  for (const auto& i : images)
    if (i.id == id) return &i;
  return nullptr;
}

// place_instance also calls this with an empty ID when an instance names no subnet. That finds
// nothing, as subnets are read with non-empty IDs.
const subnet* world::find_subnet(const std::string& id) const {
  for (const auto& s : subnets)
    if (s.id == id) return &s;
  return nullptr;
}

const security_group* world::find_group(const std::string& id) const {
  for (const auto& g : security_groups)
    if (g.id == id) return &g;
  return nullptr;
}

// There is no list of zones: a zone exists when some subnet lies in it. check_volumes relies on
// this when it adds a subnet for a volume's zone.
bool world::zone_exists(const std::string& zone) const {
  for (const auto& s : subnets)
    if (s.zone == zone) return true;
  return false;
}

std::string world::new_id(const std::string& prefix) {
  // Sequential but shaped like EC2's: "0" then 16 hex digits. The high
  // digits keep the sandbox's IDs apart from hand-written scenario IDs.
  char buf[32];
  // Four fixed characters and 13 padded digits make the 17. With next_id at 255 and the prefix
  // "snap" the result is snap-0a5b00000000000ff, and next_id moves on to 256. All kinds of
  // resources draw on the same counter, so a number is not used twice within a world.
  std::snprintf(buf, sizeof buf, "0a5b%013llx", static_cast<unsigned long long>(next_id++));
  return prefix + "-" + buf;
}

// Builds a world from a scenario or from an earlier dump. Apart from "next_id", which continues
// the numbering of a dumped world, the order of the steps matters as later ones use what earlier
// ones stored.
world world_from_json(const json& j) {
  if (!j.is_object()) bad("top level", "must be an object");
  world w;
  w.account_id = get_or<std::string>(j, "account_id", w.account_id, "account_id");
  // Comes before the volumes and instances, which take their starting counts from the settings.
  if (j.contains("lifecycle")) read_knobs(j.at("lifecycle"), w.knobs);
  read_basics(j, w);
  for (const json& v : list_of(j, "volumes")) w.volumes.push_back(read_volume(v, w.knobs));
  // Instances come after the volumes: their mappings attach them.
  for (const json& i : list_of(j, "instances")) w.instances.push_back(read_instance(w, i));
  check_volumes(w);
  // Needs the account ID read at the top, which becomes the owner of snapshots that name none.
  for (const json& s : list_of(j, "snapshots"))
    w.snapshots.push_back(read_snapshot(s, w.account_id));
  if (j.contains("next_id")) w.next_id = get_or<std::uint64_t>(j, "next_id", 1, "next_id");
  w.denied_actions = denied_actions_from_json(j);
  if (j.contains("regions")) {
    if (!j.at("regions").is_object()) bad("regions", "must be an object of worlds by region");
    // Each region is read as a world of its own and inherits nothing from this one: account ID and
    // lifecycle settings start from their defaults again unless the region gives them.
    for (const auto& [name, region] : j.at("regions").items())
      w.regions.emplace(name, world_from_json(region));
  }
  if (j.contains("accounts")) {
    if (!j.at("accounts").is_object()) bad("accounts", "must be an object of worlds by access key");
    // The same recursion, keyed by access key. An account's world can have regions of its own.
    for (const auto& [key, account] : j.at("accounts").items())
      w.accounts.emplace(key, world_from_json(account));
  }
  if (j.contains("kms_key_shares")) {
    if (!j.at("kms_key_shares").is_object())
      bad("kms_key_shares", "must be an object of account lists by key");
    // Each key maps to the accounts that may use it. copy_snapshot consults the list when an
    // encrypted snapshot belongs to another account.
    for (const auto& [key, accounts] : j.at("kms_key_shares").items())
      w.kms_key_shares[key] = accounts.get<std::vector<std::string>>();
  }
  return w;
}

// Writes the world in the scenario's own format, so a dump can serve as a scenario. Subnets,
// groups and key pairs that were added while reading appear in it like those the scenario listed.
json world_to_json(const world& w) {
  json out;
  out["account_id"] = w.account_id;
  if (!w.denied_actions.empty()) out["denied_actions"] = w.denied_actions;
  out["lifecycle"] = {
      {"instance_pending_describes", w.knobs.instance_pending_describes},
      {"instance_stopping_describes", w.knobs.instance_stopping_describes},
      {"volume_creating_calls", w.knobs.volume_creating_calls},
      {"volume_attaching_calls", w.knobs.volume_attaching_calls},
      {"volume_detaching_calls", w.knobs.volume_detaching_calls},
      {"page_size", w.knobs.page_size},
      {"new_instance_not_found_describes", w.knobs.new_instance_not_found_describes},
      {"pending_ends_in", w.knobs.pending_ends_in},
      {"stopping_ends_in", w.knobs.stopping_ends_in},
      {"end_reason_code", w.knobs.end_reason_code},
      {"end_reason_message", w.knobs.end_reason_message},
      {"volume_creating_ends_in", w.knobs.volume_creating_ends_in}};
  // Adds to the lifecycle object, so it must follow the assignment above, which replaces that
  // object as a whole. The settings written further down rely on the same order.
  write_transition_seconds(out["lifecycle"], w.knobs.seconds);
  out["lifecycle"]["status_initializing_describes"] = w.knobs.status_initializing_describes;
  out["lifecycle"]["status_checks"] = status_checks_json(w.knobs.status_checks);
  out["subnets"] = json::array();
  for (const auto& s : w.subnets) out["subnets"].push_back({{"id", s.id}, {"zone", s.zone}});
  out["security_groups"] = json::array();
  for (const auto& g : w.security_groups)
    out["security_groups"].push_back({{"id", g.id}, {"name", g.name}});
  out["key_pairs"] = w.key_pairs;
  out["images"] = json::array();
  for (const auto& i : w.images)
    out["images"].push_back({{"id", i.id},
                             {"root_device_name", i.root_device_name},
                             {"root_snapshot_id", i.root_snapshot_id},
                             {"root_size", i.root_size},
                             {"root_volume_type", i.root_volume_type}});
  out["instances"] = json::array();
  for (const auto& in : w.instances) out["instances"].push_back(instance_json(w, in));
  out["volumes"] = json::array();
  for (const auto& v : w.volumes) out["volumes"].push_back(volume_json(v));
  out["snapshots"] = json::array();
  for (const auto& s : w.snapshots) {
    out["snapshots"].push_back({{"id", s.id},
                                {"volume_id", s.volume_id},
                                {"volume_size", s.volume_size},
                                {"owner_id", s.owner_id},
                                {"public", s.is_public},
                                {"start_time", s.start_time},
                                {"state", s.state},
                                {"pending_describes", s.pending_describes},
                                {"description", s.description},
                                {"encrypted", s.encrypted},
                                {"tags", tags_json(s.tags)}});
    // Optional fields are added to the entry just appended, and only when they hold something.
    if (s.kms_key_id) out["snapshots"].back()["kms_key_id"] = *s.kms_key_id;
    if (!s.state_message.empty()) out["snapshots"].back()["state_message"] = s.state_message;
    if (!s.shared_with.empty())
      out["snapshots"].back()["create_volume_permissions"] = s.shared_with;
    if (!s.copied_from_snapshot.empty())
      out["snapshots"].back()["copied_from"] = {{"region", s.copied_from_region},
                                                {"snapshot_id", s.copied_from_snapshot}};
  }
  // Saved so that a world loaded from the dump does not hand out the same IDs again.
  out["next_id"] = w.next_id;
  out["lifecycle"]["snapshot_copy_seconds"] = w.knobs.snapshot_copy_seconds;
  out["lifecycle"]["snapshot_copy_describes"] = w.knobs.snapshot_copy_describes;
  out["lifecycle"]["snapshot_copy_ends_in"] = w.knobs.snapshot_copy_ends_in;
  out["lifecycle"]["snapshot_copy_error_message"] = w.knobs.snapshot_copy_error_message;
  // Left out when empty, so a world without regions or accounts has neither key. Nested worlds are
  // written by this same function, with all their settings.
  if (!w.regions.empty()) {
    out["regions"] = json::object();
    for (const auto& [name, region] : w.regions) out["regions"][name] = world_to_json(region);
  }
  if (!w.accounts.empty()) {
    out["accounts"] = json::object();
    for (const auto& [key, account] : w.accounts) out["accounts"][key] = world_to_json(account);
  }
  if (!w.kms_key_shares.empty()) out["kms_key_shares"] = w.kms_key_shares;
  return out;
}

}  // namespace sandbox
