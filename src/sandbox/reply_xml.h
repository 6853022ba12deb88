// Writing EC2's success replies: the envelope with its request ID, and the
// items that several operations share (instances, volumes, snapshots, tags,
// states).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "sandbox/state.h"

namespace sandbox {

// "<ACTIONResponse xmlns=…><requestId>…</requestId>…", built under root.
struct response {
  pugi::xml_document doc;
  pugi::xml_node root;

  response(const std::string& action, const std::string& request_id);

  static pugi::xml_node add(pugi::xml_node parent, const char* name, const std::string& text);
  static pugi::xml_node add(pugi::xml_node parent, const char* name, std::int64_t value);
  static pugi::xml_node add_bool(pugi::xml_node parent, const char* name, bool value);

  std::string str() const;
  // The saved document before and after the children of `list`, which has
  // none yet: they are written apart, as they are sent.
  std::pair<std::string, std::string> split_at(pugi::xml_node list);
};

// Text that saving a pugixml document gives for an element `name` with
// `text` as its only content: markup and control characters escaped as
// pugixml escapes them, the text cut at a NUL as the node would hold it.
void append_text_element(std::string& out, const char* name, const std::string& text);

void add_tags(pugi::xml_node parent, const std::vector<tag>& tags);
// An instance state with EC2's numeric code, e.g. <currentState>.
void add_state(pugi::xml_node parent, const char* name, const std::string& state);
// The VPC a subnet ID stands for (the sandbox has one per subnet).
std::string vpc_of(const std::string& subnet_id);
// One instancesSet item; the block device mapping only with show_devices.
void add_instance(const world& w, pugi::xml_node item, const instance& in, bool show_devices);
// A volume's members before and after its attachmentSet.
void add_volume_fields(pugi::xml_node n, const volume& v);
void add_volume_tail(pugi::xml_node n, const volume& v);
void add_volume(pugi::xml_node item, const volume& v);
// The members of an attached volume's attachment (an attachmentSet item, or
// the whole AttachVolume and DetachVolume reply).
void add_attachment(pugi::xml_node n, const volume& v);
// A snapshotSet item as saved text, written straight from the snapshot (a
// listing can hold a hundred thousand), and its length.
void append_snapshot_item(std::string& out, const snapshot& s);
std::size_t snapshot_item_size(const snapshot& s);

}  // namespace sandbox
