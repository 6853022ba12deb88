// A restore into another region against the sandbox, which keeps a world
// per region: the chosen snapshots are copied into us-west-2, and the clone
// and its volumes are made there from the copies, while us-east-1 keeps
// everything as it was. A lost CopySnapshot reply and a restart each leave
// one copy per snapshot.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

constexpr const char* west = "us-west-2";

// small_world with a second region that has its own subnet, group and
// image, and no instance.
json two_region_world() {
  json w = small_world();
  w["regions"][west] = {{"account_id", "111122223333"},
                        {"lifecycle",
                         {{"instance_pending_describes", 1},
                          {"instance_stopping_describes", 1},
                          {"snapshot_copy_describes", 2}}},
                        {"subnets", {{{"id", "subnet-0000b00a"}, {"zone", "us-west-2a"}}}},
                        {"security_groups", {{{"id", "sg-0000b00e"}, {"name", "web"}}}},
                        {"key_pairs", json::array()},
                        {"images",
                         {{{"id", "ami-0000b057"},
                           {"root_device_name", "/dev/xvda"},
                           {"root_snapshot_id", "snap-0000b057"},
                           {"root_size", 8},
                           {"root_volume_type", "gp3"}}}},
                        {"instances", json::array()},
                        {"volumes", json::array()},
                        {"snapshots", json::array()},
                        // IDs of its own, apart from those the source region hands out.
                        {"next_id", 4096}};
  return w;
}

std::vector<std::string> west_args() {
  return {"-i",          "i-5ca00001",      "--target-region",
          west,          "--ami-id",        "ami-0000b057",
          "--subnet-id", "subnet-0000b00a", "--security-group-id",
          "sg-0000b00e", "--instance-type", "t3.small"};
}

std::vector<std::string> tool_args(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {OSTREL_TOOL_FASTCLOCK, "-r", "us-east-1"};
  for (const auto& a : west_args()) argv.push_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

void choose_older_point(pty_session& tool, std::size_t from = 0) {
  ASSERT_TRUE(tool.wait_for(menu_prompt, patience, from)) << tool.text();
  tool.write(keys::down);
  tool.write(keys::enter);
}

std::string tag_value(const json& tags, const std::string& key) {
  for (const auto& t : tags)
    if (t.at("Key") == key) return t.at("Value");
  return "(none)";
}

int calls_of(const json& state, const std::string& action, const std::string& region) {
  int n = 0;
  for (const auto& c : state.at("calls"))
    if (c.at("action") == action && c.value("region", "") == region && c.at("status") == 200) ++n;
  return n;
}

// One copy of each chosen snapshot in us-west-2, tagged as the run's own,
// with the source's tags and the marker; the clone runs there on volumes
// made from the copies in its zone; us-east-1 is as it was.
void expect_restored_in_west(const json& before, const json& after, const std::string& text) {
  const json& w = after.at("regions").at(west);
  ASSERT_EQ(w.at("snapshots").size(), 2u) << w.at("snapshots").dump(1) << text;
  std::map<std::string, std::string> copy_of;  // copy -> source
  for (const auto& s : w.at("snapshots")) {
    const std::string source = s.at("copied_from").at("snapshot_id");
    EXPECT_EQ(s.at("copied_from").at("region"), "us-east-1");
    EXPECT_EQ(s.at("state"), "completed");
    EXPECT_EQ(tag_value(s.at("tags"), "OstrelCopyOf"), "us-east-1:" + source);
    EXPECT_EQ(tag_value(s.at("tags"), "RestoredByOstrel"), "True");
    EXPECT_EQ(tag_value(s.at("tags"), "Name"), source == "snap-a0000015" ? "root" : "data");
    EXPECT_NE(tag_value(s.at("tags"), "OstrelRunId"), "(none)");
    copy_of[s.at("id")] = source;
  }
  EXPECT_THAT((std::vector<std::string>{copy_of.begin()->second, copy_of.rbegin()->second}),
              UnorderedElementsAre("snap-a0000015", "snap-d0000015"));
  ASSERT_EQ(w.at("instances").size(), 1u);
  const json& clone = w.at("instances")[0];
  // Started last; the restore does not wait for it to run.
  EXPECT_THAT(clone.at("state").get<std::string>(), testing::AnyOf("pending", "running"));
  EXPECT_EQ(clone.at("zone"), "us-west-2a");
  EXPECT_EQ(clone.at("image_id"), "ami-0000b057");
  std::map<std::string, std::string> device_source;
  for (const auto& m : clone.at("block_device_mappings")) {
    const json* v = find_by_id(w.at("volumes"), m.at("volume_id"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->at("zone"), "us-west-2a");
    ASSERT_TRUE(copy_of.count(v->at("snapshot_id"))) << v->dump();
    device_source[m.at("device_name")] = copy_of[v->at("snapshot_id")];
  }
  EXPECT_EQ(device_source["/dev/xvda"], "snap-a0000015");
  EXPECT_EQ(device_source["/dev/sdf"], "snap-d0000015");
  for (const char* kind : {"instances", "volumes", "snapshots"})
    EXPECT_EQ(after.at(kind), before.at(kind)) << kind << " of us-east-1 changed";
  EXPECT_THAT(text, HasSubstr("Snapshot copies into us-west-2, made before anything else:"));
  EXPECT_THAT(text, HasSubstr("--region us-west-2  # after you have checked them: "));
  EXPECT_THAT(text, HasSubstr("aws ec2 delete-snapshot --snapshot-id "));
  EXPECT_THAT(text, HasSubstr("completed successfully"));
}

TEST(cross_region, clone_restore_lands_in_the_target_region_from_copies) {
  sandbox_process sandbox(OSTREL_SANDBOX, two_region_world());
  const json before = sandbox.state();
  pty_session tool(tool_args({}), sandbox.tool_environment());
  choose_older_point(tool);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  EXPECT_EQ(*status, 0) << tool.text();
  const json after = sandbox.state();
  expect_restored_in_west(before, after, tool.text());
  EXPECT_THAT(tool.text(), HasSubstr("copying 2 snapshots to us-west-2: "));
  EXPECT_EQ(calls_of(after, "CopySnapshot", west), 2);
  EXPECT_EQ(calls_of(after, "RunInstances", "us-east-1"), 0);
  EXPECT_EQ(calls_of(after, "CreateVolume", "us-east-1"), 0);
}

// The reply of a CopySnapshot that EC2 carried out is lost, both ways:
// the tool finds the copy by its run tag and copies nothing twice. A
// server error before anything was done leaves no copy to find: the copy
// is sent again. A throttle the client retries as for any call.
TEST(cross_region, a_lost_copy_reply_leaves_one_copy_per_snapshot) {
  const json faults[] = {
      {{"operation", "CopySnapshot"}, {"kind", "apply_then_drop"}, {"nth", 1}, {"reply", "500"}},
      {{"operation", "CopySnapshot"}, {"kind", "apply_then_drop"}, {"nth", 2}, {"reply", "close"}},
      {{"operation", "CopySnapshot"}, {"kind", "unavailable"}, {"nth", 1}},
      {{"operation", "CopySnapshot"}, {"kind", "throttle"}, {"first", 2}},
  };
  for (const json& fault : faults) {
    SCOPED_TRACE(fault.dump());
    sandbox_process sandbox(OSTREL_SANDBOX, two_region_world());
    sandbox.add_faults(fault);
    const json before = sandbox.state();
    pty_session tool(tool_args({}), sandbox.tool_environment());
    choose_older_point(tool);
    const auto status = tool.wait_exit(patience);
    ASSERT_TRUE(status.has_value()) << tool.text();
    EXPECT_EQ(*status, 0) << tool.text();
    expect_restored_in_west(before, sandbox.state(), tool.text());
  }
}

// Ctrl-C while the second copy is on its way, then "no": the restarted
// attempt finds both copies by the run's tag.
TEST(cross_region, a_restart_finds_the_copies_already_made) {
  sandbox_process sandbox(OSTREL_SANDBOX, two_region_world());
  sandbox.add_faults(json{{"operation", "CopySnapshot"}, {"kind", "hold"}, {"nth", 2}});
  const json before = sandbox.state();
  pty_session tool(tool_args({}), sandbox.tool_environment());
  choose_older_point(tool);
  ASSERT_TRUE(wait_until_held(sandbox, tool)) << tool.text();
  tool.write(keys::ctrl_c);
  ASSERT_TRUE(tool.wait_for("Waiting for EC2 to answer CopySnapshot", patience)) << tool.text();
  test_support::http_request(sandbox.port(), "POST", "/_sandbox/release");
  ASSERT_TRUE(tool.wait_for("Are you sure you want to exit?", patience)) << tool.text();
  tool.write("n\r");
  ASSERT_TRUE(tool.wait_for("Restarting process...", patience)) << tool.text();
  choose_older_point(tool, tool.position_after("Restarting process..."));
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  EXPECT_EQ(*status, 0) << tool.text();
  const json after = sandbox.state();
  expect_restored_in_west(before, after, tool.text());
  EXPECT_EQ(calls_of(after, "CopySnapshot", west), 2);
  EXPECT_THAT(tool.text(), HasSubstr("was already copied to us-west-2 by this run"));
}

// An encrypted source is copied encrypted, with the key asked for, and
// with the request presigned for the source region that the Query API
// wants; the copy of an unencrypted one is encrypted when a key is named.
TEST(cross_region, encrypted_copies_carry_a_presigned_request_and_the_key) {
  json w = two_region_world();
  w["snapshots"][0]["encrypted"] = true;
  w["snapshots"][0]["kms_key_id"] = "arn:aws:kms:us-east-1:111122223333:key/src";
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  pty_session tool(tool_args({"--kms-key-id", "alias/dr"}), sandbox.tool_environment());
  choose_older_point(tool);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  EXPECT_EQ(*status, 0) << tool.text();
  const json after = sandbox.state();
  for (const auto& s : after.at("regions").at(west).at("snapshots")) {
    EXPECT_EQ(s.at("encrypted"), true);
    EXPECT_EQ(s.value("kms_key_id", ""), "alias/dr");
  }
  int presigned = 0;
  for (const auto& c : after.at("calls")) {
    if (c.at("action") != "CopySnapshot") continue;
    const json& p = c.at("params");
    EXPECT_EQ(p.value("Encrypted", ""), "true");
    EXPECT_EQ(p.value("KmsKeyId", ""), "alias/dr");
    if (p.value("SourceSnapshotId", "") != "snap-a0000015") {
      EXPECT_FALSE(p.contains("PresignedUrl")) << p.dump();
      continue;
    }
    const std::string url = p.value("PresignedUrl", "");
    EXPECT_THAT(url, HasSubstr("Action=CopySnapshot"));
    EXPECT_THAT(url, HasSubstr("DestinationRegion=us-west-2"));
    EXPECT_THAT(url, HasSubstr("%2Fus-east-1%2Fec2%2Faws4_request"));
    EXPECT_THAT(url, HasSubstr("X-Amz-Signature="));
    ++presigned;
  }
  EXPECT_EQ(presigned, 1);
}

// A copy that EC2 fails ends the attempt with its reason, before anything
// is launched there.
TEST(cross_region, a_failed_copy_ends_the_restore_with_ec2s_reason) {
  json w = two_region_world();
  w["regions"][west]["lifecycle"]["snapshot_copy_ends_in"] = "error";
  w["regions"][west]["lifecycle"]["snapshot_copy_error_message"] = "Copy quota exceeded";
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  pty_session tool(tool_args({}), sandbox.tool_environment());
  choose_older_point(tool);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  EXPECT_THAT(tool.text(), HasSubstr("failed: Copy quota exceeded"));
  const json after = sandbox.state();
  EXPECT_TRUE(after.at("regions").at(west).at("instances").empty());
  EXPECT_EQ(calls_of(after, "RunInstances", west), 0);
}

// The dry run checks the copies with DryRun in the target region and the
// launch there; nothing is copied or launched.
TEST(cross_region, dry_run_checks_the_copies_in_the_target_region) {
  sandbox_process sandbox(OSTREL_SANDBOX, two_region_world());
  pty_session tool(tool_args({"--dry-run", "--restore-point", "2026-12-15 03:00:00"}),
                   sandbox.tool_environment());
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  EXPECT_EQ(*status, 0) << tool.text();
  EXPECT_THAT(tool.text(), HasSubstr("CopySnapshot snap-a0000015 from us-east-1: allowed"));
  EXPECT_THAT(tool.text(), HasSubstr("RunInstances ami-0000b057 t3.small: allowed"));
  const json after = sandbox.state();
  EXPECT_TRUE(after.at("regions").at(west).at("snapshots").empty());
  EXPECT_TRUE(after.at("regions").at(west).at("instances").empty());
  int dry_copies = 0;
  for (const auto& c : after.at("calls"))
    if (c.at("action") == "CopySnapshot" && c.value("region", "") == west &&
        c.at("code") == "DryRunOperation")
      ++dry_copies;
  EXPECT_EQ(dry_copies, 2);
}

}  // namespace
