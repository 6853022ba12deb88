// Ctrl-C during the swap, then "no": the restarted attempt knows the
// instance as the run found it, offers the same restore points and finishes
// the restore, whichever call the interrupt came at.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;

constexpr const char* exit_question = "Are you sure you want to exit?";

struct restart_case {
  const char* name;
  bool in_place;          // else onto the existing instance i-7a000002
  const char* operation;  // held until the Ctrl-C has come
  int nth;                // which call of it
  // The interrupted call is the last: once EC2 answers it the restore is
  // done, and there is nothing left to ask about.
  bool last_call = false;
};

void PrintTo(const restart_case& c, std::ostream* os) { *os << c.name; }

// small_world with an instance to restore onto.
json world_with_target() {
  json w = small_world();
  add_spare(w);
  return w;
}

class restart : public testing::TestWithParam<restart_case> {};

TEST_P(restart, after_no_the_restore_is_finished) {
  const restart_case& c = GetParam();
  sandbox_process sandbox(OSTREL_SANDBOX, world_with_target());
  sandbox.add_faults(json{{"operation", c.operation}, {"kind", "hold"}, {"nth", c.nth}});
  const std::string target = c.in_place ? "i-5ca00001" : "i-7a000002";
  const std::vector<std::string> mode =
      c.in_place ? std::vector<std::string>{"-o", "yes", "--yes"}
                 : std::vector<std::string>{"--restore-to-instance-id", "i-7a000002", "--yes"};
  pty_session tool(restore_argv(mode), sandbox.tool_environment());

  // The older restore point, both times.
  ASSERT_TRUE(tool.wait_for(menu_prompt, patience)) << tool.text();
  tool.write(keys::down);
  tool.write(keys::enter);
  ASSERT_TRUE(wait_until_held(sandbox, tool)) << tool.text();
  tool.write(keys::ctrl_c);
  ASSERT_TRUE(tool.wait_for(std::string("Waiting for EC2 to answer ") + c.operation, patience))
      << tool.text();
  test_support::http_request(sandbox.port(), "POST", "/_sandbox/release");
  std::size_t restarted = 0;
  if (!c.last_call) {
    ASSERT_TRUE(tool.wait_for(exit_question, patience)) << tool.text();
    tool.write("n\r");
    ASSERT_TRUE(tool.wait_for("Restarting process...", patience)) << tool.text();
    restarted = tool.position_after("Restarting process...");
    ASSERT_TRUE(tool.wait_for(menu_prompt, patience, restarted)) << tool.text();
    tool.write(keys::down);
    tool.write(keys::enter);
  }
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  EXPECT_EQ(*status, 0) << tool.text();
  EXPECT_NE(tool.text().find("completed successfully", restarted), std::string::npos)
      << tool.text();

  // The target is started with volumes made from the chosen snapshots, at the
  // devices the source had them.
  const json state = sandbox.state();
  const json* after = find_by_id(state.at("instances"), target);
  ASSERT_NE(after, nullptr) << state.dump();
  // Started: the tool does not wait for it to run unless --verify asks.
  EXPECT_THAT(after->value("state", ""), testing::AnyOf("pending", "running")) << state.dump();
  std::map<std::string, std::string> snapshot_at;
  for (const auto& m : after->at("block_device_mappings")) {
    const std::string volume = m.at("volume_id");
    for (const auto& v : state.at("volumes"))
      if (v.at("id") == volume) snapshot_at[m.at("device_name")] = v.value("snapshot_id", "");
  }
  EXPECT_EQ(snapshot_at, (std::map<std::string, std::string>{{"/dev/xvda", "snap-a0000015"},
                                                             {"/dev/sdf", "snap-d0000015"}}))
      << state.dump();
}

const restart_case cases[] = {
    {"in_place_stop", true, "StopInstances", 1},
    {"in_place_first_detach", true, "DetachVolume", 1},
    {"in_place_second_detach", true, "DetachVolume", 2},
    {"in_place_first_attach", true, "AttachVolume", 1},
    {"in_place_second_attach", true, "AttachVolume", 2},
    {"in_place_start", true, "StartInstances", 1, true},
    {"existing_stop", false, "StopInstances", 1},
    {"existing_detach", false, "DetachVolume", 1},
    {"existing_first_attach", false, "AttachVolume", 1},
    {"existing_second_attach", false, "AttachVolume", 2},
    {"existing_start", false, "StartInstances", 1, true},
};

INSTANTIATE_TEST_SUITE_P(interrupt_then_no, restart, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<restart_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
