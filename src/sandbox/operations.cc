#include "sandbox/operations.h"
#include "sandbox/permissions.h"

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include <pugixml.hpp>

namespace sandbox {

namespace {

constexpr const char* ec2_namespace = "http://ec2.amazonaws.com/doc/2016-11-15/";

// ---- reading the request ----------------------------------------------------

std::optional<std::string> get(const params& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

std::string need(const params& p, const std::string& key) {
  auto v = get(p, key);
  if (!v || v->empty())
    throw ec2_error("MissingParameter", "The request must contain the parameter " + key);
  return *v;
}

// The indexes N of "PREFIX.N" or "PREFIX.N.…" keys, in numeric order.
std::vector<int> indexes(const params& p, const std::string& prefix) {
  std::set<int> found;
  const std::string head = prefix + ".";
  for (auto it = p.lower_bound(head); it != p.end() && it->first.compare(0, head.size(), head) == 0;
       ++it) {
    std::string rest = it->first.substr(head.size());
    std::size_t end = 0;
    while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
    if (end == 0 || (end < rest.size() && rest[end] != '.')) continue;
    try {
      found.insert(std::stoi(rest.substr(0, end)));
    } catch (const std::exception&) {
      throw ec2_error("InvalidParameterValue", "Invalid list index in " + it->first);
    }
  }
  return {found.begin(), found.end()};
}

std::vector<std::string> list(const params& p, const std::string& prefix) {
  std::vector<std::string> out;
  for (int n : indexes(p, prefix))
    if (auto v = get(p, prefix + "." + std::to_string(n))) out.push_back(*v);
  return out;
}

std::optional<std::int64_t> get_int(const params& p, const std::string& key) {
  auto v = get(p, key);
  if (!v) return std::nullopt;
  try {
    std::size_t used = 0;
    long long n = std::stoll(*v, &used);
    if (used != v->size()) throw std::invalid_argument("trailing");
    return n;
  } catch (const std::exception&) {
    throw ec2_error("InvalidParameterValue",
                    "Value (" + *v + ") for parameter " + key + " is invalid.");
  }
}

bool get_bool(const params& p, const std::string& key) {
  auto v = get(p, key);
  if (!v) return false;
  if (*v == "true") return true;
  if (*v == "false") return false;
  throw ec2_error("InvalidParameterValue",
                  "Value (" + *v + ") for parameter " + key + " is invalid. Expecting a boolean");
}

struct filter {
  std::string name;
  std::vector<std::string> values;
};

std::vector<filter> filters(const params& p) {
  std::vector<filter> out;
  for (int n : indexes(p, "Filter")) {
    std::string base = "Filter." + std::to_string(n);
    out.push_back({need(p, base + ".Name"), list(p, base + ".Value")});
  }
  return out;
}

// EC2's filter wildcards: * any run, ? one character, \ escapes.
bool glob_match(const std::string& pattern, const std::string& text) {
  std::function<bool(std::size_t, std::size_t)> at = [&](std::size_t i, std::size_t j) -> bool {
    while (i < pattern.size()) {
      char c = pattern[i];
      if (c == '*') {
        for (std::size_t k = j; k <= text.size(); ++k)
          if (at(i + 1, k)) return true;
        return false;
      }
      if (j >= text.size()) return false;
      if (c == '\\' && i + 1 < pattern.size()) {
        if (pattern[i + 1] != text[j]) return false;
        i += 2;
      } else {
        if (c != '?' && c != text[j]) return false;
        ++i;
      }
      ++j;
    }
    return j == text.size();
  };
  return at(0, 0);
}

bool any_match(const std::vector<std::string>& patterns, const std::string& text) {
  for (const auto& pat : patterns)
    if (glob_match(pat, text)) return true;
  return false;
}

bool tag_filter(const filter& f, const std::vector<tag>& tags, bool* handled) {
  *handled = true;
  if (f.name.rfind("tag:", 0) == 0) {
    std::string key = f.name.substr(4);
    for (const auto& t : tags)
      if (t.Key == key && any_match(f.values, t.Value)) return true;
    return false;
  }
  if (f.name == "tag-key") {
    for (const auto& t : tags)
      if (any_match(f.values, t.Key)) return true;
    return false;
  }
  *handled = false;
  return false;
}

[[noreturn]] void bad_filter(const std::string& name) {
  throw ec2_error("InvalidParameterValue", "The filter '" + name + "' is invalid");
}

// ---- IDs ----------------------------------------------------------------------

bool well_formed(const std::string& id, const std::string& prefix) {
  static const std::regex hex("[0-9a-f]{8}|[0-9a-f]{17}");
  if (id.rfind(prefix + "-", 0) != 0) return false;
  return std::regex_match(id.substr(prefix.size() + 1), hex);
}

void check_instance_id(const std::string& id) {
  if (!well_formed(id, "i"))
    throw ec2_error("InvalidInstanceID.Malformed", "Invalid id: \"" + id + "\"");
}

void check_volume_id(const std::string& id) {
  if (!well_formed(id, "vol"))
    throw ec2_error("InvalidVolumeID.Malformed",
                    "Invalid id: \"" + id + "\" (expecting \"vol-...\")");
}

void check_snapshot_id(const std::string& id) {
  if (!well_formed(id, "snap"))
    throw ec2_error("InvalidSnapshotID.Malformed",
                    "Invalid id: \"" + id + "\" (expecting \"snap-...\")");
}

instance& instance_or_throw(world& w, const std::string& id) {
  check_instance_id(id);
  instance* in = w.find_instance(id);
  if (!in)
    throw ec2_error("InvalidInstanceID.NotFound", "The instance ID '" + id + "' does not exist");
  return *in;
}

volume& volume_or_throw(world& w, const std::string& id) {
  check_volume_id(id);
  volume* v = w.find_volume(id);
  if (!v) throw ec2_error("InvalidVolume.NotFound", "The volume '" + id + "' does not exist.");
  return *v;
}

bool visible(const world& w, const snapshot& s) {
  return s.owner_id == w.account_id || s.is_public;
}

// ---- writing the response -----------------------------------------------------

struct response {
  pugi::xml_document doc;
  pugi::xml_node root;

  response(const std::string& action, const std::string& request_id) {
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    root = doc.append_child((action + "Response").c_str());
    root.append_attribute("xmlns") = ec2_namespace;
    add(root, "requestId", request_id);
  }

  static pugi::xml_node add(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node n = parent.append_child(name);
    n.text().set(text.c_str());
    return n;
  }
  static pugi::xml_node add(pugi::xml_node parent, const char* name, std::int64_t value) {
    return add(parent, name, std::to_string(value));
  }
  static pugi::xml_node add_bool(pugi::xml_node parent, const char* name, bool value) {
    return add(parent, name, value ? "true" : "false");
  }

  std::string str() const {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
  }
};

void add_tags(pugi::xml_node parent, const std::vector<tag>& tags) {
  if (tags.empty()) return;
  pugi::xml_node set = parent.append_child("tagSet");
  for (const auto& t : tags) {
    pugi::xml_node item = set.append_child("item");
    response::add(item, "key", t.Key);
    response::add(item, "value", t.Value);
  }
}

int state_code(const std::string& state) {
  if (state == "pending") return 0;
  if (state == "running") return 16;
  if (state == "shutting-down") return 32;
  if (state == "terminated") return 48;
  if (state == "stopping") return 64;
  return 80;
}

void add_state(pugi::xml_node parent, const char* name, const std::string& state) {
  pugi::xml_node s = parent.append_child(name);
  response::add(s, "code", state_code(state));
  response::add(s, "name", state);
}

std::string vpc_of(const std::string& subnet_id) {
  return "vpc-" + (subnet_id.size() > 7 ? subnet_id.substr(7) : std::string("0a5bdefa0000000"));
}

void add_instance(const world& w, pugi::xml_node item, const instance& in, bool show_devices) {
  using r = response;
  r::add(item, "instanceId", in.id);
  r::add(item, "imageId", in.image_id);
  add_state(item, "instanceState", in.state);
  if (!in.state_reason_code.empty()) {
    pugi::xml_node reason = item.append_child("stateReason");
    r::add(reason, "code", in.state_reason_code);
    r::add(reason, "message", in.state_reason_message);
  }
  r::add(item, "privateDnsName", "ip-10-0-0-1.ec2.internal");
  r::add(item, "dnsName", "");
  r::add(item, "reason", "");
  if (in.key_name) r::add(item, "keyName", *in.key_name);
  r::add(item, "amiLaunchIndex", 0);
  r::add(item, "productCodes", "");
  r::add(item, "instanceType", in.instance_type);
  r::add(item, "launchTime", in.launch_time);
  pugi::xml_node placement = item.append_child("placement");
  r::add(placement, "availabilityZone", in.zone);
  r::add(placement, "groupName", "");
  r::add(placement, "tenancy", "default");
  pugi::xml_node monitoring = item.append_child("monitoring");
  r::add(monitoring, "state", "disabled");
  r::add(item, "subnetId", in.subnet_id);
  r::add(item, "vpcId", vpc_of(in.subnet_id));
  r::add(item, "privateIpAddress", "10.0.0.1");
  r::add_bool(item, "sourceDestCheck", true);
  pugi::xml_node groups = item.append_child("groupSet");
  for (const auto& g : in.security_groups) {
    pugi::xml_node gi = groups.append_child("item");
    r::add(gi, "groupId", g);
    std::string name;
    for (const auto& known : w.security_groups)
      if (known.id == g) name = known.name;
    r::add(gi, "groupName", name);
  }
  r::add(item, "architecture", "x86_64");
  r::add(item, "rootDeviceType", "ebs");
  r::add(item, "rootDeviceName", in.root_device_name);
  pugi::xml_node bdm = item.append_child("blockDeviceMapping");
  if (show_devices) {
    for (const auto& d : in.devices) {
      const volume* v = nullptr;
      for (const auto& cand : w.volumes)
        if (cand.id == d.volume_id) v = &cand;
      pugi::xml_node di = bdm.append_child("item");
      r::add(di, "deviceName", d.device_name);
      pugi::xml_node ebs = di.append_child("ebs");
      r::add(ebs, "volumeId", d.volume_id);
      r::add(ebs, "status", v && v->attached ? v->attached->status : "attached");
      r::add(ebs, "attachTime", v && v->attached ? v->attached->attach_time : in.launch_time);
      r::add_bool(ebs, "deleteOnTermination",
                  v && v->attached && v->attached->delete_on_termination);
    }
  }
  r::add(item, "virtualizationType", "hvm");
  r::add(item, "clientToken", in.client_token);
  add_tags(item, in.tags);
  r::add(item, "hypervisor", "xen");
  if (in.profile_arn) {
    pugi::xml_node p = item.append_child("iamInstanceProfile");
    r::add(p, "arn", *in.profile_arn);
    r::add(p, "id", in.profile_id.value_or(""));
  }
  r::add_bool(item, "ebsOptimized", false);
}

void add_volume_fields(pugi::xml_node n, const volume& v) {
  using r = response;
  r::add(n, "volumeId", v.id);
  r::add(n, "size", v.size);
  r::add(n, "snapshotId", v.snapshot_id);
  r::add(n, "availabilityZone", v.zone);
  r::add(n, "status", v.state);
  r::add(n, "createTime", v.create_time);
}

void add_volume_tail(pugi::xml_node n, const volume& v) {
  using r = response;
  add_tags(n, v.tags);
  r::add(n, "volumeType", v.volume_type);
  if (v.iops) r::add(n, "iops", *v.iops);
  if (v.throughput) r::add(n, "throughput", *v.throughput);
  r::add_bool(n, "encrypted", v.encrypted);
  r::add_bool(n, "multiAttachEnabled", false);
}

void add_volume(pugi::xml_node item, const volume& v) {
  add_volume_fields(item, v);
  pugi::xml_node set = item.append_child("attachmentSet");
  if (v.attached) {
    pugi::xml_node a = set.append_child("item");
    response::add(a, "volumeId", v.id);
    response::add(a, "instanceId", v.attached->instance_id);
    response::add(a, "device", v.attached->device);
    response::add(a, "status", v.attached->status);
    response::add(a, "attachTime", v.attached->attach_time);
    response::add_bool(a, "deleteOnTermination", v.attached->delete_on_termination);
  }
  add_volume_tail(item, v);
}

void add_snapshot(pugi::xml_node item, const snapshot& s) {
  using r = response;
  r::add(item, "snapshotId", s.id);
  r::add(item, "volumeId", s.volume_id);
  r::add(item, "status", s.state);
  r::add(item, "startTime", s.start_time);
  r::add(item, "progress", s.state == "completed" ? "100%" : "0%");
  r::add(item, "ownerId", s.owner_id);
  r::add(item, "volumeSize", s.volume_size);
  r::add(item, "description", s.description);
  r::add_bool(item, "encrypted", s.encrypted);
  add_tags(item, s.tags);
  r::add(item, "storageTier", "standard");
}

// ---- paging ---------------------------------------------------------------------

std::string base64(const std::string& in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += chars[n >> 18 & 63];
    out += chars[n >> 12 & 63];
    out += chars[n >> 6 & 63];
    out += chars[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += chars[n >> 18 & 63];
    out += chars[n >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += chars[n >> 18 & 63];
    out += chars[n >> 12 & 63];
    out += chars[n >> 6 & 63];
    out += '=';
  }
  return out;
}

// What a page token is bound to: the request minus its paging members.
std::string query_fingerprint(const params& p) {
  std::string fp;
  for (const auto& [k, v] : p)
    if (k != "NextToken" && k != "MaxResults" && k != "DryRun") fp += k + "=" + v + "&";
  return std::to_string(std::hash<std::string>{}(fp));
}

std::string page_token(const params& p, std::size_t offset) {
  // Opaque to clients, and full of characters that must be percent-encoded
  // on the way back, as EC2's are.
  std::string plain =
      "{\"o\":" + std::to_string(offset) + ",\"q\":\"" + query_fingerprint(p) + "\"}";
  while (plain.size() % 3 != 1) plain += ' ';
  return base64(plain);
}

struct page {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::string> next;
};

// The slice of `total` results to return, with the token for the rest.
page paginate(const world& w, const params& p, std::size_t total, bool has_ids,
              const std::string& set_name, std::int64_t cap) {
  auto max = get_int(p, "MaxResults");
  if (max && has_ids)
    throw ec2_error("InvalidParameterCombination",
                    "The parameter " + set_name + " cannot be used with the parameter maxResults");
  if (max && *max < 5)
    throw ec2_error(
        "InvalidParameterValue",
        "Value ( " + std::to_string(*max) +
            " ) for parameter maxResults is invalid. Expecting a value greater than 5.");
  std::size_t offset = 0;
  if (auto token = get(p, "NextToken"); token && !token->empty()) {
    bool ok = false;
    for (std::size_t o = 0; o <= total && !ok; ++o)
      if (page_token(p, o) == *token) {
        offset = o;
        ok = true;
      }
    if (!ok)
      throw ec2_error("InvalidPaginationToken",
                      "The specified pagination token is not valid or is expired.");
  }
  std::size_t size = total;
  if (max)
    size = static_cast<std::size_t>(std::min(*max, cap));
  else if (w.knobs.page_size > 0 && !has_ids)
    size = static_cast<std::size_t>(w.knobs.page_size);
  page pg;
  pg.begin = std::min(offset, total);
  pg.end = std::min(total, pg.begin + size);
  if (pg.end < total) pg.next = page_token(p, pg.end);
  return pg;
}

// ---- tag specifications -----------------------------------------------------------

std::map<std::string, std::vector<tag>> tag_specifications(const params& p,
                                                           const std::set<std::string>& allowed) {
  std::map<std::string, std::vector<tag>> out;
  for (int n : indexes(p, "TagSpecification")) {
    std::string base = "TagSpecification." + std::to_string(n);
    std::string type = need(p, base + ".ResourceType");
    if (!allowed.count(type))
      throw ec2_error("InvalidParameterValue",
                      "'" + type + "' is not a valid taggable resource type for this operation.");
    if (out.count(type))
      throw ec2_error(
          "InvalidParameterValue",
          "The same resource type may not be specified more than once in tag specifications");
    std::vector<tag> tags;
    for (int m : indexes(p, base + ".Tag")) {
      std::string tb = base + ".Tag." + std::to_string(m);
      tag t{need(p, tb + ".Key"), get(p, tb + ".Value").value_or("")};
      if (t.Key.rfind("aws:", 0) == 0)
        throw ec2_error("InvalidParameterValue",
                        "Tag keys starting with 'aws:' are reserved for internal use");
      if (t.Key.size() > 128)
        throw ec2_error("InvalidParameterValue",
                        "Tag key exceeds the maximum length of 128 characters");
      if (t.Value.size() > 256)
        throw ec2_error("InvalidParameterValue",
                        "Tag value exceeds the maximum length of 256 characters");
      for (const auto& seen : tags)
        if (seen.Key == t.Key)
          throw ec2_error("InvalidParameterValue", "Duplicate tag key '" + t.Key + "' specified");
      tags.push_back(t);
    }
    if (tags.size() > 50)
      throw ec2_error("TagLimitExceeded", "The maximum number of tags per resource is 50");
    out[type] = tags;
  }
  return out;
}

// Same token and same members: the same result. The fingerprint leaves out
// what may change between retries of one logical call.
std::string request_fingerprint(const params& p) {
  std::string fp;
  for (const auto& [k, v] : p)
    if (k != "Action" && k != "Version" && k != "ClientToken" && k != "DryRun")
      fp += k + "=" + v + "\n";
  return fp;
}

void check_client_token(const std::optional<std::string>& token) {
  if (token && token->size() > 64)
    throw ec2_error(
        "InvalidParameterValue",
        "Value (" + *token +
            ") for parameter clientToken is invalid. Parameter length exceeds maximum of 64");
}

[[noreturn]] void token_mismatch(const std::string& token) {
  throw ec2_error(
      "IdempotentParameterMismatch",
      "The client token '" + token + "' has already been used with different parameters.");
}

// ---- settling transitional states ------------------------------------------------

void settle_volume(world& w, volume& v) {
  if (v.state == "creating") {
    v.state = "available";
  } else if (v.attached && v.attached->status == "attaching") {
    v.attached->status = "attached";
  } else if (v.attached && v.attached->status == "detaching") {
    if (instance* in = w.find_instance(v.attached->instance_id)) {
      auto& d = in->devices;
      d.erase(std::remove_if(d.begin(), d.end(),
                             [&](const device_ref& r) { return r.volume_id == v.id; }),
              d.end());
    }
    v.attached.reset();
    v.state = "available";
  }
}

// Every call is one step of the volumes' clock: a transitional state lasts
// `calls_left` further calls and settles before the next one.
void tick_volumes(world& w) {
  for (auto& v : w.volumes) {
    bool moving = v.state == "creating" || (v.attached && v.attached->status != "attached");
    if (!moving) continue;
    if (v.calls_left > 0)
      --v.calls_left;
    else
      settle_volume(w, v);
  }
}

// A describe that shows the instance is one step of its clock.
void observe_instance(const world& w, instance& in) {
  if (in.state != "pending" && in.state != "stopping") return;
  if (in.describes_left > 0) {
    --in.describes_left;
    return;
  }
  const std::string& end =
      in.state == "pending" ? w.knobs.pending_ends_in : w.knobs.stopping_ends_in;
  if (end != "running" && end != "stopped") {
    in.state_reason_code = w.knobs.end_reason_code;
    in.state_reason_message = w.knobs.end_reason_message;
  }
  in.state = end;
}

void observe_snapshot(snapshot& s) {
  if (s.state != "pending" || s.pending_describes <= 0) return;
  if (--s.pending_describes == 0) s.state = "completed";
}

// ---- operations -----------------------------------------------------------------

std::string describe_instances(world& w, const params& p, const std::string& rid) {
  std::vector<std::string> ids = list(p, "InstanceId");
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
  std::vector<filter> fs = filters(p);
  std::vector<instance*> chosen;
  for (auto& in : w.instances) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), in.id) == ids.end()) continue;
    bool keep = true;
    for (const auto& f : fs) {
      bool handled = false;
      bool hit = tag_filter(f, in.tags, &handled);
      if (!handled) {
        if (f.name == "instance-id")
          hit = any_match(f.values, in.id);
        else if (f.name == "instance-state-name")
          hit = any_match(f.values, in.state);
        else if (f.name == "availability-zone")
          hit = any_match(f.values, in.zone);
        else if (f.name == "subnet-id")
          hit = any_match(f.values, in.subnet_id);
        else if (f.name == "image-id")
          hit = any_match(f.values, in.image_id);
        else if (f.name == "client-token")
          hit = any_match(f.values, in.client_token);
        else
          bad_filter(f.name);
      }
      keep = keep && hit;
    }
    if (keep) chosen.push_back(&in);
  }
  page pg = paginate(w, p, chosen.size(), !ids.empty(), "instancesSet", 1000);
  response r("DescribeInstances", rid);
  pugi::xml_node set = r.root.append_child("reservationSet");
  std::map<std::string, pugi::xml_node> reservations;
  for (std::size_t i = pg.begin; i < pg.end; ++i) {
    instance& in = *chosen[i];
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
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  return r.str();
}

std::string describe_volumes(world& w, const params& p, const std::string& rid) {
  std::vector<std::string> ids = list(p, "VolumeId");
  for (const auto& id : ids) volume_or_throw(w, id);
  std::vector<filter> fs = filters(p);
  std::vector<const volume*> chosen;
  for (const auto& v : w.volumes) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), v.id) == ids.end()) continue;
    bool keep = true;
    for (const auto& f : fs) {
      bool handled = false;
      bool hit = tag_filter(f, v.tags, &handled);
      if (!handled) {
        if (f.name == "volume-id")
          hit = any_match(f.values, v.id);
        else if (f.name == "status")
          hit = any_match(f.values, v.state);
        else if (f.name == "availability-zone")
          hit = any_match(f.values, v.zone);
        else if (f.name == "snapshot-id")
          hit = any_match(f.values, v.snapshot_id);
        else if (f.name == "volume-type")
          hit = any_match(f.values, v.volume_type);
        else if (f.name == "attachment.instance-id")
          hit = v.attached && any_match(f.values, v.attached->instance_id);
        else if (f.name == "attachment.device")
          hit = v.attached && any_match(f.values, v.attached->device);
        else
          bad_filter(f.name);
      }
      keep = keep && hit;
    }
    if (keep) chosen.push_back(&v);
  }
  page pg = paginate(w, p, chosen.size(), !ids.empty(), "volumeSet", 500);
  response r("DescribeVolumes", rid);
  pugi::xml_node set = r.root.append_child("volumeSet");
  for (std::size_t i = pg.begin; i < pg.end; ++i) add_volume(set.append_child("item"), *chosen[i]);
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  return r.str();
}

std::string describe_snapshots(world& w, const params& p, const std::string& rid) {
  std::vector<std::string> ids = list(p, "SnapshotId");
  for (const auto& id : ids) {
    check_snapshot_id(id);
    snapshot* s = w.find_snapshot(id);
    if (!s || !visible(w, *s))
      throw ec2_error("InvalidSnapshot.NotFound", "The snapshot '" + id + "' does not exist.");
  }
  std::vector<std::string> owners = list(p, "Owner");
  for (auto& o : owners)
    if (o == "self") o = w.account_id;
  std::vector<filter> fs = filters(p);
  std::vector<snapshot*> chosen;
  for (auto& s : w.snapshots) {
    if (!visible(w, s)) continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), s.id) == ids.end()) continue;
    if (!owners.empty() && std::find(owners.begin(), owners.end(), s.owner_id) == owners.end())
      continue;
    bool keep = true;
    for (const auto& f : fs) {
      bool handled = false;
      bool hit = tag_filter(f, s.tags, &handled);
      if (!handled) {
        if (f.name == "volume-id")
          hit = any_match(f.values, s.volume_id);
        else if (f.name == "description")
          hit = any_match(f.values, s.description);
        else if (f.name == "status")
          hit = any_match(f.values, s.state);
        else if (f.name == "snapshot-id")
          hit = any_match(f.values, s.id);
        else if (f.name == "owner-id")
          hit = any_match(f.values, s.owner_id);
        else if (f.name == "volume-size")
          hit = any_match(f.values, std::to_string(s.volume_size));
        else if (f.name == "start-time")
          hit = any_match(f.values, s.start_time);
        else
          bad_filter(f.name);
      }
      keep = keep && hit;
    }
    if (keep) chosen.push_back(&s);
  }
  page pg = paginate(w, p, chosen.size(), !ids.empty(), "snapshotSet", 1000);
  response r("DescribeSnapshots", rid);
  pugi::xml_node set = r.root.append_child("snapshotSet");
  for (std::size_t i = pg.begin; i < pg.end; ++i) {
    add_snapshot(set.append_child("item"), *chosen[i]);
    observe_snapshot(*chosen[i]);
  }
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  return r.str();
}

std::int64_t default_iops(const std::string& type, std::int64_t size) {
  if (type == "gp2") return std::clamp<std::int64_t>(size * 3, 100, 16000);
  return 3000;
}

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

std::string run_instances(world& w, const params& p, const std::string& rid) {
  auto token = get(p, "ClientToken");
  check_client_token(token);
  if (token && !token->empty()) {
    auto it = w.run_tokens.find(*token);
    if (it != w.run_tokens.end()) {
      if (it->second.fingerprint != request_fingerprint(p)) token_mismatch(*token);
      std::vector<const instance*> made;
      for (const auto& id : it->second.resource_ids) {
        const instance* in = w.find_instance(id);
        if (in && in->state == "terminated")
          throw ec2_error(
              "IdempotentInstanceTerminated",
              "The client token '" + *token + "' belongs to an instance that has been terminated.");
        if (in) made.push_back(in);
      }
      if (!made.empty()) return run_response(w, made, rid);
    }
  }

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

  std::string image_id = need(p, "ImageId");
  if (!well_formed(image_id, "ami"))
    throw ec2_error("InvalidAMIID.Malformed",
                    "Invalid id: \"" + image_id + "\" (expecting \"ami-...\")");
  const image* img = w.find_image(image_id);
  if (!img)
    throw ec2_error("InvalidAMIID.NotFound", "The image id '[" + image_id + "]' does not exist");

  std::string type = get(p, "InstanceType").value_or("m1.small");
  static const std::regex type_form("[a-z][a-z0-9-]*\\.[a-z0-9]+");
  if (!std::regex_match(type, type_form))
    throw ec2_error("InvalidParameterValue", "Invalid value '" + type + "' for InstanceType.");

  const subnet* sn = nullptr;
  if (auto sid = get(p, "SubnetId")) {
    sn = w.find_subnet(*sid);
    if (!sn)
      throw ec2_error("InvalidSubnetID.NotFound", "The subnet ID '" + *sid + "' does not exist");
  } else if (!w.subnets.empty()) {
    sn = &w.subnets.front();
  } else {
    throw ec2_error("VPCIdNotSpecified", "No default VPC for this user");
  }

  std::vector<std::string> groups = list(p, "SecurityGroupId");
  for (const auto& g : groups)
    if (!w.find_group(g))
      throw ec2_error(
          "InvalidGroup.NotFound",
          "The security group '" + g + "' does not exist in VPC '" + vpc_of(sn->id) + "'");
  for (const auto& name : list(p, "SecurityGroup")) {
    const security_group* found = nullptr;
    for (const auto& g : w.security_groups)
      if (g.name == name) found = &g;
    if (!found)
      throw ec2_error("InvalidGroup.NotFound", "The security group '" + name +
                                                   "' does not exist in default VPC '" +
                                                   vpc_of(sn->id) + "'");
    groups.push_back(found->id);
  }
  if (groups.empty())
    for (const auto& g : w.security_groups)
      if (g.name == "default") groups.push_back(g.id);

  auto key = get(p, "KeyName");
  if (key && std::find(w.key_pairs.begin(), w.key_pairs.end(), *key) == w.key_pairs.end())
    throw ec2_error("InvalidKeyPair.NotFound", "The key pair '" + *key + "' does not exist");

  std::optional<std::string> profile_arn;
  if (auto arn = get(p, "IamInstanceProfile.Arn")) {
    static const std::regex arn_form(
        "arn:aws[a-z-]*:iam::[0-9]{12}:instance-profile/[A-Za-z0-9+=,.@_/-]+");
    if (!std::regex_match(*arn, arn_form))
      throw ec2_error("InvalidParameterValue", "Value (" + *arn +
                                                   ") for parameter iamInstanceProfile.arn is "
                                                   "invalid. Invalid IAM Instance Profile ARN");
    profile_arn = *arn;
  } else if (auto name = get(p, "IamInstanceProfile.Name")) {
    profile_arn = "arn:aws:iam::" + w.account_id + ":instance-profile/" + *name;
  }

  if (!indexes(p, "BlockDeviceMapping").empty())
    throw ec2_error("Unsupported",
                    "The sandbox launches with the image's block device mapping only");
  if (auto market = get(p, "InstanceMarketOptions.MarketType");
      market && *market != "spot" && *market != "capacity-block")
    throw ec2_error("InvalidParameterValue", "Invalid value '" + *market + "' for MarketType");

  auto tag_specs =
      tag_specifications(p, {"instance", "volume", "network-interface", "spot-instances-request"});

  // Everything is valid: make the instance and its root volume.
  instance in;
  in.id = w.new_id("i");
  in.reservation_id = w.new_id("r");
  in.image_id = image_id;
  in.instance_type = type;
  in.key_name = key;
  in.security_groups = groups;
  in.subnet_id = sn->id;
  in.zone = sn->zone;
  in.tags = tag_specs["instance"];
  if (profile_arn) {
    in.profile_arn = profile_arn;
    in.profile_id = "AIPA" + in.id.substr(2, 17);
    std::transform(in.profile_id->begin(), in.profile_id->end(), in.profile_id->begin(), ::toupper);
  }
  in.root_device_name = img->root_device_name;
  in.state = "pending";
  in.describes_left = w.knobs.instance_pending_describes;
  in.unseen_describes = w.knobs.new_instance_not_found_describes;
  in.launch_time = now_timestamp();
  in.client_token = token.value_or("");

  volume root;
  root.id = w.new_id("vol");
  root.zone = in.zone;
  root.size = img->root_size;
  root.volume_type = img->root_volume_type;
  root.iops = default_iops(root.volume_type, root.size);
  if (root.volume_type == "gp3") root.throughput = 125;
  if (root.volume_type != "gp2" && root.volume_type != "gp3" && root.volume_type != "io1" &&
      root.volume_type != "io2")
    root.iops.reset();
  root.snapshot_id = img->root_snapshot_id;
  root.state = "in-use";
  root.create_time = in.launch_time;
  root.tags = tag_specs["volume"];
  root.attached = attachment{in.id, in.root_device_name, "attached", in.launch_time, true};
  in.devices.push_back({in.root_device_name, root.id});

  if (token && !token->empty())
    w.run_tokens[*token] = {request_fingerprint(p), {in.id}, in.reservation_id};
  w.volumes.push_back(root);
  w.instances.push_back(in);
  return run_response(w, {&w.instances.back()}, rid);
}

std::string create_volume_response(const volume& v, const std::string& rid) {
  response r("CreateVolume", rid);
  add_volume_fields(r.root, v);
  add_volume_tail(r.root, v);
  return r.str();
}

std::string create_volume(world& w, const params& p, const std::string& rid) {
  auto token = get(p, "ClientToken");
  check_client_token(token);
  if (token && !token->empty()) {
    auto it = w.volume_tokens.find(*token);
    if (it != w.volume_tokens.end()) {
      if (it->second.fingerprint != request_fingerprint(p)) token_mismatch(*token);
      if (const volume* v = w.find_volume(it->second.resource_ids.front()))
        return create_volume_response(*v, rid);
    }
  }

  std::string zone = need(p, "AvailabilityZone");
  if (!w.zone_exists(zone))
    throw ec2_error("InvalidParameterValue", "Invalid availability zone: [" + zone + "]");
  auto snapshot_id = get(p, "SnapshotId");
  auto size = get_int(p, "Size");
  if ((!snapshot_id || snapshot_id->empty()) && !size)
    throw ec2_error("MissingParameter",
                    "The request must contain the parameter size or snapshotId");
  const snapshot* snap = nullptr;
  if (snapshot_id && !snapshot_id->empty()) {
    check_snapshot_id(*snapshot_id);
    snap = w.find_snapshot(*snapshot_id);
    if (!snap || !visible(w, *snap))
      throw ec2_error("InvalidSnapshot.NotFound",
                      "The snapshot '" + *snapshot_id + "' does not exist.");
    if (snap->state != "completed")
      throw ec2_error("IncorrectState", "Snapshot is in invalid state - " + snap->state);
    if (size && *size < snap->volume_size)
      throw ec2_error("InvalidParameterValue",
                      "Volume of size " + std::to_string(*size) + "GB is smaller than snapshot '" +
                          snap->id + "', expect size >= " + std::to_string(snap->volume_size) +
                          "GB");
  }
  std::int64_t gib = size ? *size : snap->volume_size;

  std::string type = get(p, "VolumeType").value_or("gp2");
  static const std::set<std::string> types = {"standard", "io1", "io2", "gp2", "sc1", "st1", "gp3"};
  if (!types.count(type))
    throw ec2_error("InvalidParameterValue", "Value (" + type +
                                                 ") for parameter volumeType is invalid. Valid "
                                                 "values: standard, io1, io2, gp2, sc1, st1, gp3");
  std::int64_t min_size = (type == "io1" || type == "io2")   ? 4
                          : (type == "st1" || type == "sc1") ? 125
                                                             : 1;
  std::int64_t max_size = type == "standard" ? 1024 : 16384;
  if (gib < min_size || gib > max_size)
    throw ec2_error("InvalidParameterValue", "Volume of " + std::to_string(gib) +
                                                 "GiB is out of range for " + type +
                                                 " volumes: " + std::to_string(min_size) + "-" +
                                                 std::to_string(max_size) + "GiB");

  auto iops = get_int(p, "Iops");
  bool takes_iops = type == "gp3" || type == "io1" || type == "io2";
  if (iops && !takes_iops)
    throw ec2_error("InvalidParameterCombination",
                    "The parameter iops is not supported for " + type + " volumes.");
  if (!iops && (type == "io1" || type == "io2"))
    throw ec2_error("MissingParameter",
                    "The parameter iops must be specified for " + type + " volumes.");
  if (iops) {
    std::int64_t lo = type == "gp3" ? 3000 : 100;
    std::int64_t hi = type == "gp3" ? 16000 : type == "io1" ? 64000 : 256000;
    if (*iops < lo)
      throw ec2_error("InvalidParameterValue", "Volume iops of " + std::to_string(*iops) +
                                                   " is too low; minimum is " + std::to_string(lo) +
                                                   ".");
    if (*iops > hi)
      throw ec2_error("InvalidParameterValue", "Volume iops of " + std::to_string(*iops) +
                                                   " is too high; maximum is " +
                                                   std::to_string(hi) + ".");
  }
  auto throughput = get_int(p, "Throughput");
  if (throughput && type != "gp3")
    throw ec2_error("InvalidParameterCombination",
                    "The parameter throughput is not supported for " + type + " volumes.");
  if (throughput && (*throughput < 125 || *throughput > 1000))
    throw ec2_error("InvalidParameterValue",
                    "Throughput of " + std::to_string(*throughput) +
                        " MiB/s is out of range; it must be between 125 and 1000.");

  auto tag_specs = tag_specifications(p, {"volume"});

  volume v;
  v.id = w.new_id("vol");
  v.zone = zone;
  v.size = gib;
  v.volume_type = type;
  if (takes_iops || type == "gp2") v.iops = iops ? *iops : default_iops(type, gib);
  if (type == "gp3") v.throughput = throughput.value_or(125);
  v.snapshot_id = snap ? snap->id : "";
  v.state = "creating";
  v.calls_left = w.knobs.volume_creating_calls;
  v.create_time = now_timestamp();
  v.encrypted = snap ? snap->encrypted : get_bool(p, "Encrypted");
  v.tags = tag_specs["volume"];
  v.client_token = token.value_or("");
  if (token && !token->empty()) w.volume_tokens[*token] = {request_fingerprint(p), {v.id}, ""};
  w.volumes.push_back(v);
  return create_volume_response(w.volumes.back(), rid);
}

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

std::vector<instance*> instances_named(world& w, const params& p) {
  std::vector<std::string> ids = list(p, "InstanceId");
  if (ids.empty())
    throw ec2_error("MissingParameter", "The request must contain the parameter InstanceId");
  std::vector<instance*> out;
  for (const auto& id : ids) out.push_back(&instance_or_throw(w, id));
  return out;
}

std::string stop_instances(world& w, const params& p, const std::string& rid) {
  std::vector<instance*> targets = instances_named(w, p);
  for (instance* in : targets)
    if (in->state == "pending" || in->state == "shutting-down" || in->state == "terminated")
      throw ec2_error(
          "IncorrectInstanceState",
          "This instance '" + in->id + "' is not in a state from which it can be stopped.");
  std::vector<std::pair<std::string, std::string>> before;
  for (instance* in : targets) {
    before.emplace_back(in->id, in->state);
    if (in->state == "running") {
      in->state = "stopping";
      in->describes_left = w.knobs.instance_stopping_describes;
    }
  }
  return state_change("StopInstances", before, w, rid);
}

bool root_attached(const world& w, const instance& in) {
  for (const auto& d : in.devices) {
    if (d.device_name != in.root_device_name) continue;
    for (const auto& v : w.volumes)
      if (v.id == d.volume_id && v.attached && v.attached->status != "detaching") return true;
  }
  return false;
}

std::string start_instances(world& w, const params& p, const std::string& rid) {
  std::vector<instance*> targets = instances_named(w, p);
  for (instance* in : targets) {
    if (in->state == "stopping" || in->state == "shutting-down" || in->state == "terminated")
      throw ec2_error(
          "IncorrectInstanceState",
          "The instance '" + in->id + "' is not in a state from which it can be started.");
    if (in->state == "stopped" && !root_attached(w, *in))
      throw ec2_error("InvalidParameterValue",
                      "Invalid value '" + in->id +
                          "' for instanceId. Instance does not have a volume attached at root (" +
                          in->root_device_name + ")");
  }
  std::vector<std::pair<std::string, std::string>> before;
  for (instance* in : targets) {
    before.emplace_back(in->id, in->state);
    if (in->state == "stopped") {
      in->state = "pending";
      in->describes_left = w.knobs.instance_pending_describes;
    }
  }
  return state_change("StartInstances", before, w, rid);
}

std::string attachment_response(const std::string& action, const volume& v,
                                const std::string& rid) {
  response r(action, rid);
  response::add(r.root, "volumeId", v.id);
  response::add(r.root, "instanceId", v.attached->instance_id);
  response::add(r.root, "device", v.attached->device);
  response::add(r.root, "status", v.attached->status);
  response::add(r.root, "attachTime", v.attached->attach_time);
  response::add_bool(r.root, "deleteOnTermination", v.attached->delete_on_termination);
  return r.str();
}

std::string detach_volume(world& w, const params& p, const std::string& rid) {
  volume& v = volume_or_throw(w, need(p, "VolumeId"));
  if (!v.attached || v.attached->status != "attached")
    throw ec2_error("IncorrectState", "Volume '" + v.id + "' is in the '" +
                                          (v.attached ? v.attached->status : v.state) + "' state.");
  auto iid = get(p, "InstanceId");
  auto dev = get(p, "Device");
  if ((iid && *iid != v.attached->instance_id) || (dev && *dev != v.attached->device))
    throw ec2_error("InvalidAttachment.NotFound", "Volume '" + v.id +
                                                      "' is not attached as given to instance '" +
                                                      iid.value_or(v.attached->instance_id) + "'");
  instance* in = w.find_instance(v.attached->instance_id);
  if (in) {
    if (v.attached->device == in->root_device_name && in->state != "stopped")
      throw ec2_error("IncorrectInstanceState",
                      "Unable to detach root volume '" + v.id + "' from instance '" + in->id + "'");
    if (in->state != "running" && in->state != "stopped")
      throw ec2_error("IncorrectInstanceState",
                      "The instance '" + in->id + "' is not in a valid state for this operation.");
  }
  v.attached->status = "detaching";
  v.calls_left = w.knobs.volume_detaching_calls;
  return attachment_response("DetachVolume", v, rid);
}

bool valid_device_name(const std::string& d) {
  static const std::regex form("(/dev/)?(sd[a-z]{1,2}[0-9]{0,2}|xvd[a-z]{1,2}[0-9]{0,2})");
  return std::regex_match(d, form);
}

std::string attach_volume(world& w, const params& p, const std::string& rid) {
  std::string device = need(p, "Device");
  instance& in = instance_or_throw(w, need(p, "InstanceId"));
  volume& v = volume_or_throw(w, need(p, "VolumeId"));
  if (in.state != "running" && in.state != "stopped")
    throw ec2_error("IncorrectInstanceState",
                    "Instance '" + in.id + "' is not 'running' or 'stopped'.");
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
  for (const auto& d : in.devices)
    if (d.device_name == device)
      throw ec2_error("InvalidParameterValue", "Invalid value '" + device +
                                                   "' for unixDevice. Attachment point " + device +
                                                   " is already in use");
  v.state = "in-use";
  v.attached = attachment{in.id, device, "attaching", now_timestamp(), false};
  v.calls_left = w.knobs.volume_attaching_calls;
  in.devices.push_back({device, v.id});
  return attachment_response("AttachVolume", v, rid);
}

std::string modify_instance_attribute(world& w, const params& p, const std::string& rid) {
  instance& in = instance_or_throw(w, need(p, "InstanceId"));
  auto attribute = get(p, "Attribute");
  std::vector<int> mappings = indexes(p, "BlockDeviceMapping");
  bool other = false;
  for (const auto& [k, v] : p)
    if (k != "Action" && k != "Version" && k != "InstanceId" && k != "Attribute" && k != "DryRun" &&
        k.rfind("BlockDeviceMapping.", 0) != 0)
      other = true;
  if (mappings.empty()) {
    if (attribute == "blockDeviceMapping")
      throw ec2_error("MissingParameter",
                      "The request must contain the parameter blockDeviceMapping");
    throw ec2_error("Unsupported", "The sandbox changes only the blockDeviceMapping attribute");
  }
  if ((attribute && *attribute != "blockDeviceMapping") || other)
    throw ec2_error("InvalidParameterCombination",
                    "Fields for multiple attribute types specified: blockDeviceMapping, " +
                        attribute.value_or("others"));
  if (in.state == "terminated" || in.state == "shutting-down")
    throw ec2_error("IncorrectInstanceState",
                    "The instance '" + in.id + "' is not in a valid state for this operation.");
  std::vector<std::pair<volume*, bool>> changes;
  for (int n : mappings) {
    std::string base = "BlockDeviceMapping." + std::to_string(n);
    std::string device = need(p, base + ".DeviceName");
    volume* v = nullptr;
    for (const auto& d : in.devices)
      if (d.device_name == device) v = w.find_volume(d.volume_id);
    if (!v || !v->attached || v->attached->status == "detaching")
      throw ec2_error("InvalidInstanceAttributeValue",
                      "No device is currently mapped at " + device);
    if (auto vid = get(p, base + ".Ebs.VolumeId"); vid && *vid != v->id)
      throw ec2_error("InvalidInstanceAttributeValue",
                      "No device is currently mapped at " + device + " for volume " + *vid);
    auto dot = get(p, base + ".Ebs.DeleteOnTermination");
    if (dot) changes.emplace_back(v, get_bool(p, base + ".Ebs.DeleteOnTermination"));
  }
  for (auto& [v, value] : changes) v->attached->delete_on_termination = value;
  response r("ModifyInstanceAttribute", rid);
  response::add_bool(r.root, "return", true);
  return r.str();
}

// A just-launched instance that EC2 does not yet show: each describe naming
// it counts down, and answers as for an unknown ID. Done on the world
// itself, since the call is refused.
void hide_new_instances(world& w, const params& p) {
  std::string hidden;
  for (const auto& id : list(p, "InstanceId")) {
    instance* in = w.find_instance(id);
    if (!in || in->unseen_describes <= 0) continue;
    --in->unseen_describes;
    if (hidden.empty()) hidden = id;
  }
  if (!hidden.empty())
    throw ec2_error("InvalidInstanceID.NotFound",
                    "The instance ID '" + hidden + "' does not exist");
}

using handler = std::string (*)(world&, const params&, const std::string&);

const std::vector<std::pair<std::string, handler>>& handlers() {
  static const std::vector<std::pair<std::string, handler>> table = {
      {"DescribeInstances", describe_instances},
      {"DescribeSnapshots", describe_snapshots},
      {"DescribeVolumes", describe_volumes},
      {"RunInstances", run_instances},
      {"CreateVolume", create_volume},
      {"StopInstances", stop_instances},
      {"StartInstances", start_instances},
      {"DetachVolume", detach_volume},
      {"AttachVolume", attach_volume},
      {"ModifyInstanceAttribute", modify_instance_attribute},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& supported_actions() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, fn] : handlers()) out.push_back(name);
    return out;
  }();
  return names;
}

std::string perform(world& w, const params& p, const std::string& request_id) {
  std::string action = get(p, "Action").value_or("");
  if (action.empty())
    throw ec2_error("MissingAction", "The request must contain the parameter Action");
  handler fn = nullptr;
  for (const auto& [name, h] : handlers())
    if (name == action) fn = h;
  if (!fn)
    throw ec2_error("InvalidAction",
                    "The action " + action + " is not valid for this web service.");
  auto version = get(p, "Version");
  if (!version)
    throw ec2_error("MissingParameter", "The request must contain the parameter Version");
  if (*version != "2016-11-15")
    throw ec2_error("NoSuchVersion",
                    "The requested version (" + *version + ") of service AmazonEC2 does not exist");

  // The volumes' clock runs for refused calls too, as time passes in EC2
  // whatever the answer; the rest of the world changes only on success.
  tick_volumes(w);
  check_permission(w, action);
  if (get_bool(p, "DryRun")) {
    world scratch = w;
    fn(scratch, p, request_id);
    throw ec2_error("DryRunOperation", "Request would have succeeded, but DryRun flag is set.",
                    412);
  }
  if (action == "DescribeInstances") hide_new_instances(w, p);
  world next = w;
  std::string body = fn(next, p, request_id);
  w = std::move(next);
  return body;
}

std::string error_xml(const std::string& code, const std::string& message,
                      const std::string& request_id) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("Response");
  pugi::xml_node error = root.append_child("Errors").append_child("Error");
  error.append_child("Code").text().set(code.c_str());
  error.append_child("Message").text().set(message.c_str());
  root.append_child("RequestID").text().set(request_id.c_str());
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

}  // namespace sandbox
