#include "sandbox/reply_xml.h"

#include <sstream>

#include "sandbox/operations.h"

namespace sandbox {

namespace {

constexpr const char* ec2_namespace = "http://ec2.amazonaws.com/doc/2016-11-15/";

int state_code(const std::string& state) {
  if (state == "pending") return 0;
  if (state == "running") return 16;
  if (state == "shutting-down") return 32;
  if (state == "terminated") return 48;
  if (state == "stopping") return 64;
  return 80;
}

void add_groups(const world& w, pugi::xml_node groups, const instance& in) {
  for (const auto& g : in.security_groups) {
    pugi::xml_node gi = groups.append_child("item");
    response::add(gi, "groupId", g);
    std::string name;
    for (const auto& known : w.security_groups)
      if (known.id == g) name = known.name;
    response::add(gi, "groupName", name);
  }
}

// The attachment details live on the volumes.
void add_block_devices(const world& w, pugi::xml_node bdm, const instance& in) {
  using r = response;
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
    r::add_bool(ebs, "deleteOnTermination", v && v->attached && v->attached->delete_on_termination);
  }
}

}  // namespace

response::response(const std::string& action, const std::string& request_id) {
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  root = doc.append_child((action + "Response").c_str());
  root.append_attribute("xmlns") = ec2_namespace;
  add(root, "requestId", request_id);
}

pugi::xml_node response::add(pugi::xml_node parent, const char* name, const std::string& text) {
  pugi::xml_node n = parent.append_child(name);
  n.text().set(text.c_str());
  return n;
}

pugi::xml_node response::add(pugi::xml_node parent, const char* name, std::int64_t value) {
  return add(parent, name, std::to_string(value));
}

pugi::xml_node response::add_bool(pugi::xml_node parent, const char* name, bool value) {
  return add(parent, name, value ? "true" : "false");
}

std::string response::str() const {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

void add_tags(pugi::xml_node parent, const std::vector<tag>& tags) {
  if (tags.empty()) return;
  pugi::xml_node set = parent.append_child("tagSet");
  for (const auto& t : tags) {
    pugi::xml_node item = set.append_child("item");
    response::add(item, "key", t.Key);
    response::add(item, "value", t.Value);
  }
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
  add_groups(w, item.append_child("groupSet"), in);
  r::add(item, "architecture", "x86_64");
  r::add(item, "rootDeviceType", "ebs");
  r::add(item, "rootDeviceName", in.root_device_name);
  pugi::xml_node bdm = item.append_child("blockDeviceMapping");
  if (show_devices) add_block_devices(w, bdm, in);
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
  if (v.attached) add_attachment(set.append_child("item"), v);
  add_volume_tail(item, v);
}

void add_attachment(pugi::xml_node n, const volume& v) {
  response::add(n, "volumeId", v.id);
  response::add(n, "instanceId", v.attached->instance_id);
  response::add(n, "device", v.attached->device);
  response::add(n, "status", v.attached->status);
  response::add(n, "attachTime", v.attached->attach_time);
  response::add_bool(n, "deleteOnTermination", v.attached->delete_on_termination);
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
