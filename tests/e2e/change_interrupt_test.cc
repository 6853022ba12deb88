// Ctrl-C while a change is on its way to EC2: the sandbox holds the call
// until the test lets it go, so the interrupt lands in flight however
// loaded the machine is. A first Ctrl-C waits for the reply, which is
// named before the exit confirmation; a second abandons the call and says
// how to find out what EC2 did.
#include <signal.h>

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
using testing::HasSubstr;

constexpr const char* exit_question = "Are you sure you want to exit?";

void release(const sandbox_process& sandbox) {
  test_support::http_request(sandbox.port(), "POST", "/_sandbox/release");
}

// The volumes CreateVolume made (they carry its client token).
std::vector<std::string> created_volumes(const json& state) {
  std::vector<std::string> ids;
  for (const auto& v : state.at("volumes"))
    if (v.value("snapshot_id", "").rfind("snap-", 0) == 0 && v.value("client_token", "") != "")
      ids.push_back(v.at("id"));
  return ids;
}

struct tool_run {
  sandbox_process sandbox{OSTREL_SANDBOX, e2e::small_world()};
  std::unique_ptr<pty_session> tool;

  // The tool under a shell that prints `stty -g` before and after it.
  void start(const json& faults, std::vector<std::string> args) {
    sandbox.add_faults(faults);
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "trap : INT; stty -g; \"$@\"; s=$?; echo; echo \"modes:$(stty -g)\"; "
        "exit $s",
        "sh"};
    const std::vector<std::string> tool_args = restore_argv(args);
    argv.insert(argv.end(), tool_args.begin(), tool_args.end());
    tool = std::make_unique<pty_session>(argv, sandbox.tool_environment());
  }

  void choose_older_point() {
    ASSERT_TRUE(tool->wait_for(menu_prompt, patience)) << tool->text();
    tool->write(keys::down);
    tool->write(keys::enter);
  }

  // A run in which the sandbox holds `operation` unanswered, interrupted
  // once while it waits: the tool says it waits for EC2's answer.
  void interrupt_held(const std::string& operation, std::vector<std::string> args) {
    start({{"operation", operation}, {"kind", "hold"}}, std::move(args));
    ASSERT_NO_FATAL_FAILURE(choose_older_point());
    ASSERT_TRUE(wait_until_held(sandbox, *tool)) << tool->text();
    tool->write(keys::ctrl_c);
    ASSERT_TRUE(tool->wait_for("Waiting for EC2 to answer " + operation +
                                   " before stopping (Ctrl-C again to stop at once)",
                               patience))
        << tool->text();
  }

  // The modes before the tool ran and after it ended, as stty -g gives them.
  std::pair<std::string, std::string> modes() const {
    const std::string text = tool->text();
    const std::string before = text.substr(0, text.find('\n'));
    const std::size_t at = text.rfind("modes:");
    std::string after = at == std::string::npos ? "" : text.substr(at + 6);
    after = after.substr(0, after.find('\n'));
    return {before, after};
  }
};

TEST(change_interrupt, ctrl_c_during_create_volume_names_the_volume_then_no_restarts) {
  tool_run run;
  ASSERT_NO_FATAL_FAILURE(run.interrupt_held("CreateVolume", {}));
  release(run.sandbox);
  ASSERT_TRUE(run.tool->wait_for(exit_question, patience)) << run.tool->text();

  // The volume EC2 made is named before the question, and nothing further
  // was asked of EC2.
  const json state = run.sandbox.state();
  const auto volumes = created_volumes(state);
  ASSERT_EQ(volumes.size(), 1u) << state.dump();
  const std::string text = run.tool->text();
  const std::size_t named = text.find("Created new volume (VolumeId: " + volumes[0]);
  ASSERT_NE(named, std::string::npos) << text;
  EXPECT_LT(named, text.find(exit_question)) << text;
  EXPECT_EQ(state.at("calls").back().at("action"), "CreateVolume");

  run.tool->write("n\r");
  ASSERT_TRUE(run.tool->wait_for("Restarting process...", patience)) << run.tool->text();
  ASSERT_TRUE(
      run.tool->wait_for(menu_prompt, patience, run.tool->position_after("Restarting process...")))
      << run.tool->text();
  run.tool->write(keys::ctrl_c);
  ASSERT_TRUE(run.tool->wait_for(exit_question, patience,
                                 run.tool->position_after("Restarting process...")))
      << run.tool->text();
  run.tool->write("y\r");
  EXPECT_EQ(run.tool->wait_exit(patience), 0) << run.tool->text();
  const auto [before, after] = run.modes();
  EXPECT_EQ(before, after) << run.tool->text();
}

TEST(change_interrupt, ctrl_c_during_a_detach_waits_for_it_then_yes_leaves_the_terminal_as_found) {
  tool_run run;
  ASSERT_NO_FATAL_FAILURE(run.interrupt_held("DetachVolume", {"-o", "yes", "--yes"}));
  release(run.sandbox);
  ASSERT_TRUE(run.tool->wait_for(exit_question, patience)) << run.tool->text();
  const std::string text = run.tool->text();
  const std::size_t named = text.find("Volume vol-a0000001 detached from instance i-5ca00001");
  ASSERT_NE(named, std::string::npos) << text;
  EXPECT_LT(named, text.find(exit_question));
  run.tool->write("y\r");
  EXPECT_EQ(run.tool->wait_exit(patience), 0) << run.tool->text();
  const auto [before, after] = run.modes();
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, after) << run.tool->text();
  const json state = run.sandbox.state();
  int detaches = 0;
  for (const auto& c : state.at("calls")) detaches += c.value("action", "") == "DetachVolume";
  EXPECT_EQ(detaches, 1) << "the second volume must not be detached after the interrupt";
}

TEST(change_interrupt, a_second_ctrl_c_abandons_the_call_and_says_how_to_find_out) {
  tool_run run;
  ASSERT_NO_FATAL_FAILURE(run.interrupt_held("CreateVolume", {}));
  run.tool->write(keys::ctrl_c);
  ASSERT_TRUE(run.tool->wait_for(exit_question, patience)) << run.tool->text();
  EXPECT_THAT(run.tool->text(),
              HasSubstr("CreateVolume was abandoned before EC2 answered: whether EC2 carried it "
                        "out is unknown. To find out: aws ec2 --region us-east-1 describe-volumes "
                        "--filters Name=snapshot-id,Values=snap-a0000015 "
                        "Name=availability-zone,Values=us-east-1a"));
  run.tool->write("y\r");
  EXPECT_EQ(run.tool->wait_exit(patience), 0) << run.tool->text();
  release(run.sandbox);
  const auto [before, after] = run.modes();
  EXPECT_EQ(before, after) << run.tool->text();
}

}  // namespace
