// A scenario can deny actions to the caller: those calls are refused as EC2
// refuses them, dry run or not, before any other check, and change nothing.
#include "sandbox/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/operations.h"
#include "test_world.h"

namespace {

using nlohmann::json;
using sandbox::params;

// Calls sandbox::perform in process, with no HTTP and no signature, on worlds built from a
// scenario with a denied_actions list. The first test dumps the world to JSON before a
// StopInstances call and again after it: a refusal must leave the two equal, a success must not.
// The second test takes the list through world_from_json and world_to_json.
params stop_running(bool dry_run) {
  params p = {{"Action", "StopInstances"},
              {"Version", "2016-11-15"},
              {"InstanceId.1", sandbox_test::running_instance}};
  if (dry_run) p["DryRun"] = "true";
  return p;
}

struct case_row {
  const char* name;
  std::vector<std::string> denied;
  bool dry_run;
  std::string code;  // "" when it succeeds
  int status;
};

TEST(permissions, denied_actions_are_refused_with_an_encoded_message) {
  // Denying AttachVolume must not touch StopInstances: its dry run then gets 412, the answer for a
  // call that would have gone through.
  const case_row rows[] = {
      {"denied, real call", {"StopInstances"}, false, "UnauthorizedOperation", 403},
      {"denied, dry run", {"StopInstances"}, true, "UnauthorizedOperation", 403},
      {"another action denied, dry run", {"AttachVolume"}, true, "DryRunOperation", 412},
      {"another action denied, real call", {"AttachVolume"}, false, "", 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json scenario = sandbox_test::test_world();
    scenario["denied_actions"] = row.denied;
    sandbox::world w = sandbox::world_from_json(scenario);
    const json before = sandbox::world_to_json(w);
    try {
      sandbox::perform(w, stop_running(row.dry_run), "req-1");
      // Reached only when perform returns, so a row that expects an error fails here.
      EXPECT_EQ(row.code, "");
      EXPECT_NE(sandbox::world_to_json(w), before);
    } catch (const sandbox::ec2_error& e) {
      EXPECT_EQ(e.code, row.code);
      EXPECT_EQ(e.status, row.status);
      if (e.code == "UnauthorizedOperation") {
        EXPECT_THAT(e.what(), testing::HasSubstr("Encoded authorization failure message: "));
      }
      EXPECT_EQ(sandbox::world_to_json(w), before);
    }
  }
}

TEST(permissions, the_list_survives_a_state_dump_and_bad_entries_are_rejected) {
  json scenario = sandbox_test::test_world();
  scenario["denied_actions"] = {"AttachVolume", "RunInstances"};
  const json dumped = sandbox::world_to_json(sandbox::world_from_json(scenario));
  EXPECT_EQ(dumped.at("denied_actions"), scenario.at("denied_actions"));
  // With nothing denied, the dump leaves the member out instead of writing an empty list.
  EXPECT_FALSE(sandbox::world_to_json(sandbox::world_from_json(sandbox_test::test_world()))
                   .contains("denied_actions"));
  // One value has the wrong shape (a string, not a list), the other a wrong element (a number in a
  // list).
  for (const json& bad : {json("AttachVolume"), json::array({1})}) {
    scenario["denied_actions"] = bad;
    EXPECT_THROW(sandbox::world_from_json(scenario), std::runtime_error) << bad.dump();
  }
}

}  // namespace
