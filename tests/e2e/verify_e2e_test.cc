// --verify end to end: the real tool against the local EC2 sandbox, on a
// clone, an existing target and in place, with status checks that pass,
// that come to impaired, and that are still initializing when the time is
// up. Each case checks the exit status, the lines on screen, the change
// report after the ERROR line, the JSON report's verification object, and
// in the sandbox the calls made and the target's state.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "tool_session.h"

namespace {

using namespace e2e;
using testing::HasSubstr;
using testing::Not;

// The two-instance world with only its restore point of 2026-12-16;
// `lifecycle` is merged into the sandbox's lifecycle knobs.
json world(const json& lifecycle) {
  json w = two_instance_world();
  if (lifecycle.is_object()) w["lifecycle"].update(lifecycle);
  json snapshots = json::array();
  for (const auto& snap : w["snapshots"])
    if (snap.value("start_time", "").starts_with("2026-12-16")) snapshots.push_back(snap);
  w["snapshots"] = snapshots;
  return w;
}

struct temp_dir {
  temp_dir() {
    char name[] = "/tmp/ostrel-verify-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string path;
};

struct verify_case {
  const char* name;
  std::vector<std::string> target_args;  // the mode's options
  json lifecycle;
  bool in_pty;
  int status;
  // The line after the instance ID: "is running and passes ..." or
  // "did not pass verification...".
  std::string verdict;
  std::string outcome;  // the JSON report's
  json checks;          // the JSON report's
};

void PrintTo(const verify_case& c, std::ostream* out) { *out << c.name; }

class verify_run : public testing::TestWithParam<verify_case> {};

TEST_P(verify_run, ends_as_the_status_checks_do) {
  const verify_case& c = GetParam();
  temp_dir dir;
  const std::string report = dir.path + "/report.json";
  sandbox_process sandbox(OSTREL_SANDBOX, world(c.lifecycle));
  const json before = sandbox.state();
  std::vector<std::string> args = {
      "-i",  "i-5ca00001", "--restore-point", "2026-12-16 03:00:00", "--verify", "--report-file",
      report};
  args.insert(args.end(), c.target_args.begin(), c.target_args.end());
  const std::vector<std::string> argv = tool_argv(OSTREL_TOOL_FASTCLOCK, args);

  int status = -1;
  std::string text;
  if (c.in_pty) {
    pty_session tool(argv, sandbox.tool_environment());
    const auto ended = tool.wait_exit(milliseconds(120000));
    text = tool.text();
    ASSERT_TRUE(ended.has_value()) << "the tool did not end:\n" << text;
    status = *ended;
    EXPECT_TRUE(tool.modes_sane()) << text;
  } else {
    auto env = sandbox.tool_environment();
    env.push_back("TERM=xterm-256color");
    const auto child = test_support::run_child(argv, env);
    status = child.status;
    text = child.err;
    EXPECT_EQ(child.out, "") << "standard output carries data only";
  }
  const json after = sandbox.state();
  EXPECT_EQ(status, c.status) << text;

  // The target: the one instance launched, or the one named.
  std::string target = "i-5ca00001";
  for (const auto& i : after.at("instances"))
    if (!find_by_id(before.at("instances"), i.at("id"))) target = i.at("id");
  for (std::size_t i = 0; i + 1 < c.target_args.size(); ++i)
    if (c.target_args[i] == "--restore-to-instance-id") target = c.target_args[i + 1];
  EXPECT_EQ(find_by_id(after.at("instances"), target)->at("state"), "running");

  // After the start, only looks at the target's status checks, and once it
  // passed, one at how the new volumes are initialized.
  std::vector<std::string> after_start;
  bool started = false;
  for (const auto& call : after.at("calls")) {
    const std::string action = call.value("action", "");
    if (action == "StartInstances") {
      started = true;
      continue;
    }
    if (!started) continue;
    if (action == "DescribeVolumeStatus" && &call == &after.at("calls").back() && c.status == 0)
      continue;
    after_start.push_back(action);
    EXPECT_EQ(call.at("params").value("InstanceId.1", ""), target) << action;
    EXPECT_EQ(call.at("params").value("IncludeAllInstances", ""), "true") << action;
  }
  ASSERT_FALSE(after_start.empty()) << "no look after the start";
  EXPECT_THAT(after_start, testing::Each(std::string("DescribeInstanceStatus")));

  const std::string verdict = "Instance " + target + " " + c.verdict;
  const auto verdict_at = text.find(verdict);
  ASSERT_NE(verdict_at, std::string::npos) << verdict << "\n" << text;
  const auto report_at = text.find("Changes made by this run:");
  ASSERT_NE(report_at, std::string::npos) << text;
  EXPECT_LT(verdict_at, report_at);
  EXPECT_THAT(text.substr(report_at), HasSubstr("To go back"));
  const auto success_at = text.find("completed successfully");
  if (c.status == 0) {
    ASSERT_NE(success_at, std::string::npos) << text;
    EXPECT_LT(verdict_at, success_at);
  } else {
    EXPECT_EQ(success_at, std::string::npos) << text;
    // One error line, and the change report right after it.
    std::size_t lines = 0;
    for (auto at = text.find("did not pass verification"); at != std::string::npos;
         at = text.find("did not pass verification", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << text;
    const auto verdict_end = text.find('\n', verdict_at);
    ASSERT_LT(verdict_end, report_at);
    EXPECT_EQ(text.substr(verdict_end, report_at - verdict_end).find_first_not_of(" \r\n"),
              std::string::npos)
        << "between the error line and the report:\n"
        << text.substr(verdict_end, report_at - verdict_end);
  }

  std::ifstream in(report);
  ASSERT_TRUE(in.good()) << report;
  const json j = json::parse(in);
  EXPECT_EQ(j.at("exit_status"), c.status);
  const json& v = j.at("verification");
  EXPECT_EQ(v.at("outcome"), c.outcome) << v.dump(2);
  EXPECT_EQ(v.at("instance_id"), target);
  EXPECT_EQ(v.at("checks"), c.checks) << v.dump(2);
  EXPECT_TRUE(v.at("waited_seconds").is_number_integer());
  if (c.status == 0)
    EXPECT_EQ(v.at("reason"), nullptr);
  else
    EXPECT_THAT(v.at("reason").get<std::string>(), HasSubstr(c.verdict));

  // The downtime runs on from the StartInstances reply to the first look
  // that showed the target running, which every case here reaches.
  const json& down = j.at("downtime");
  EXPECT_EQ(down.at("instance_id"), target) << down.dump();
  ASSERT_TRUE(down.at("stop_to_start_seconds").is_number()) << down.dump();
  ASSERT_TRUE(down.at("stop_to_running_seconds").is_number()) << down.dump();
  EXPECT_GE(down.at("stop_to_running_seconds").get<double>(),
            down.at("stop_to_start_seconds").get<double>());
  EXPECT_THAT(text, HasSubstr("seconds to running"));
}

const json all_ok = {{"instance", "ok"}, {"system", "ok"}, {"attached_ebs", "ok"}};
const std::string passes_all =
    "is running and passes its status checks (instance ok, system ok, attached EBS ok)";

INSTANTIATE_TEST_SUITE_P(
    targets, verify_run,
    ::testing::Values(
        verify_case{"clone_passes",
                    {},
                    {{"status_initializing_describes", 2}},
                    true,
                    0,
                    passes_all,
                    "passed",
                    all_ok},
        verify_case{"clone_impaired",
                    {},
                    {{"status_checks", {{"instance", "impaired"}}}},
                    true,
                    3,
                    "did not pass verification: instance status impaired (reachability failed)",
                    "failed",
                    {{"instance", "impaired"}, {"system", "ok"}, {"attached_ebs", "ok"}}},
        verify_case{"existing_target_passes",
                    {"--restore-to-instance-id", "i-7a000002", "--yes"},
                    json::object(),
                    false,
                    0,
                    passes_all,
                    "passed",
                    all_ok},
        verify_case{"in_place_passes_without_an_attached_ebs_check",
                    {"-o", "yes", "--yes"},
                    {{"status_checks", {{"attached_ebs", ""}}}},
                    false,
                    0,
                    "is running and passes its status checks (instance ok, system ok)",
                    "passed",
                    {{"instance", "ok"}, {"system", "ok"}, {"attached_ebs", nullptr}}},
        verify_case{"in_place_system_impaired",
                    {"-o", "yes", "--yes", "--poll-waits"},
                    {{"status_checks", {{"system", "impaired"}}}},
                    true,
                    3,
                    "did not pass verification: system status impaired (reachability failed)",
                    "failed",
                    {{"instance", "ok"}, {"system", "impaired"}, {"attached_ebs", "ok"}}},
        verify_case{"in_place_times_out",
                    {"-o", "yes", "--yes", "--poll-waits", "--verify-timeout", "2"},
                    {{"status_initializing_describes", 1000000}},
                    false,
                    3,
                    "did not pass verification within 2 seconds: instance initializing, system "
                    "initializing, attached EBS initializing",
                    "timed_out",
                    {{"instance", "initializing"},
                     {"system", "initializing"},
                     {"attached_ebs", "initializing"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A dry run rehearses the wait: the placeholder clone passes at once,
// nothing is asked of EC2 about it, nothing changes, and no verification is
// reported.
TEST(verify_dry_run, rehearses_the_wait_on_the_placeholder_and_changes_nothing) {
  temp_dir dir;
  const std::string report = dir.path + "/report.json";
  sandbox_process sandbox(OSTREL_SANDBOX, world(json::object()));
  const json before = sandbox.state();
  auto env = sandbox.tool_environment();
  env.push_back("TERM=xterm-256color");
  const auto child = test_support::run_child(
      tool_argv(OSTREL_TOOL_FASTCLOCK, {"-i", "i-5ca00001", "--restore-point", "latest", "--verify",
                                        "--dry-run", "--report-file", report}),
      env);
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_THAT(child.err, HasSubstr("Dry run: every change checked"));
  EXPECT_THAT(child.err, Not(HasSubstr("did not pass verification")));
  const json after = sandbox.state();
  EXPECT_EQ(after.at("instances"), before.at("instances"));
  EXPECT_EQ(after.at("volumes"), before.at("volumes"));
  for (const auto& call : after.at("calls"))
    EXPECT_NE(call.value("action", ""), "DescribeInstanceStatus");
  std::ifstream in(report);
  ASSERT_TRUE(in.good());
  EXPECT_EQ(json::parse(in).at("verification").at("outcome"), "not_asked");
}

}  // namespace
