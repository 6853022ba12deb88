// CopySnapshot over HTTP: a call signed for a region goes to that region's
// world and copies from the SourceRegion's, and an encrypted source needs a
// PresignedUrl that is signed for the source region with the caller's keys.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "cloud/sigv4.h"
#include "signed_client.h"
#include "support/sandbox_process.h"
#include "test_world.h"

namespace {

using json = nlohmann::json;
using sandbox_test::call_options;
using sandbox_test::ec2_call;
using test_support::sandbox_process;

constexpr const char* source_id = "snap-00000000000000001";

json two_region_world() {
  json w = sandbox_test::test_world();
  w["snapshots"][0]["encrypted"] = true;
  w["snapshots"][0]["kms_key_id"] = "arn:aws:kms:us-east-1:111122223333:key/src";
  w["regions"]["us-west-2"] = {{"subnets", json::array()}, {"next_id", 4096}};
  return w;
}

std::string error_code(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return "<not xml>";
  return doc.select_node("/Response/Errors/Error/Code").node().text().get();
}

// The CopySnapshot request presigned as the client makes it, for `region`
// with `secret`, after `tamper` changes the signed parameters.
std::string presigned(const std::string& region, const std::string& secret,
                      const std::string& snapshot = source_id) {
  cloud::query_params p = {{"Action", "CopySnapshot"},
                           {"Version", "2016-11-15"},
                           {"DestinationRegion", "us-west-2"},
                           {"SourceRegion", "us-east-1"},
                           {"SourceSnapshotId", snapshot}};
  const cloud::aws_credentials keys{sandbox_process::access_key, secret, "", std::nullopt};
  return cloud::presign_url("https://ec2.us-east-1.amazonaws.com/", "ec2.us-east-1.amazonaws.com",
                            "/", p, region, "ec2", keys, std::chrono::system_clock::now());
}

TEST(sandbox_copy_snapshot, an_encrypted_copy_needs_a_url_presigned_for_the_source_region) {
  sandbox_process sb(OSTREL_SANDBOX, two_region_world());
  const std::string secret = sandbox_process::secret_key;
  std::string tampered = presigned("us-east-1", secret);
  tampered.replace(tampered.find("SourceSnapshotId=snap-0") + 23, 1, "1");
  struct row {
    const char* name;
    std::string url;   // "": none sent
    std::string code;  // "": the copy is made
  } rows[] = {
      {"none", "", "MissingParameter"},
      {"other_secret", presigned("us-east-1", "not-the-secret"), "AuthFailure"},
      {"changed_after_signing", tampered, "AuthFailure"},
      {"scoped_to_the_destination", presigned("us-west-2", secret), "InvalidParameterValue"},
      {"other_snapshot", presigned("us-east-1", secret, "snap-00000000000000004"),
       "InvalidParameterValue"},
      {"as_the_client_makes_it", presigned("us-east-1", secret), ""},
  };
  call_options west;
  west.region = "us-west-2";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cloud::query_params p = {{"Action", "CopySnapshot"},
                             {"SourceRegion", "us-east-1"},
                             {"SourceSnapshotId", source_id},
                             {"Encrypted", "true"}};
    if (!r.url.empty()) p.emplace_back("PresignedUrl", r.url);
    const auto reply = ec2_call(sb.port(), p, west);
    if (!r.code.empty()) {
      EXPECT_EQ(error_code(reply.body), r.code) << reply.body;
      continue;
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // One copy, in the world of the region the call was signed for; the
  // source region is as it was.
  const json state = sb.state();
  const json& copies = state["regions"]["us-west-2"]["snapshots"];
  ASSERT_EQ(copies.size(), 1u) << copies.dump();
  EXPECT_EQ(copies[0]["copied_from"]["snapshot_id"], source_id);
  EXPECT_EQ(copies[0]["encrypted"], true);
  EXPECT_EQ(copies[0]["kms_key_id"], "alias/aws/ebs");
  EXPECT_EQ(state["snapshots"].size(), sandbox_test::test_world()["snapshots"].size());
}

}  // namespace
