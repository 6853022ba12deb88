// Waits that can never reach their goal end the run: one ERROR line naming
// the resource, its state and EC2's reason, status 1, and nothing after it.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;

// Plays one run per row in which a wait cannot succeed, and checks how the tool gives up. A row's
// function first alters the shared one-volume world, and the sandbox is then started from the
// altered copy. The tool runs in a pseudo-terminal, where a single Enter takes the newest restore
// point. The checks then go from the exit status to the screen text and last to the sandbox's call
// log, which shows whether the run went past the failed step.
struct dead_end {
  const char* name;
  std::vector<std::string> extra_args;
  std::function<void(json&)> shape;
  std::string error;         // the ERROR line, from its start
  const char* never_called;  // what the run must not get to
};

// Lets a failing test print the row's name; the row holds a function object, which has no readable
// form of its own.
void PrintTo(const dead_end& row, std::ostream* os) { *os << row.name; }

class terminal_states : public testing::TestWithParam<dead_end> {};

TEST_P(terminal_states, end_the_wait_with_one_error_line) {
  const dead_end& row = GetParam();
  json w = e2e::world();
  // Must come before the sandbox is built, since the sandbox is started from this JSON.
  row.shape(w);
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  std::vector<std::string> argv = restore_argv();
  argv.insert(argv.end(), row.extra_args.begin(), row.extra_args.end());
  pty_session tool(argv, sandbox.tool_environment());
  ASSERT_TRUE(tool.wait_for("Choose time to restore to: \u2192", patience)) << tool.text();
  tool.write(keys::enter);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << "the wait went on\n" << tool.text();
  EXPECT_EQ(*status, 1) << tool.text();
  const std::string text = tool.text();
  EXPECT_EQ(tool.count(row.error), 1u) << text;
  // The error is a whole line of its own, and the run went no further.
  const std::size_t at = text.find(row.error);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.compare(at + row.error.size(), 1, "\n"), 0) << text;
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("completed successfully"))) << text;
  // The action named here is one a run that passed the wait would need, so a count of 0 shows that
  // it stopped there.
  EXPECT_EQ(count_calls(sandbox.state(), row.never_called), 0) << text;
  EXPECT_TRUE(tool.modes_sane());
}

// A stop that ends in `state` instead of stopped, with the user's shutdown
// as EC2's reason.
std::function<void(json&)> stopping_ends_in(const std::string& state) {
  return [state](json& w) {
    w["lifecycle"]["stopping_ends_in"] = state;
    w["lifecycle"]["end_reason_code"] = "Client.UserInitiatedShutdown";
    w["lifecycle"]["end_reason_message"] = "Client.UserInitiatedShutdown: User initiated";
  };
}

const dead_end rows[] = {
    {"clone_terminated",
     {},
     [](json& w) {
       w["lifecycle"]["pending_ends_in"] = "terminated";
       w["lifecycle"]["end_reason_code"] = "Server.InsufficientInstanceCapacity";
       w["lifecycle"]["end_reason_message"] = "Server.InsufficientInstanceCapacity: not enough";
     },
     " is terminated and will not reach running: Server.InsufficientInstanceCapacity: not "
     "enough",
     "CreateVolume"},
    {"clone_never_known",
     {},
     [](json& w) { w["lifecycle"]["new_instance_not_found_describes"] = 1000; },
     " is still unknown to EC2 after 5 minutes (InvalidInstanceID.NotFound)",
     "CreateVolume"},
    {"target_shutting_down",
     {"-o", "yes", "--yes"},
     stopping_ends_in("shutting-down"),
     "Instance i-5ca00001 is shutting-down and will not reach stopped: "
     "Client.UserInitiatedShutdown: User initiated",
     "DetachVolume"},
    // A target that goes away while it is being stopped never stops: with
    // --poll-waits too, the wait ends instead of polling for ever.
    {"target_shutting_down_polled",
     {"-o", "yes", "--yes", "--poll-waits"},
     stopping_ends_in("shutting-down"),
     "Instance i-5ca00001 is shutting-down and will not reach stopped: "
     "Client.UserInitiatedShutdown: User initiated",
     "DetachVolume"},
    {"target_terminated",
     {"-o", "yes", "--yes"},
     stopping_ends_in("terminated"),
     "Instance i-5ca00001 is terminated and will not reach stopped: "
     "Client.UserInitiatedShutdown: User initiated",
     "DetachVolume"},
    {"target_terminated_polled",
     {"-o", "yes", "--yes", "--poll-waits"},
     stopping_ends_in("terminated"),
     "Instance i-5ca00001 is terminated and will not reach stopped: "
     "Client.UserInitiatedShutdown: User initiated",
     "DetachVolume"},
    // Started again by someone else while the tool waited for it to stop.
    {"target_running_again_polled",
     {"-o", "yes", "--yes", "--poll-waits"},
     [](json& w) {
       w["lifecycle"]["stopping_ends_in"] = "running";
       w["lifecycle"]["instance_stopping_describes"] = 2;
       w["lifecycle"]["end_reason_code"] = "";
       w["lifecycle"]["end_reason_message"] = "";
     },
     "Instance i-5ca00001 is running and will not reach stopped: EC2 gives no reason",
     "DetachVolume"},
    {"snapshot_in_error",
     {},
     [](json& w) { w["snapshots"][1]["state"] = "error"; },
     "Snapshot snap-a0000016 for volume vol-a0000001 is in state error and cannot be restored; "
     "nothing has been changed",
     "RunInstances"},
};

INSTANTIATE_TEST_SUITE_P(waits, terminal_states, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<dead_end>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
