/*
 * Builds the XML bodies of replies in two ways. Instances, volumes and errors go through a pugixml
 * tree: response sets up the document and the add_* functions append members under the node they
 * are given, in the order they are called. Snapshots are written straight into a string, without a
 * tree, and split_at() cuts a document at an empty list so that such text can go between the
 * halves. The direct writer has to escape text just as pugixml does, and its sizes must match its
 * output to the byte.
 */
#include "sandbox/reply_xml.h"

#include <array>
#include <stdexcept>
#include <cstring>
#include <sstream>
#include <string_view>

#include "sandbox/operations.h"

namespace sandbox {

namespace {

constexpr const char* ec2_namespace = "http://ec2.amazonaws.com/doc/2016-11-15/";

// A state not listed here gets 80, as "stopped" does.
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
    // Stays empty when the world has no group with this ID; the item is still written.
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
    // Stays null when the world has no such volume. The mapping is still written then, as
    // "attached" since the instance's launch and not deleted on termination; a volume without an
    // attachment gets the same values.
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
  // pugixml takes a C string here, so text after a NUL byte is lost; node_text() cuts at the same
  // place.
  n.text().set(text.c_str());
  return n;
}

pugi::xml_node response::add(pugi::xml_node parent, const char* name, std::int64_t value) {
  return add(parent, name, std::to_string(value));
}

// A bool passed to add() would convert to the integer overload and be written as 1 or 0.
pugi::xml_node response::add_bool(pugi::xml_node parent, const char* name, bool value) {
  return add(parent, name, value ? "true" : "false");
}

std::string response::str() const {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

std::pair<std::string, std::string> response::split_at(pugi::xml_node list) {
  // A stand-in for the children: after `<name>`, and no text of the
  // document can hold a '<' unescaped.
  constexpr const char* stand_in = "items";
  // Without a child pugixml would write the list as a single self-closing tag, with no place to
  // cut. The list must be empty and have no attributes, or the search below finds nothing and
  // throws.
  pugi::xml_node marker = list.append_child(pugi::node_pcdata);
  marker.set_value(stand_in);
  std::string whole = str();
  list.remove_child(marker);
  const std::string open = std::string("<") + list.name() + ">";
  const std::size_t at = whole.find(open + stand_in + "</");
  if (at == std::string::npos) throw std::logic_error("split_at: the list is not in the document");
  const std::size_t cut = at + open.size();
  return {whole.substr(0, cut), whole.substr(cut + std::strlen(stand_in))};
}

void add_tags(pugi::xml_node parent, const std::vector<tag>& tags) {
  // Without tags the tagSet element is left out, not written empty; snapshot_item() does the same.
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

// Swaps the 7 characters of "subnet-" for "vpc-", so subnet-0abc gives vpc-0abc and instances of
// one subnet share a VPC. An ID of 7 characters or fewer gets the fixed one.
std::string vpc_of(const std::string& subnet_id) {
  return "vpc-" + (subnet_id.size() > 7 ? subnet_id.substr(7) : std::string("0a5bdefa0000000"));
}

// With show_devices false the blockDeviceMapping element is still there, but empty. Key name,
// state reason, tags and profile are left out when unset; addresses, architecture and the like are
// the same for each instance.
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

// The members before attachmentSet; add_volume() puts the set between these and add_volume_tail().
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
  if (v.initialization_type == "provisioned-rate")
    r::add(n, "volumeInitializationRate", static_cast<std::int64_t>(v.initialization_rate));
  r::add_bool(n, "encrypted", v.encrypted);
  r::add_bool(n, "multiAttachEnabled", false);
}

void add_volume(pugi::xml_node item, const volume& v) {
  add_volume_fields(item, v);
  pugi::xml_node set = item.append_child("attachmentSet");
  if (v.attached) add_attachment(set.append_child("item"), v);
  add_volume_tail(item, v);
}

// v.attached must be set: it is read without a check, so add_volume() tests it first.
void add_attachment(pugi::xml_node n, const volume& v) {
  response::add(n, "volumeId", v.id);
  response::add(n, "instanceId", v.attached->instance_id);
  response::add(n, "device", v.attached->device);
  response::add(n, "status", v.attached->status);
  response::add(n, "attachTime", v.attached->attach_time);
  response::add_bool(n, "deleteOnTermination", v.attached->delete_on_termination);
}

namespace {

// What pugixml writes in place of each byte of character data: 0 for the
// byte itself, else the length of its escape ("&#NN;" for control
// characters other than tab, line feed and carriage return).
constexpr std::array<unsigned char, 256> escape_lengths = [] {
  // Bytes from 128 up stay 0, so UTF-8 passes through unchanged. Quotes stay 0 too, as they need
  // an escape only in attribute values.
  std::array<unsigned char, 256> t{};
  for (int c = 1; c < 32; ++c)
    if (c != '\t' && c != '\n' && c != '\r') t[c] = 5;
  t['&'] = 5;
  t['<'] = 4;
  t['>'] = 4;
  return t;
}();

// The text as a node holds it: up to the first NUL.
std::string_view node_text(const std::string& text) {
  return std::string_view(text.c_str(), std::strlen(text.c_str()));
}

struct text_sink {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
  void text(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
      // Bytes that need no escape are appended as one run, not one by one.
      const char* run = p;
      while (p < end && escape_lengths[static_cast<unsigned char>(*p)] == 0) ++p;
      out.append(run, static_cast<std::size_t>(p - run));
      if (p == end) break;
      const unsigned char c = static_cast<unsigned char>(*p++);
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else {
        // Only control characters get here, all below 32, so two digits do: 1 becomes &#01; and 31
        // becomes &#31;, 5 bytes as the table says. Another escape in the table would need its own
        // branch above.
        const char code[] = {'&', '#', static_cast<char>('0' + c / 10),
                             static_cast<char>('0' + c % 10), ';'};
        out.append(code, sizeof code);
      }
    }
  }
};

// Counts what text_sink would append. Each byte counts once, then an escaped one adds the rest of
// its escape: "a<b" is 3 + 3 = 6, the length of "a&lt;b".
struct size_sink {
  std::size_t n = 0;
  void put(std::string_view s) { n += s.size(); }
  void text(std::string_view s) {
    n += s.size();
    for (char c : s)
      n += escape_lengths[static_cast<unsigned char>(c)]
               ? escape_lengths[static_cast<unsigned char>(c)] - 1
               : 0;
  }
};

template <class Sink>
void element(Sink& out, std::string_view name, std::string_view text) {
  out.put("<");
  out.put(name);
  out.put(">");
  out.text(text);
  out.put("</");
  out.put(name);
  out.put(">");
}

template <class Sink>
void element(Sink& out, std::string_view name, const std::string& text) {
  element(out, name, node_text(text));
}

// The members add_* would give the item, in EC2's order.
std::string snapshot_progress(const snapshot& s) {
  // A completed snapshot shows 100% whatever its progress field holds.
  if (s.state == "completed") return "100%";
  return s.progress.empty() ? "0%" : s.progress;
}

// Both sinks run through this one body, so a member added here is written and counted alike.
// Writing to the string elsewhere would make the sizes wrong.
template <class Sink>
void snapshot_item(Sink& out, const snapshot& s) {
  out.put("<item>");
  element(out, "snapshotId", s.id);
  element(out, "volumeId", s.volume_id);
  element(out, "status", s.state);
  element(out, "startTime", s.start_time);
  element(out, "progress", snapshot_progress(s));
  element(out, "ownerId", s.owner_id);
  // The explicit string_view picks the overload, and the temporary string it looks at lives until
  // the call is over.
  element(out, "volumeSize", std::string_view(std::to_string(s.volume_size)));
  element(out, "description", s.description);
  element(out, "encrypted", std::string_view(s.encrypted ? "true" : "false"));
  if (s.kms_key_id) element(out, "kmsKeyId", *s.kms_key_id);
  if (!s.state_message.empty()) element(out, "statusMessage", s.state_message);
  if (!s.tags.empty()) {
    out.put("<tagSet>");
    for (const auto& t : s.tags) {
      out.put("<item>");
      element(out, "key", t.Key);
      element(out, "value", t.Value);
      out.put("</item>");
    }
    out.put("</tagSet>");
  }
  element(out, "storageTier", std::string_view("standard"));
  out.put("</item>");
}

}  // namespace

void append_text_element(std::string& out, const char* name, const std::string& text) {
  text_sink sink{out};
  element(sink, name, text);
}

void append_snapshot_item(std::string& out, const snapshot& s) {
  text_sink sink{out};
  snapshot_item(sink, s);
}

// Equals the bytes append_snapshot_item() adds, as long as the snapshot does not change between
// the two calls.
std::size_t snapshot_item_size(const snapshot& s) {
  size_sink sink;
  snapshot_item(sink, s);
  return sink.n;
}

// Builds its own document instead of using response, since the error envelope has a plain Response
// root without a namespace and puts RequestID last. pugixml escapes the message, which may quote
// the request's own values.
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
