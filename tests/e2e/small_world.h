// Small worlds for the end-to-end tests: the source i-5ca00001 in
// us-east-1a, with a root volume (world) or a root and a data volume
// (small_world), and two days of their snapshots.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace e2e {

using json = nlohmann::json;

inline json tag(const std::string& k, const std::string& v) { return {{"Key", k}, {"Value", v}}; }

// One source with a root volume and two days of its snapshots.
inline json world() {
  json w = {
      {"account_id", "111122223333"},
      {"lifecycle",
       {{"instance_pending_describes", 1},
        {"instance_stopping_describes", 0},
        {"new_instance_not_found_describes", 0}}},
      {"subnets", {{{"id", "subnet-0000000a"}, {"zone", "us-east-1a"}}}},
      {"security_groups", {{{"id", "sg-0000000e"}, {"name", "web"}}}},
      {"key_pairs", {"ops-key"}},
      {"images",
       {{{"id", "ami-0000ba5e"},
         {"root_device_name", "/dev/xvda"},
         {"root_snapshot_id", "snap-00000a31"},
         {"root_size", 8},
         {"root_volume_type", "gp3"}}}},
  };
  w["instances"] = {{{"id", "i-5ca00001"},
                     {"image_id", "ami-0000ba5e"},
                     {"instance_type", "t3.small"},
                     {"key_name", "ops-key"},
                     {"security_groups", {"sg-0000000e"}},
                     {"subnet_id", "subnet-0000000a"},
                     {"tags", {tag("Name", "web")}},
                     {"root_device_name", "/dev/xvda"},
                     {"state", "running"},
                     {"block_device_mappings",
                      {{{"device_name", "/dev/xvda"},
                        {"volume_id", "vol-a0000001"},
                        {"delete_on_termination", true}}}}}};
  w["volumes"] = {{{"id", "vol-a0000001"},
                   {"zone", "us-east-1a"},
                   {"size", 8},
                   {"volume_type", "gp3"},
                   {"iops", 3000},
                   {"throughput", 125}}};
  const auto snap = [](const std::string& id, const std::string& start) {
    return json{{"id", id},
                {"volume_id", "vol-a0000001"},
                {"volume_size", 8},
                {"start_time", start},
                {"state", "completed"},
                {"tags", {tag("instance-id", "i-5ca00001")}}};
  };
  w["snapshots"] = {snap("snap-a0000015", "2026-12-15T03:00:11.000Z"),
                    snap("snap-a0000016", "2026-12-16T03:00:13.000Z")};
  return w;
}

inline json snapshot(const std::string& id, const std::string& volume, int size,
                     const std::string& start, const std::string& name) {
  return {{"id", id},
          {"volume_id", volume},
          {"volume_size", size},
          {"start_time", start},
          {"state", "completed"},
          {"tags", {tag("Name", name)}}};
}

// The same source with a data volume too, two restore points of both; the
// older one (snap-*15) is the one the tests choose. Every stop and launch
// takes a describe more, and a new instance is unknown to one describe.
inline json small_world() {
  json w = world();
  w["lifecycle"]["instance_stopping_describes"] = 1;
  w["lifecycle"]["new_instance_not_found_describes"] = 1;
  w["instances"][0]["block_device_mappings"].push_back({{"device_name", "/dev/sdf"},
                                                        {"volume_id", "vol-d0000002"},
                                                        {"delete_on_termination", false}});
  w["volumes"].push_back({{"id", "vol-d0000002"},
                          {"zone", "us-east-1a"},
                          {"size", 20},
                          {"volume_type", "io2"},
                          {"iops", 5000}});
  w["snapshots"] = {
      snapshot("snap-a0000015", "vol-a0000001", 8, "2026-12-15T03:00:11.000Z", "root"),
      snapshot("snap-d0000015", "vol-d0000002", 20, "2026-12-15T03:00:12.000Z", "data"),
      snapshot("snap-a0000016", "vol-a0000001", 8, "2026-12-16T03:00:13.000Z", "root"),
      snapshot("snap-d0000016", "vol-d0000002", 20, "2026-12-16T03:00:14.000Z", "data"),
  };
  return w;
}

inline json daily_snapshot(const std::string& id, const std::string& volume, int size,
                           const std::string& start) {
  return {{"id", id},
          {"volume_id", volume},
          {"volume_size", size},
          {"start_time", start},
          {"state", "completed"},
          {"tags", {tag("instance-id", "i-5ca00001"), tag("Name", "daily")}}};
}

// i-5ca00001 (us-east-1a) has a root and a data volume, snapshotted on two
// days; i-7a000002 is a spare instance in us-east-1b.
inline json two_instance_world() {
  json w = {
      {"account_id", "111122223333"},
      {"lifecycle",
       {{"instance_pending_describes", 1},
        {"instance_stopping_describes", 0},
        {"volume_detaching_calls", 0}}},
      {"subnets",
       {{{"id", "subnet-0000000a"}, {"zone", "us-east-1a"}},
        {{"id", "subnet-0000000b"}, {"zone", "us-east-1b"}}}},
      {"security_groups", {{{"id", "sg-0000000e"}, {"name", "web"}}}},
      {"key_pairs", {"ops-key"}},
      {"images", {{{"id", "ami-0000ba5e"}, {"root_device_name", "/dev/xvda"}}}},
  };
  auto instance = [](const std::string& id, const std::string& subnet, json mappings) {
    return json{{"id", id},
                {"image_id", "ami-0000ba5e"},
                {"instance_type", "t3.small"},
                {"key_name", "ops-key"},
                {"security_groups", {"sg-0000000e"}},
                {"subnet_id", subnet},
                {"tags", {tag("Name", id)}},
                {"root_device_name", "/dev/xvda"},
                {"state", "running"},
                {"block_device_mappings", std::move(mappings)}};
  };
  auto mapping = [](const std::string& device, const std::string& volume) {
    return json{{"device_name", device}, {"volume_id", volume}, {"delete_on_termination", false}};
  };
  w["instances"] = {
      instance("i-5ca00001", "subnet-0000000a",
               {mapping("/dev/xvda", "vol-a0000001"), mapping("/dev/sdf", "vol-d0000002")}),
      instance("i-7a000002", "subnet-0000000b", {mapping("/dev/xvda", "vol-5e000003")}),
  };
  auto volume = [](const std::string& id, const std::string& zone, int size) {
    return json{{"id", id},     {"zone", zone},     {"size", size}, {"volume_type", "gp3"},
                {"iops", 3000}, {"throughput", 125}};
  };
  w["volumes"] = {volume("vol-a0000001", "us-east-1a", 8), volume("vol-d0000002", "us-east-1a", 20),
                  volume("vol-5e000003", "us-east-1b", 8)};
  w["snapshots"] = {
      daily_snapshot("snap-a0000015", "vol-a0000001", 8, "2026-12-15T03:00:11.000Z"),
      daily_snapshot("snap-d0000015", "vol-d0000002", 20, "2026-12-15T03:00:12.000Z"),
      daily_snapshot("snap-a0000016", "vol-a0000001", 8, "2026-12-16T03:00:13.000Z"),
      daily_snapshot("snap-d0000016", "vol-d0000002", 20, "2026-12-16T03:00:14.000Z")};
  return w;
}

// Adds i-7a000002, a spare instance to restore onto: the source's twin
// with a root volume alone (vol-5e000003), in `zone`, on `subnet` when one
// is named.
inline void add_spare(json& w, const std::string& zone = "us-east-1a",
                      const std::string& subnet = "") {
  json spare = w["instances"][0];
  spare["id"] = "i-7a000002";
  if (!subnet.empty()) spare["subnet_id"] = subnet;
  spare["tags"] = {tag("Name", "spare")};
  spare["block_device_mappings"] = {{{"device_name", "/dev/xvda"},
                                     {"volume_id", "vol-5e000003"},
                                     {"delete_on_termination", true}}};
  json spare_root = w["volumes"][0];
  spare_root["id"] = "vol-5e000003";
  spare_root["zone"] = zone;
  w["instances"].push_back(spare);
  w["volumes"].push_back(spare_root);
}

// The item of a list in the sandbox's state (instances, volumes, ...) with
// this ID; nullptr when there is none.
inline const json* find_by_id(const json& list, const std::string& id) {
  for (const auto& item : list)
    if (item.at("id") == id) return &item;
  return nullptr;
}

inline int count_calls(const json& state, const std::string& action) {
  int n = 0;
  for (const auto& c : state.at("calls"))
    if (c.value("action", "") == action) ++n;
  return n;
}

}  // namespace e2e
