// Scenario files: the shipped ones load and the demo has what the demo
// script relies on; broken ones are refused with the member named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "sandbox/faults.h"
#include "sandbox/state.h"
#include "test_world.h"

namespace {

// Loads scenario JSON in process and checks what world_from_json and faults_from_json accept. The
// shipped files are read from the OSTREL_SCENARIOS directory; the broken ones are made by changing
// one value in a fresh copy of the test world. The last test also feeds a parsed fault list to
// next_outcome, call by call.
nlohmann::json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

TEST(scenario_files, every_shipped_scenario_loads) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OSTREL_SCENARIOS)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    nlohmann::json j = read_json(entry.path());
    EXPECT_NO_THROW(sandbox::world_from_json(j));
    if (j.contains("faults")) {
      EXPECT_NO_THROW(sandbox::faults_from_json(j["faults"]));
    }
    ++seen;
  }
  // Guards against a wrong or empty directory, where the loop above would check nothing and still
  // pass.
  EXPECT_GE(seen, 1);
}

TEST(scenario_files, demo_has_an_instance_with_three_days_of_snapshots_of_both_volumes) {
  sandbox::world w =
      sandbox::world_from_json(read_json(std::string(OSTREL_SCENARIOS) + "/demo.json"));
  const sandbox::instance* demo = w.find_instance("i-0de30000000000001");  // scripts/demo.sh
  ASSERT_NE(demo, nullptr);
  // Fatal, because the next line indexes the first device.
  ASSERT_EQ(demo->devices.size(), 2u);
  EXPECT_EQ(demo->devices[0].device_name, demo->root_device_name);
  for (const auto& d : demo->devices) {
    std::set<std::string> days;
    int pending = 0;
    for (const auto& s : w.snapshots) {
      if (s.volume_id != d.volume_id) continue;
      // The first ten characters are the date, as in 2026-12-01 from 2026-12-01T00:00:00.000Z, so
      // two snapshots of one day count once.
      days.insert(s.start_time.substr(0, 10));
      pending += s.state == "pending" && s.pending_describes > 0;
    }
    EXPECT_EQ(days.size(), 3u) << d.volume_id;
    EXPECT_LE(pending, 1) << d.volume_id;
  }
  // Counts over the whole world, so a pending snapshot of a volume outside the demo instance would
  // fail here too.
  int pending_total = 0;
  for (const auto& s : w.snapshots) pending_total += s.state == "pending";
  EXPECT_EQ(pending_total, 1);
}

struct broken_case {
  const char* name;
  const char* pointer;  // JSON pointer to change
  nlohmann::json value;
  const char* mentions;
};

TEST(scenario_files, broken_scenarios_name_what_is_wrong) {
  const broken_case cases[] = {
      {"unknown_volume", "/instances/0/block_device_mappings/0/volume_id", "vol-0000000000000dead",
       "vol-0000000000000dead"},
      {"bad_state", "/instances/1/state", "sleeping", "state"},
      {"volume_twice", "/instances/1/block_device_mappings/0/volume_id", sandbox_test::running_root,
       "attached elsewhere"},
      {"zone_mismatch", "/instances/0/zone", "us-east-1b", "zone"},
      {"tags_not_a_list", "/snapshots/0/tags", 3, "tags"},
      {"snapshot_without_time", "/snapshots/0/start_time", nullptr, "start_time"},
      {"size_not_a_number", "/volumes/3/size", "big", "size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = sandbox_test::test_world();
    // operator[] with a pointer replaces the value, or adds the member if it is absent. The
    // nullptr row therefore leaves start_time present but null.
    j[nlohmann::json::json_pointer(c.pointer)] = c.value;
    try {
      sandbox::world_from_json(j);
      // Records the failure and goes on to the next row.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The reason must contain the row's text, so a scenario refused for some other cause does
      // not pass.
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

TEST(scenario_files, fault_entries_are_checked) {
  EXPECT_THROW(sandbox::faults_from_json(nlohmann::json::parse(R"([{"kind": "error"}])")),
               std::runtime_error);
  EXPECT_THROW(
      sandbox::faults_from_json(nlohmann::json::parse(R"([{"kind": "throttle", "first": -1}])")),
      std::runtime_error);
  // A single object, not wrapped in an array, is taken as a list of one fault.
  auto f = sandbox::faults_from_json(
      nlohmann::json::parse(R"({"operation": "AttachVolume", "kind": "throttle"})"));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, 1);  // one call unless told otherwise
  EXPECT_EQ(f[0].status, 503);
  // A call of another operation neither meets the fault nor uses it up. The first AttachVolume
  // then gets it, and the second is past its one call.
  EXPECT_FALSE(sandbox::next_outcome(f, "DetachVolume").code);
  EXPECT_EQ(sandbox::next_outcome(f, "AttachVolume").code, "RequestLimitExceeded");
  EXPECT_FALSE(sandbox::next_outcome(f, "AttachVolume").code);
}

}  // namespace
