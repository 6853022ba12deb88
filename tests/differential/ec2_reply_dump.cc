// Reads EC2 replies from stdin and prints, for each, what the tool's reader
// made of it as one JSON line under botocore's member names (timestamps in
// milliseconds since the epoch), or {"error": ...} when the reader refused
// it. Input: records of "OPERATION LENGTH\n" followed by LENGTH bytes.
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/ec2_wire.h"
#include "cloud/errors.h"

namespace {

using nlohmann::json;

// Converts EC2 reply bodies to JSON, one record at a time. main reads a record and read picks the
// parser for its operation; the resulting page is then walked from the outside in by the *_json
// functions. They describe a structure as name and member-pointer pairs, which put_members hands
// one by one to the put overload for the member's type. Optional values that are absent produce no
// key at all.
template <class T>
void put(json& out, const char* name, const T& value) {
  out[name] = value;
}

// The special overloads must stay above the templates that call put. Argument-dependent lookup
// doesn't search this namespace, so one declared later would be missed and the generic template
// chosen. The count is written unconverted, so its unit is that of cloud::timestamp.
void put(json& out, const char* name, const cloud::timestamp& value) {
  out[name] = value.time_since_epoch().count();
}

void put(json& out, const char* name, const std::vector<cloud::tag>& tags) {
  json list = json::array();
  // Two pairs with string keys make an object: a tag Name=db becomes {"Key":"Name","Value":"db"}.
  for (const auto& t : tags) list.push_back({{"Key", t.Key}, {"Value", t.Value}});
  out[name] = list;
}

// A member the reply may leave out is left out of the line too.
template <class T>
void put(json& out, const char* name, const std::optional<T>& value) {
  // Overload choice runs again on the inner type, so optional tags or timestamps still get their
  // special form. A present but empty string is written.
  if (value) put(out, name, *value);
}

// Each item's members as (botocore's name, the record's member) pairs.
template <class Item>
void put_members(json&, const Item&) {}

// Each step takes one name and one member pointer off the front, until the overload without pairs
// ends the recursion.
template <class Item, class T, class... Rest>
void put_members(json& out, const Item& item, const char* name, T Item::*member, Rest... rest) {
  put(out, name, item.*member);
  put_members(out, item, rest...);
}

template <class Item, class... Members>
json members(const Item& item, Members... members) {
  // Starting from an object makes an item with no members present print as {} and not null.
  json j = json::object();
  put_members(j, item, members...);
  return j;
}

// A nested structure, when the reply has it.
template <class Item, class... Members>
void put_object(json& out, const char* name, const std::optional<Item>& item, Members... m) {
  // A structure that is present but has no members set still gets its key, with {} as the value.
  if (item) out[name] = members(*item, m...);
}

template <class T, class F>
void put_list(json& out, const char* name, const std::optional<std::vector<T>>& items, F&& each) {
  // A missing list leaves no key while an empty one gives [], so the two stay distinguishable in
  // the output.
  if (!items) return;
  json list = json::array();
  for (const auto& item : *items) list.push_back(each(item));
  out[name] = list;
}

json block_device_json(const cloud::instance_block_device_mapping& m) {
  using ebs = cloud::ebs_instance_block_device;
  json j = members(m, "DeviceName", &cloud::instance_block_device_mapping::DeviceName);
  put_object(j, "Ebs", m.Ebs, "VolumeId", &ebs::VolumeId, "DeleteOnTermination",
             &ebs::DeleteOnTermination, "Status", &ebs::Status);
  return j;
}

// nlohmann::json sorts object keys, so the order of these steps doesn't show in the output.
json instance_json(const cloud::instance& i) {
  using in = cloud::instance;
  json o = members(i, "InstanceId", &in::InstanceId, "ImageId", &in::ImageId);
  put_object(o, "State", i.State, "Code", &cloud::instance_state::Code, "Name",
             &cloud::instance_state::Name);
  put_object(o, "StateReason", i.StateReason, "Code", &cloud::state_reason::Code, "Message",
             &cloud::state_reason::Message);
  put_members(o, i, "KeyName", &in::KeyName, "InstanceType", &in::InstanceType);
  // Placement is a plain member and not an optional, so its key is written for every instance.
  o["Placement"] = members(i.Placement, "AvailabilityZone", &cloud::placement::AvailabilityZone);
  put(o, "SubnetId", i.SubnetId);
  put_list(o, "SecurityGroups", i.SecurityGroups, [](const cloud::group_identifier& g) {
    return members(g, "GroupId", &cloud::group_identifier::GroupId, "GroupName",
                   &cloud::group_identifier::GroupName);
  });
  put(o, "RootDeviceName", i.RootDeviceName);
  put_list(o, "BlockDeviceMappings", i.BlockDeviceMappings, block_device_json);
  put_object(o, "IamInstanceProfile", i.IamInstanceProfile, "Arn",
             &cloud::iam_instance_profile::Arn, "Id", &cloud::iam_instance_profile::Id);
  put(o, "Tags", i.Tags);
  return o;
}

json reservation_json(const cloud::reservation& r) {
  json j = members(r, "ReservationId", &cloud::reservation::ReservationId);
  put_list(j, "Instances", r.Instances, instance_json);
  return j;
}

json snapshot_json(const cloud::snapshot& s) {
  using sn = cloud::snapshot;
  return members(s, "SnapshotId", &sn::SnapshotId, "VolumeId", &sn::VolumeId, "State", &sn::State,
                 "StartTime", &sn::StartTime, "Progress", &sn::Progress, "OwnerId", &sn::OwnerId,
                 "Description", &sn::Description, "VolumeSize", &sn::VolumeSize, "Tags", &sn::Tags);
}

json volume_json(const cloud::volume& v) {
  using vo = cloud::volume;
  return members(v, "VolumeId", &vo::VolumeId, "Size", &vo::Size, "SnapshotId", &vo::SnapshotId,
                 "AvailabilityZone", &vo::AvailabilityZone, "State", &vo::State, "VolumeType",
                 &vo::VolumeType, "Iops", &vo::Iops, "Throughput", &vo::Throughput, "Tags",
                 &vo::Tags);
}

// One listing page: its items under `name`, then the NextToken.
template <class Page, class Items, class Each>
json page_json(const Page& page, const char* name, const Items& items, Each&& each) {
  // The list is passed separately because it sits in page.response under a different member for
  // each operation, while the token sits on the page itself.
  json out = json::object();
  put_list(out, name, items, each);
  put(out, "NextToken", page.NextToken);
  return out;
}

json read(const std::string& operation, const std::string& body) {
  using namespace cloud::wire;
  static const std::map<std::string, std::function<json(const std::string&)>> readers = {
      {"DescribeInstances",
       [](const std::string& b) {
         const auto page = read_describe_instances(b);
         return page_json(page, "Reservations", page.response.Reservations, reservation_json);
       }},
      {"DescribeSnapshots",
       [](const std::string& b) {
         const auto page = read_describe_snapshots(b);
         return page_json(page, "Snapshots", page.response.Snapshots, snapshot_json);
       }},
      {"DescribeVolumes",
       [](const std::string& b) {
         const auto page = read_describe_volumes(b);
         return page_json(page, "Volumes", page.response.Volumes, volume_json);
       }},
  };
  const auto reader = readers.find(operation);
  // main catches only response_error, so an unknown operation ends the program instead of becoming
  // an error line.
  if (reader == readers.end()) throw std::runtime_error("unknown operation " + operation);
  return reader->second(body);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string operation;
  std::size_t length = 0;
  while (std::cin >> operation >> length) {
    // Exactly one character is dropped, because the body is raw and may itself begin with
    // whitespace.
    std::cin.get();  // the newline after the length
    std::string body(length, '\0');
    // A body shorter than its stated length ends the run with status 2 and prints no line for that
    // record.
    if (!std::cin.read(body.data(), static_cast<std::streamsize>(length))) return 2;
    json line;
    try {
      line = json{{"ok", read(operation, body)}};
    } catch (const cloud::response_error& e) {
      line = json{{"error", e.what()}};
    }
    // Invalid UTF-8 is replaced, where the default handler would throw. Indent -1 and escaped
    // newlines keep each record on one line.
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }
  // After the last record the next read hits the end of input, giving 0. A length that isn't a
  // number, such as "x" followed by a newline, stops the loop earlier and gives 2.
  return std::cin.eof() ? 0 : 2;
}
