// Reads EC2 replies from stdin and prints, for each, what the tool's reader
// made of it as one JSON line under botocore's member names (timestamps in
// milliseconds since the epoch), or {"error": ...} when the reader refused
// it. Input: records of "OPERATION LENGTH\n" followed by LENGTH bytes.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/ec2_api.h"
#include "cloud/ec2_wire.h"

namespace {

using nlohmann::json;

template <class T>
void put(json& out, const char* name, const std::optional<T>& value) {
  if (value) out[name] = *value;
}

void put(json& out, const char* name, const std::optional<cloud::timestamp>& value) {
  if (value) out[name] = value->time_since_epoch().count();
}

void put_tags(json& out, const std::optional<std::vector<cloud::tag>>& tags) {
  if (!tags) return;
  json list = json::array();
  for (const auto& t : *tags) list.push_back({{"Key", t.Key}, {"Value", t.Value}});
  out["Tags"] = list;
}

template <class T, class F>
void put_list(json& out, const char* name, const std::optional<std::vector<T>>& items, F&& each) {
  if (!items) return;
  json list = json::array();
  for (const auto& item : *items) list.push_back(each(item));
  out[name] = list;
}

json instance_json(const cloud::instance& i) {
  json o = json::object();
  put(o, "InstanceId", std::make_optional(i.InstanceId));
  put(o, "ImageId", i.ImageId);
  if (i.State) {
    json s = json::object();
    put(s, "Code", i.State->Code);
    put(s, "Name", i.State->Name);
    o["State"] = s;
  }
  if (i.StateReason) {
    json r = json::object();
    put(r, "Code", i.StateReason->Code);
    put(r, "Message", i.StateReason->Message);
    o["StateReason"] = r;
  }
  put(o, "KeyName", i.KeyName);
  put(o, "InstanceType", i.InstanceType);
  json placement = json::object();
  put(placement, "AvailabilityZone", std::make_optional(i.Placement.AvailabilityZone));
  o["Placement"] = placement;
  put(o, "SubnetId", i.SubnetId);
  put_list(o, "SecurityGroups", i.SecurityGroups, [](const cloud::group_identifier& g) {
    json j = json::object();
    put(j, "GroupId", g.GroupId);
    put(j, "GroupName", g.GroupName);
    return j;
  });
  put(o, "RootDeviceName", i.RootDeviceName);
  put_list(o, "BlockDeviceMappings", i.BlockDeviceMappings,
           [](const cloud::instance_block_device_mapping& m) {
             json j = json::object();
             put(j, "DeviceName", m.DeviceName);
             if (m.Ebs) {
               json e = json::object();
               put(e, "VolumeId", m.Ebs->VolumeId);
               put(e, "DeleteOnTermination", m.Ebs->DeleteOnTermination);
               put(e, "Status", m.Ebs->Status);
               j["Ebs"] = e;
             }
             return j;
           });
  if (i.IamInstanceProfile) {
    json p = json::object();
    put(p, "Arn", i.IamInstanceProfile->Arn);
    put(p, "Id", i.IamInstanceProfile->Id);
    o["IamInstanceProfile"] = p;
  }
  put_tags(o, i.Tags);
  return o;
}

json read(const std::string& operation, const std::string& body) {
  using namespace cloud::wire;
  json out = json::object();
  if (operation == "DescribeInstances") {
    const auto page = read_describe_instances(body);
    put_list(out, "Reservations", page.response.Reservations, [](const cloud::reservation& r) {
      json j = json::object();
      put(j, "ReservationId", r.ReservationId);
      put_list(j, "Instances", r.Instances, instance_json);
      return j;
    });
    put(out, "NextToken", page.NextToken);
  } else if (operation == "DescribeSnapshots") {
    const auto page = read_describe_snapshots(body);
    put_list(out, "Snapshots", page.response.Snapshots, [](const cloud::snapshot& s) {
      json j = json::object();
      put(j, "SnapshotId", std::make_optional(s.SnapshotId));
      put(j, "VolumeId", std::make_optional(s.VolumeId));
      put(j, "State", s.State);
      put(j, "StartTime", std::make_optional(s.StartTime));
      put(j, "Progress", s.Progress);
      put(j, "OwnerId", s.OwnerId);
      put(j, "Description", s.Description);
      put(j, "VolumeSize", s.VolumeSize);
      put_tags(j, s.Tags);
      return j;
    });
    put(out, "NextToken", page.NextToken);
  } else if (operation == "DescribeVolumes") {
    const auto page = read_describe_volumes(body);
    put_list(out, "Volumes", page.response.Volumes, [](const cloud::volume& v) {
      json j = json::object();
      put(j, "VolumeId", std::make_optional(v.VolumeId));
      put(j, "Size", v.Size);
      put(j, "SnapshotId", v.SnapshotId);
      put(j, "AvailabilityZone", v.AvailabilityZone);
      put(j, "State", v.State);
      put(j, "VolumeType", v.VolumeType);
      put(j, "Iops", v.Iops);
      put(j, "Throughput", v.Throughput);
      put_tags(j, v.Tags);
      return j;
    });
    put(out, "NextToken", page.NextToken);
  } else {
    throw std::runtime_error("unknown operation " + operation);
  }
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string operation;
  std::size_t length = 0;
  while (std::cin >> operation >> length) {
    std::cin.get();  // the newline after the length
    std::string body(length, '\0');
    if (!std::cin.read(body.data(), static_cast<std::streamsize>(length))) return 2;
    json line;
    try {
      line = json{{"ok", read(operation, body)}};
    } catch (const cloud::response_error& e) {
      line = json{{"error", e.what()}};
    }
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }
  return std::cin.eof() ? 0 : 2;
}
