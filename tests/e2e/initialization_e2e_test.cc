// How the restored volumes reach full speed, end to end against the
// sandbox: the plan's line per volume (fast snapshot restore, a rate, first
// read) from one DescribeFastSnapshotRestores, an account that may not make
// that call, a rate EC2 refuses caught by the dry run, and
// --initialization-rate with --wait-initialized ending once the sandbox
// reports 100%, or at the operator's Ctrl-C. The sandbox loads volumes on
// its real clock, so the volumes here are 1 GiB.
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

// Passing this with --restore-point spares the tests the menu. The plan test expects it to pick
// snap-a0000015 for the root and snap-d0000015 for the data volume.
constexpr const char* restore_point = "2026-12-15 03:00:00";
constexpr const char* fast_line =
    "fast snapshot restore enabled in us-east-1a: full performance at once";
constexpr const char* first_read_line =
    "loaded on first read: first reads of this volume will be slow until it is initialized";

// The source's two volumes at 1 GiB, the root's snapshot with fast snapshot
// restore enabled in the source's zone, the data's only in another one.
json loading_world() {
  // A copy of the small world is edited, so a test can change its own copy further before it
  // starts a sandbox with it.
  json w = small_world();
  for (auto& v : w["volumes"]) {
    v["size"] = 1;
    v["volume_type"] = "gp3";
    // Size and type are both replaced above, so an iops figure chosen for the old pair is not
    // kept.
    v.erase("iops");
  }
  for (auto& s : w["snapshots"]) s["volume_size"] = 1;
  // The indexes rely on small_world listing the root's snapshot first and the data volume's
  // second. A list of string pairs becomes a JSON object here, with the zone as key and the state
  // as value.
  w["snapshots"][0]["fast_snapshot_restores"] = {{"us-east-1a", "enabled"}};
  // The data snapshot does have an entry for us-east-1a, but as "optimizing". A tool that looked
  // only for an entry, and not for the state "enabled", would wrongly promise full speed at once.
  w["snapshots"][1]["fast_snapshot_restores"] = {{"us-east-1b", "enabled"},
                                                 {"us-east-1a", "optimizing"}};
  return w;
}

// Owns a fresh directory and removes it with its contents at the end of the scope. It must not be
// copied, since each copy would remove the same path.
struct temp_dir {
  temp_dir() {
    // mkdtemp writes the chosen suffix over the X's, so the name has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/ostrel-init-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Runs the tool to its end as a child process without the menu. With in_place false, -o yes and
// --yes are left out and the same call makes a clone restore.
test_support::child_result run_in_place(const sandbox_process& sandbox,
                                        const std::vector<std::string>& extra,
                                        bool in_place = true) {
  std::vector<std::string> args = {"--restore-point", restore_point};
  if (in_place) args.insert(args.end(), {"-o", "yes", "--yes"});
  args.insert(args.end(), extra.begin(), extra.end());
  auto env = sandbox.tool_environment();
  env.push_back("TERM=dumb");
  return test_support::run_child(restore_argv(args), env);
}

// Keeps the order of the request log, so index 0 in a result is the earliest call of that action.
// The tests below rely on this.
std::vector<json> calls_of(const json& state, const std::string& action) {
  std::vector<json> out;
  for (const auto& c : state.at("calls"))
    if (c.value("action", "") == action) out.push_back(c);
  return out;
}

TEST(initialization_plan, names_how_each_volume_will_be_initialized_from_one_lookup) {
  struct {
    const char* name;
    std::vector<std::string> extra;
    // Only the data volume's line differs between the cases: the root's snapshot is enabled for
    // fast restore in the zone, so its line stays the same even with a rate.
    const char* data_line;
  } cases[] = {
      {"no rate", {}, first_read_line},
      // 1 GiB at 300 MiB/s: 4 seconds, shown as about a minute.
      {"a rate",
       {"--initialization-rate", "300"},
       "initialized at 300 MiB/s: full performance in about 1 minute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_process sandbox(OSTREL_SANDBOX, loading_world());
    std::vector<std::string> extra = {"--dry-run"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto r = run_in_place(sandbox, extra);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string root = "from snap-a0000015:";
    const std::size_t at = r.err.find(root);
    ASSERT_NE(at, std::string::npos) << r.err;
    // The data volume's heading closes the root's part of the plan. A fast line missing from the
    // output gives npos, the largest size_t, so the less-than check below fails then too.
    const std::size_t data = r.err.find("from snap-d0000015:", at);
    ASSERT_NE(data, std::string::npos) << r.err;
    // Each volume's line follows it.
    EXPECT_LT(r.err.find(fast_line, at), data) << r.err;
    EXPECT_NE(r.err.find(c.data_line, data), std::string::npos) << r.err;

    const json state = sandbox.state();
    const auto lookups = calls_of(state, "DescribeFastSnapshotRestores");
    // Both snapshots have to share a single request, as the two values of its first filter show;
    // one lookup per volume would fail here.
    ASSERT_EQ(lookups.size(), 1u) << state.at("calls").dump(1);
    const json& p = lookups[0].at("params");
    EXPECT_EQ(p.value("Filter.1.Name", ""), "snapshot-id");
    EXPECT_EQ(p.value("Filter.1.Value.1", ""), "snap-a0000015");
    EXPECT_EQ(p.value("Filter.1.Value.2", ""), "snap-d0000015");
    EXPECT_EQ(p.value("Filter.2.Name", ""), "availability-zone");
    EXPECT_EQ(p.value("Filter.2.Value.1", ""), "us-east-1a");
  }
}

TEST(initialization_plan, an_account_that_may_not_look_gets_one_line_and_the_restore_goes_on) {
  json w = loading_world();
  // Braces around a single string make a JSON array of one element, not a plain string.
  w["denied_actions"] = {"DescribeFastSnapshotRestores"};
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  const auto r = run_in_place(sandbox, {"--poll-waits"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Fast snapshot restore not checked: this account may not call "
                               "DescribeFastSnapshotRestores (UnauthorizedOperation)"));
  EXPECT_THAT(r.err, HasSubstr("completed successfully"));
  EXPECT_THAT(r.err, Not(HasSubstr("ERROR")));
}

TEST(initialization_rate,
     a_rate_ec2_refuses_is_found_by_the_dry_run_and_ends_a_run_before_any_volume) {
  json w = loading_world();
  // The first run gets a scope and a sandbox of its own, so the real run below starts from an
  // untouched account and its call log holds nothing of the dry run.
  w["lifecycle"]["initialization_rate_supported"] = false;
  {
    sandbox_process sandbox(OSTREL_SANDBOX, w);
    const auto r = run_in_place(sandbox, {"--dry-run", "--initialization-rate", "200"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("VolumeInitializationRate is not supported in this Region"));
  }
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  const json before = sandbox.state();
  const auto r = run_in_place(sandbox, {"--initialization-rate", "200"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("An error occurred (InvalidParameter) when calling the CreateVolume "
                               "operation: The parameter VolumeInitializationRate is not "
                               "supported in this Region."));
  // The list of changes must be absent because the refusal comes before anything is made. The
  // volume count and the missing StopInstances confirm this from the account's side.
  EXPECT_THAT(r.err, Not(HasSubstr("Changes made by this run")));
  const json after = sandbox.state();
  EXPECT_EQ(after.at("volumes").size(), before.at("volumes").size());
  EXPECT_TRUE(calls_of(after, "StopInstances").empty());
}

// The parameter is true for an in-place restore and false for a clone.
class initialization_wait : public testing::TestWithParam<bool> {};

TEST_P(initialization_wait, ends_once_the_sandbox_reports_every_volume_complete) {
  const bool in_place = GetParam();
  temp_dir dir;
  const std::string report = dir.path + "/report.json";
  sandbox_process sandbox(OSTREL_SANDBOX, loading_world());
  const json before = sandbox.state();
  // 1 GiB at 100 MiB/s: some 10 seconds from its creation.
  const auto r = run_in_place(sandbox,
                              {"--initialization-rate", "100", "--wait-initialized", "--poll-waits",
                               "--report-file", report},
                              in_place);
  ASSERT_EQ(r.status, 0) << r.err;
  const json state = sandbox.state();
  // An in-place restore keeps the source as its target. For a clone, the target is the one
  // instance that was not there before the run, and the check after the loop fails if none turned
  // up.
  std::string target = "i-5ca00001";
  for (const auto& i : state.at("instances"))
    if (!find_by_id(before.at("instances"), i.at("id"))) target = i.at("id");
  EXPECT_EQ(target != "i-5ca00001", !in_place);

  // The rate reached the volume that needs it; the fast-restored one is at
  // full speed without it. The rate is asked about with DryRun first.
  const auto creates = calls_of(state, "CreateVolume");
  // Three calls for two volumes: the DryRun question, then the root's volume, then the data
  // volume. The indexes below follow that order.
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[0].at("params").value("DryRun", ""), "true");
  EXPECT_EQ(creates[0].at("code"), "DryRunOperation");
  EXPECT_FALSE(creates[1].at("params").contains("VolumeInitializationRate"));
  EXPECT_EQ(creates[2].at("params").value("VolumeInitializationRate", ""), "100");

  const std::size_t waiting = r.err.find("Waiting for the new volumes to be initialized");
  ASSERT_NE(waiting, std::string::npos) << r.err;
  const std::size_t done = r.err.find("Every new volume is initialized after", waiting);
  ASSERT_NE(done, std::string::npos) << r.err;
  EXPECT_LT(done, r.err.find("completed successfully")) << r.err;
  // The wait ended on EC2's word: the last look said 100% for both.
  const auto looks = calls_of(state, "DescribeVolumeStatus");
  // Loading takes some 10 seconds, so a single look could not have seen it complete.
  ASSERT_GE(looks.size(), 2u);
  // With a status look as the last entry of the log, the tool made no further service call once
  // the wait was over.
  EXPECT_EQ(state.at("calls").back().value("action", ""), "DescribeVolumeStatus");
  for (const auto& v : state.at("volumes")) {
    // Passes over volumes from other snapshots and those attached to nothing, which leaves the new
    // data volume. A missing progress counts as 0 and fails.
    if (v.value("snapshot_id", "") != "snap-d0000015" || v.at("attached_to").is_null()) continue;
    EXPECT_EQ(v.at("initialization").value("progress", 0.0), 100.0) << v.dump();
  }

  std::ifstream in(report);
  const json j = json::parse(in);
  // The entries come in the order of the volumes, root first.
  ASSERT_EQ(j.at("initialization").size(), 2u) << j.dump(1);
  const json& fast = j.at("initialization")[0];
  EXPECT_EQ(fast.at("type"), "default");
  // The rate given on the command line is not reported for the fast-restored volume: it has none,
  // and it took no time.
  EXPECT_EQ(fast.at("rate_mib_per_s"), nullptr);
  EXPECT_EQ(fast.at("took_seconds"), 0);
  const json& rated = j.at("initialization")[1];
  EXPECT_EQ(rated.at("type"), "provisioned-rate");
  EXPECT_EQ(rated.at("rate_mib_per_s"), 100);
  EXPECT_EQ(rated.at("progress_percent"), 100);
  // 1 GiB is 1024 MiB; at 100 MiB/s that is 10.24 seconds, rounded up to 11.
  EXPECT_EQ(rated.at("estimated_seconds"), 11);
  // The sandbox loads on its real clock, so the time taken varies from run to run and only its
  // type is checked.
  EXPECT_TRUE(rated.at("took_seconds").is_number()) << rated.dump();
  // Downtime: StopInstances to the StartInstances reply, never negative.
  EXPECT_EQ(j.at("downtime").at("instance_id"), target);
  EXPECT_GT(j.at("downtime").at("stop_to_start_seconds").get<double>(), 0.0);
  EXPECT_EQ(j.at("downtime").at("stop_to_running_seconds"), nullptr);
  EXPECT_THAT(r.err, HasSubstr("Downtime of instance " + target + ": "));
}

INSTANTIATE_TEST_SUITE_P(modes, initialization_wait, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "in_place" : "clone");
                         });

TEST(initialization_wait_interrupt, ctrl_c_asks_as_every_wait_does_and_yes_ends_with_the_report) {
  json w = loading_world();
  // Slow enough that the wait is still on when Ctrl-C comes.
  w["lifecycle"]["initialization_default_mib_per_s"] = 1;
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  pty_session tool(restore_argv({"-o", "yes", "--yes", "--restore-point", restore_point,
                                 "--wait-initialized", "--poll-waits"}),
                   sandbox.tool_environment());
  ASSERT_TRUE(tool.wait_for("Waiting for the new volumes to be initialized", patience))
      << tool.text();
  // The progress line shows that the wait itself is running. A Ctrl-C sent before it could land in
  // an earlier step of the restore.
  ASSERT_TRUE(tool.wait_for("Initializing the new volumes: ", patience)) << tool.text();
  tool.write(keys::ctrl_c);
  ASSERT_TRUE(tool.wait_for("Are you sure you want to exit?", patience)) << tool.text();
  // The carriage return is what the Enter key sends on a terminal.
  tool.write("y\r");
  const auto status = tool.wait_exit(patience);
  // Only the end of the tool is required here; the value of its exit status is left open.
  ASSERT_TRUE(status.has_value()) << tool.text();
  const std::string text = tool.text();
  EXPECT_THAT(text, HasSubstr("Changes made by this run:"));
  EXPECT_THAT(text, HasSubstr("Downtime of instance i-5ca00001: "));
  EXPECT_THAT(text, Not(HasSubstr("completed successfully")));
  EXPECT_TRUE(tool.modes_sane()) << text;
  // The target was started before the wait: the restore stands.
  const json state = sandbox.state();
  // Either state will do, as the sandbox may still show the instance on its way up. The lookup's
  // result is used unchecked, so the source must still be in the account.
  EXPECT_THAT(find_by_id(state.at("instances"), "i-5ca00001")->value("state", ""),
              testing::AnyOf("pending", "running"));
}

}  // namespace
