// Snapshot sharing between the sandbox's accounts: a world per access key,
// createVolumePermission added and removed by the owner, a shared snapshot
// seen and copied by the account it is shared with only, and another
// account's encrypted snapshot copied only when its key is shared too.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox/operations.h"
#include "sandbox/state.h"
#include "test_world.h"

namespace {

using json = nlohmann::json;
using sandbox::params;

constexpr const char* owner_key = "AKIDOWNER";
constexpr const char* other_key = "AKIDOTHER";
constexpr const char* other_account = "999988887777";
// The first snapshot in the test world has to carry this ID: two_accounts() encrypts snapshots[0],
// and the tests read shared_with from that same index.
constexpr const char* shared_id = "snap-00000000000000001";
constexpr const char* key_arn = "arn:aws:kms:us-east-1:111122223333:key/src";

// Starts from the common test world, encrypts its first snapshot under key_arn and enters
// other_key as an access key of a second account. Each test builds its own world, so shares made
// in one do not reach the next.
sandbox::world two_accounts() {
  json w = sandbox_test::test_world();
  w["snapshots"][0]["encrypted"] = true;
  w["snapshots"][0]["kms_key_id"] = key_arn;
  w["accounts"][other_key] = {{"account_id", other_account}};
  return sandbox::world_from_json(w);
}

// The call's reply, or "refused: CODE".
std::string call(sandbox::world& top, const std::string& key, params p) {
  // The parameters are taken by value, so the constants describe and copy stay as they are. Only
  // ec2_error becomes a string; another exception fails the test.
  p["Version"] = "2016-11-15";
  try {
    return sandbox::perform_in_region(top, "us-east-1", p, "rid", key).str();
  } catch (const sandbox::ec2_error& e) {
    return "refused: " + e.code;
  }
}

params share(const std::string& operation) {
  return {{"Action", "ModifySnapshotAttribute"},
          {"SnapshotId", shared_id},
          {"Attribute", "createVolumePermission"},
          {"OperationType", operation},
          {"UserId.1", other_account}};
}

const params describe = {{"Action", "DescribeSnapshots"}, {"SnapshotId.1", shared_id}};
const params copy = {{"Action", "CopySnapshot"},
                     {"SourceRegion", "us-east-1"},
                     {"SourceSnapshotId", shared_id},
                     {"PresignedUrl", ""}};

TEST(sandbox_sharing, a_shared_snapshot_is_seen_and_copied_by_that_account_only) {
  sandbox::world top = two_accounts();
  // No copy in this test is expected to finish. MissingParameter shows that the request got beyond
  // the key check, while UnauthorizedOperation shows that it was stopped there.
  const std::string past_the_key_check = "refused: MissingParameter";  // the PresignedUrl

  // An account without the permission gets the same answer as for a snapshot that does not exist,
  // so the reply does not reveal the ID.
  EXPECT_EQ(call(top, other_key, describe), "refused: InvalidSnapshot.NotFound");
  EXPECT_EQ(call(top, other_key, copy), "refused: InvalidSnapshot.NotFound");
  // Only the owner shares it.
  EXPECT_EQ(call(top, other_key, share("add")), "refused: InvalidSnapshot.NotFound");

  ASSERT_NE(call(top, owner_key, share("add")).find("<return>true</return>"), std::string::npos);
  // The same share is added again on purpose: the second add succeeds too, and shared_with must
  // still hold the account once, not twice.
  ASSERT_NE(call(top, owner_key, share("add")).find("<return>true</return>"), std::string::npos);
  EXPECT_EQ(top.snapshots[0].shared_with, std::vector<std::string>{other_account});
  const std::string attribute = call(top, owner_key,
                                     {{"Action", "DescribeSnapshotAttribute"},
                                      {"SnapshotId", shared_id},
                                      {"Attribute", "createVolumePermission"}});
  EXPECT_NE(attribute.find("<item><userId>999988887777</userId></item>"), std::string::npos)
      << attribute;

  EXPECT_NE(call(top, other_key, describe).find(shared_id), std::string::npos);
  // Listed by ID only, not among the other account's own.
  EXPECT_EQ(call(top, other_key, {{"Action", "DescribeSnapshots"}}).find(shared_id),
            std::string::npos);
  // The key is not shared with the other account: the copy is refused.
  EXPECT_EQ(call(top, other_key, copy), "refused: UnauthorizedOperation");
  // The key is shared by writing to the world directly. Nothing else changes between the two
  // copies, so the different replies can only come from this entry.
  top.kms_key_shares[key_arn] = {other_account};
  EXPECT_EQ(call(top, other_key, copy), past_the_key_check);

  ASSERT_NE(call(top, owner_key, share("remove")).find("<return>true</return>"), std::string::npos);
  EXPECT_TRUE(top.snapshots[0].shared_with.empty());
  // The key is still shared at this point, so the refusal comes from the removed snapshot
  // permission alone.
  EXPECT_EQ(call(top, other_key, describe), "refused: InvalidSnapshot.NotFound");
}

TEST(sandbox_sharing, refuses_malformed_shares) {
  // Each row departs from a valid "add" request in one respect, so its error code can be put down
  // to that change.
  sandbox::world top = two_accounts();
  params bad_account = share("add");
  bad_account["UserId.1"] = "12345";
  params both = share("add");
  // UserId.1 with OperationType is one way to name the change and this parameter is another; a
  // request that uses both is refused.
  both["CreateVolumePermission.Remove.1.UserId"] = other_account;
  params bad_operation = share("replace");
  params no_one = share("add");
  no_one.erase("UserId.1");
  params bad_attribute = share("add");
  bad_attribute["Attribute"] = "productCodes";
  const std::pair<params, std::string> rows[] = {
      {bad_account, "refused: InvalidAMIAttributeItemValue"},
      {both, "refused: InvalidParameterCombination"},
      {bad_operation, "refused: InvalidParameterValue"},
      {no_one, "refused: MissingParameter"},
      {bad_attribute, "refused: InvalidParameterValue"},
  };
  for (const auto& [p, expected] : rows) EXPECT_EQ(call(top, owner_key, p), expected);
  // The rows share one world, so a single look at the end covers them all: no refused request may
  // leave an account behind.
  EXPECT_TRUE(top.snapshots[0].shared_with.empty());
}

}  // namespace
