// A restore into another account against the sandbox, which keeps a world
// per account (the second one signs with the --extra-key keys): the source
// account shares each chosen snapshot with the target account, the target
// account copies it and restores from the copies, and the share is taken
// back. An encrypted snapshot whose key the target account may not use
// ends the restore before anything is copied.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;
using testing::HasSubstr;
using testing::Not;

constexpr const char* target_key = "AKIDTARGETACCOUNT";
constexpr const char* target_secret = "target/account/secret";
constexpr const char* target_account = "444455556666";
constexpr const char* west = "us-west-2";
constexpr const char* source_key_arn = "arn:aws:kms:us-east-1:111122223333:key/src";

// The target account's world of a region: a subnet, a group and an image
// of its own, nothing else.
json empty_account_world(const std::string& zone) {
  return {{"account_id", target_account},
          {"lifecycle",
           {{"instance_pending_describes", 1},
            {"instance_stopping_describes", 1},
            {"snapshot_copy_describes", 2}}},
          {"subnets", {{{"id", "subnet-0000c00a"}, {"zone", zone}}}},
          {"security_groups", {{{"id", "sg-0000c00e"}, {"name", "web"}}}},
          {"key_pairs", json::array()},
          {"images",
           {{{"id", "ami-0000c057"},
             {"root_device_name", "/dev/xvda"},
             {"root_snapshot_id", "snap-0000c057"},
             {"root_size", 8},
             {"root_volume_type", "gp3"}}}},
          {"instances", json::array()},
          {"volumes", json::array()},
          {"snapshots", json::array()},
          {"next_id", 8192}};
}

// small_world in account 111122223333, and the target account with the
// same region or us-west-2 as its world.
json two_account_world(bool other_region) {
  json w = small_world();
  json& target = w["accounts"][target_key];
  if (other_region) {
    target = empty_account_world("us-east-1a");
    target["regions"][west] = empty_account_world("us-west-2a");
  } else {
    target = empty_account_world("us-east-1a");
  }
  return w;
}

std::vector<std::string> tool_args(bool other_region) {
  std::vector<std::string> argv = {OSTREL_TOOL_FASTCLOCK,
                                   "-r",
                                   "us-east-1",
                                   "-i",
                                   "i-5ca00001",
                                   "--target-profile",
                                   "dr",
                                   "--ami-id",
                                   "ami-0000c057",
                                   "--subnet-id",
                                   "subnet-0000c00a",
                                   "--security-group-id",
                                   "sg-0000c00e",
                                   "--instance-type",
                                   "t3.small"};
  if (other_region) {
    argv.push_back("--target-region");
    argv.push_back(west);
  }
  return argv;
}

// The source account's keys in the environment, the target's as profile
// "dr" in a credentials file; STS is the sandbox too.
struct two_accounts {
  explicit two_accounts(const json& world)
      : sandbox(OSTREL_SANDBOX, world,
                {"--extra-key", std::string(target_key) + ":" + target_secret}) {
    char dir[] = "/tmp/ostrel-accounts-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    folder = dir;
    credentials = folder + "/credentials";
    std::ofstream(credentials) << "[dr]\naws_access_key_id = " << target_key
                               << "\naws_secret_access_key = " << target_secret << "\n";
  }
  ~two_accounts() {
    std::remove(credentials.c_str());
    rmdir(folder.c_str());
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const std::string& kv : sandbox.tool_environment())
      env.push_back(kv.rfind("AWS_SHARED_CREDENTIALS_FILE=", 0) == 0
                        ? "AWS_SHARED_CREDENTIALS_FILE=" + credentials
                        : kv);
    env.push_back("AWS_ENDPOINT_URL_STS=" + sandbox.endpoint());
    return env;
  }
  sandbox_process sandbox;
  std::string folder;
  std::string credentials;
};

void choose_older_point(pty_session& tool) {
  ASSERT_TRUE(tool.wait_for(menu_prompt, patience)) << tool.text();
  tool.write(keys::down);
  tool.write(keys::enter);
}

// The successful calls of `action` signed with `key` ("" for any).
std::vector<json> calls_of(const json& state, const std::string& action,
                           const std::string& key = "") {
  std::vector<json> out;
  for (const auto& c : state.at("calls"))
    if (c.at("action") == action && c.at("status") == 200 &&
        (key.empty() || c.value("access_key", "") == key))
      out.push_back(c);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const json& target_world(const json& state, bool other_region) {
  const json& account = state.at("accounts").at(target_key);
  return other_region ? account.at("regions").at(west) : account;
}

// Both chosen snapshots were shared with the target account, copied by it,
// and the shares taken back; the clone runs in the target account on
// volumes made from the copies; the source account has the same
// instances, volumes and snapshots (sharing aside) as before.
TEST(cross_account, restore_shares_copies_in_the_target_account_and_takes_the_share_back) {
  for (const bool other_region : {false, true}) {
    SCOPED_TRACE(other_region ? "into us-west-2" : "same region");
    two_accounts accounts(two_account_world(other_region));
    const json before = accounts.sandbox.state();
    pty_session tool(tool_args(other_region), accounts.environment());
    choose_older_point(tool);
    const auto status = tool.wait_exit(patience);
    ASSERT_TRUE(status.has_value()) << tool.text();
    ASSERT_EQ(*status, 0) << tool.text();
    const json after = accounts.sandbox.state();
    const std::string text = tool.text();

    const json& target = target_world(after, other_region);
    ASSERT_EQ(target.at("snapshots").size(), 2u) << target.dump(1);
    std::set<std::string> copy_ids, sources;
    for (const auto& s : target.at("snapshots")) {
      EXPECT_EQ(s.at("owner_id"), target_account);
      EXPECT_EQ(s.at("state"), "completed");
      sources.insert(s.at("copied_from").at("snapshot_id").get<std::string>());
      copy_ids.insert(s.at("id").get<std::string>());
    }
    EXPECT_EQ(sources, (std::set<std::string>{"snap-a0000015", "snap-d0000015"}));
    ASSERT_EQ(target.at("instances").size(), 1u);
    for (const auto& m : target.at("instances")[0].at("block_device_mappings")) {
      const json* v = find_by_id(target.at("volumes"), m.at("volume_id"));
      ASSERT_NE(v, nullptr);
      EXPECT_TRUE(copy_ids.count(v->at("snapshot_id").get<std::string>())) << v->dump();
    }

    // Shared once each, removed once each, by the source account; copied
    // by the target account.
    const auto shares = calls_of(after, "ModifySnapshotAttribute");
    ASSERT_EQ(shares.size(), 4u);
    int added = 0, removed = 0;
    for (const auto& c : shares) {
      EXPECT_EQ(c.at("access_key"), sandbox_process::access_key);
      EXPECT_EQ(c.at("params").value("UserId.1", ""), target_account);
      const std::string op = c.at("params").value("OperationType", "");
      added += op == "add";
      removed += op == "remove";
    }
    EXPECT_EQ(added, 2);
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(calls_of(after, "CopySnapshot", sandbox_process::access_key).size(), 0u);
    EXPECT_EQ(calls_of(after, "CopySnapshot", target_key).size(), 2u);
    EXPECT_EQ(calls_of(after, "GetCallerIdentity", target_key).size(), 1u);

    json source_before = before, source_after = after;
    for (auto& s : source_after.at("snapshots"))
      EXPECT_FALSE(s.contains("create_volume_permissions"));
    for (const char* kind : {"instances", "volumes", "snapshots"})
      EXPECT_EQ(source_after.at(kind), source_before.at(kind)) << kind << " of the source changed";

    EXPECT_THAT(text, HasSubstr("account 444455556666, made before anything else:"));
    EXPECT_THAT(text, HasSubstr("(us-east-1, account 111122223333) -> "));
    EXPECT_THAT(text, HasSubstr("Snapshot shares:"));
    EXPECT_THAT(text, HasSubstr("shared with account 444455556666 at "));
    EXPECT_THAT(text, HasSubstr("removed at "));
    // Every share was taken back: the way back has nothing to remove.
    EXPECT_THAT(text, Not(HasSubstr("--operation-type remove")));
    EXPECT_THAT(text, HasSubstr("delete-snapshot --snapshot-id"));
    EXPECT_THAT(text, HasSubstr("--profile dr"));
    EXPECT_THAT(text, HasSubstr("completed successfully"));
  }
}

// Ctrl-C while the second copy is on its way, then "no": the restarted
// attempt finds both copies by the run's tag and the shares this run added
// in place; it adds none again and takes both back.
TEST(cross_account, a_restart_adds_no_share_twice_and_takes_this_runs_shares_back) {
  two_accounts accounts(two_account_world(false));
  accounts.sandbox.add_faults(json{{"operation", "CopySnapshot"}, {"kind", "hold"}, {"nth", 2}});
  pty_session tool(tool_args(false), accounts.environment());
  choose_older_point(tool);
  ASSERT_TRUE(wait_until_held(accounts.sandbox, tool)) << tool.text();
  tool.write(keys::ctrl_c);
  ASSERT_TRUE(tool.wait_for("Waiting for EC2 to answer CopySnapshot", patience)) << tool.text();
  test_support::http_request(accounts.sandbox.port(), "POST", "/_sandbox/release");
  ASSERT_TRUE(tool.wait_for("Are you sure you want to exit?", patience)) << tool.text();
  tool.write("n\r");
  ASSERT_TRUE(tool.wait_for("Restarting process...", patience)) << tool.text();
  const std::size_t restart = tool.position_after("Restarting process...");
  ASSERT_TRUE(tool.wait_for(menu_prompt, patience, restart)) << tool.text();
  tool.write(keys::down);
  tool.write(keys::enter);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  ASSERT_EQ(*status, 0) << tool.text();
  const json after = accounts.sandbox.state();
  std::vector<std::string> ops;
  for (const auto& c : calls_of(after, "ModifySnapshotAttribute"))
    ops.push_back(c.at("params").value("SnapshotId", "") + " " +
                  c.at("params").value("OperationType", ""));
  EXPECT_EQ(ops, (std::vector<std::string>{"snap-a0000015 add", "snap-d0000015 add",
                                           "snap-a0000015 remove", "snap-d0000015 remove"}))
      << tool.text();
  EXPECT_EQ(calls_of(after, "CopySnapshot", target_key).size(), 2u);
  EXPECT_EQ(target_world(after, false).at("snapshots").size(), 2u);
  for (const auto& s : after.at("snapshots")) EXPECT_FALSE(s.contains("create_volume_permissions"));
}

// A snapshot already shared with the target account is not shared again,
// and that share, not this run's, is left in place.
TEST(cross_account, a_share_already_present_is_not_added_twice) {
  json w = two_account_world(false);
  w["snapshots"][0]["create_volume_permissions"] = {target_account};
  two_accounts accounts(w);
  pty_session tool(tool_args(false), accounts.environment());
  choose_older_point(tool);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  ASSERT_EQ(*status, 0) << tool.text();
  const json after = accounts.sandbox.state();
  std::map<std::string, std::vector<std::string>> ops;  // snapshot -> operations
  for (const auto& c : calls_of(after, "ModifySnapshotAttribute"))
    ops[c.at("params").value("SnapshotId", "")].push_back(
        c.at("params").value("OperationType", ""));
  EXPECT_EQ(ops["snap-a0000015"], std::vector<std::string>{}) << tool.text();
  EXPECT_EQ(ops["snap-d0000015"], (std::vector<std::string>{"add", "remove"}));
  EXPECT_EQ(after.at("snapshots")[0].value("create_volume_permissions", json::array()),
            json::array({target_account}));
  EXPECT_THAT(tool.text(), HasSubstr("Snapshot snap-a0000015 is already shared with account "
                                     "444455556666"));
  EXPECT_EQ(target_world(after, false).at("snapshots").size(), 2u);
}

// An encrypted snapshot whose key is not shared with the target account:
// one ERROR line names the key and what its policy must grant, and nothing
// is copied. With the key shared, the same restore goes through.
TEST(cross_account, an_unshared_key_fails_before_any_copy) {
  for (const bool key_shared : {false, true}) {
    SCOPED_TRACE(key_shared ? "key shared" : "key not shared");
    json w = two_account_world(false);
    // The second snapshot is the one refused: the first is not copied
    // before the refusal either.
    w["snapshots"][1]["encrypted"] = true;
    w["snapshots"][1]["kms_key_id"] = source_key_arn;
    if (key_shared) w["kms_key_shares"][source_key_arn] = {target_account};
    two_accounts accounts(w);
    pty_session tool(tool_args(false), accounts.environment());
    choose_older_point(tool);
    const auto status = tool.wait_exit(patience);
    ASSERT_TRUE(status.has_value()) << tool.text();
    const json after = accounts.sandbox.state();
    if (key_shared) {
      EXPECT_EQ(*status, 0) << tool.text();
      EXPECT_EQ(target_world(after, false).at("snapshots").size(), 2u);
      continue;
    }
    EXPECT_NE(*status, 0);
    const std::string text = tool.text();
    EXPECT_EQ(count_of(text, "is encrypted with KMS key"), 1u) << text;
    EXPECT_THAT(text, HasSubstr("is encrypted with KMS key " + std::string(source_key_arn) +
                                ", which account 444455556666 may not use"));
    EXPECT_THAT(text, HasSubstr("kms:DescribeKey, kms:CreateGrant, kms:Decrypt"));
    EXPECT_THAT(text, HasSubstr("Nothing has been copied"));
    // The shares stay until the operator removes them: the way back says how.
    EXPECT_THAT(text, HasSubstr("modify-snapshot-attribute --snapshot-id snap-a0000015 --attribute "
                                "createVolumePermission --operation-type remove --user-ids "
                                "444455556666 --region us-east-1"));
    EXPECT_EQ(target_world(after, false).at("snapshots").size(), 0u);
    EXPECT_EQ(calls_of(after, "CopySnapshot").size(), 0u);
    EXPECT_EQ(target_world(after, false).at("instances").size(), 0u);
  }
}

// A dry run checks the share in the source account and changes nothing;
// the copy of a snapshot the target account cannot see yet is said to be
// unchecked. --debug names the account and region of each call, and no
// secret.
TEST(cross_account, a_dry_run_checks_the_share_in_the_source_account) {
  two_accounts accounts(two_account_world(false));
  std::vector<std::string> argv = tool_args(false);
  argv.push_back("--dry-run");
  argv.push_back("--debug");
  pty_session tool(argv, accounts.environment());
  choose_older_point(tool);
  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << tool.text();
  const json after = accounts.sandbox.state();
  int dry_shares = 0;
  for (const auto& c : after.at("calls"))
    if (c.at("action") == "ModifySnapshotAttribute") {
      EXPECT_EQ(c.at("code"), "DryRunOperation");
      EXPECT_EQ(c.at("access_key"), sandbox_process::access_key);
      ++dry_shares;
    }
  EXPECT_EQ(dry_shares, 2);
  EXPECT_THAT(tool.text(), HasSubstr("ModifySnapshotAttribute snap-a0000015 createVolumePermission "
                                     "add 444455556666: allowed"));
  EXPECT_THAT(tool.text(), HasSubstr("shared with this account only by the run"));
  for (const auto& s : after.at("snapshots")) EXPECT_FALSE(s.contains("create_volume_permissions"));
  EXPECT_EQ(target_world(after, false).at("snapshots").size(), 0u);
  EXPECT_EQ(target_world(after, false).at("instances").size(), 0u);
  const std::string text = tool.text();
  EXPECT_THAT(text, HasSubstr("ModifySnapshotAttribute to account 111122223333 in region "
                              "us-east-1 at 127.0.0.1:"));
  EXPECT_THAT(text, HasSubstr("RunInstances to account 444455556666 in region us-east-1 at"));
  EXPECT_THAT(text, HasSubstr("Source account 111122223333, target account 444455556666"));
  EXPECT_THAT(text, Not(HasSubstr(target_secret)));
  EXPECT_THAT(text, Not(HasSubstr(sandbox_process::secret_key)));
}

}  // namespace
