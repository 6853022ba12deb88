// The new volumes are available before anything on the target is touched:
// a volume that EC2 accepts and then fails (as one from a snapshot whose
// KMS key the caller may not use does) ends the run with one error line,
// the target still running with its own volumes, and the change report
// listing what was made.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;
using testing::HasSubstr;

constexpr const char* kms_key = "arn:aws:kms:us-east-1:111122223333:key/1f2e3d4c-0000-key";
constexpr const char* error_style = "\x1b[1;31m";  // how the console marks an ERROR record
constexpr const char* report_heading = "Changes made by this run";

// small_world with every snapshot encrypted under one key, and a spare
// instance in the same zone to restore onto.
json encrypted_world(const std::string& new_volumes_end_in) {
  json w = small_world();
  w["lifecycle"]["volume_creating_ends_in"] = new_volumes_end_in;
  for (auto& s : w["snapshots"]) {
    s["encrypted"] = true;
    s["kms_key_id"] = kms_key;
  }
  add_spare(w);
  return w;
}

struct run_result {
  int status = -1;
  std::string raw;
  std::string text;
  json before;
  json after;
};

// Runs a restore of i-5ca00001 with `args`, choosing the older restore
// point (December 15) at the menu.
run_result run_restore(const json& world, const std::vector<std::string>& args) {
  sandbox_process sandbox(OSTREL_SANDBOX, world);
  run_result r;
  r.before = sandbox.state();
  pty_session tool(restore_argv(args), sandbox.tool_environment());
  EXPECT_TRUE(tool.wait_for(menu_prompt)) << tool.text();
  tool.write(keys::down);
  tool.write(keys::enter);
  const auto status = tool.wait_exit(milliseconds(120000));
  r.raw = tool.output();
  r.text = tool.text();
  EXPECT_TRUE(status.has_value()) << "the tool did not end:\n" << r.text;
  r.status = status.value_or(-1);
  EXPECT_TRUE(tool.modes_sane()) << r.text;
  r.after = sandbox.state();
  return r;
}

std::vector<std::string> devices_of(const json& instance) {
  std::vector<std::string> out;
  for (const auto& m : instance.at("block_device_mappings"))
    out.push_back(m.at("device_name").get<std::string>() + "=" +
                  m.at("volume_id").get<std::string>());
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The IDs of the "Created new volume (VolumeId: vol-…)" lines, in order.
std::vector<std::string> created_volumes(const std::string& text) {
  std::vector<std::string> out;
  const std::string marker = "Created new volume (VolumeId: ";
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t from = at + marker.size();
    out.push_back(text.substr(from, text.find(')', from) - from));
  }
  return out;
}

struct failure_row {
  const char* name;
  std::vector<std::string> args;
  const char* target;  // nullptr: the clone
  const char* ends_in;
  const char* what;  // how the error line says the volume failed
};

void PrintTo(const failure_row& row, std::ostream* os) { *os << row.name; }

class failed_new_volume : public testing::TestWithParam<failure_row> {};

TEST_P(failed_new_volume, ends_before_the_target_is_stopped_with_one_error_line) {
  const failure_row& row = GetParam();
  const run_result r = run_restore(encrypted_world(row.ends_in), row.args);
  ASSERT_EQ(r.status, 1) << r.text;

  // Nothing on any instance was touched.
  EXPECT_EQ(count_calls(r.after, "StopInstances"), 0) << r.text;
  EXPECT_EQ(count_calls(r.after, "DetachVolume"), 0) << r.text;
  EXPECT_EQ(count_calls(r.after, "AttachVolume"), 0) << r.text;
  for (const auto& before : r.before.at("instances")) {
    const json* now = find_by_id(r.after.at("instances"), before.at("id"));
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->at("state"), "running") << before.at("id");
    EXPECT_EQ(devices_of(*now), devices_of(before)) << before.at("id");
  }
  std::string target = row.target ? row.target : "";
  if (!row.target) {
    ASSERT_EQ(r.after.at("instances").size(), r.before.at("instances").size() + 1) << r.text;
    const json& clone = r.after.at("instances").back();
    target = clone.at("id");
    EXPECT_EQ(clone.at("state"), "running");
  }

  // One error line: the volume, its snapshot, the key and what it needs.
  const auto created = created_volumes(r.text);
  ASSERT_EQ(created.size(), 2u) << r.text;
  EXPECT_EQ(count_of(r.raw, error_style), 1u) << r.text;
  EXPECT_THAT(r.text, HasSubstr("New volume " + created[0] + " from snapshot snap-a0000015 " +
                                row.what + "; the snapshot is encrypted with KMS key " + kms_key +
                                ": the caller most likely may not use it and needs "
                                "kms:CreateGrant, kms:Decrypt and kms:ReEncrypt* on it. Nothing "
                                "was stopped or detached: instance " +
                                target + " keeps its volumes"));
  EXPECT_THAT(r.text, testing::Not(HasSubstr("completed successfully")));

  // The report lists both volumes made.
  const std::size_t report = r.text.find(report_heading);
  ASSERT_NE(report, std::string::npos) << r.text;
  for (const auto& id : created)
    EXPECT_NE(r.text.find(id, report), std::string::npos) << id << "\n" << r.text;
}

INSTANTIATE_TEST_SUITE_P(
    modes, failed_new_volume,
    testing::Values(
        failure_row{
            "in_place_error", {"-o", "yes", "--yes"}, "i-5ca00001", "error", "went to state error"},
        failure_row{"in_place_gone",
                    {"-o", "yes", "--yes"},
                    "i-5ca00001",
                    "gone",
                    "was deleted by EC2 after it was created"},
        failure_row{"clone_error", {}, nullptr, "error", "went to state error"},
        failure_row{"existing_target_gone",
                    {"--restore-to-instance-id", "i-7a000002", "--yes"},
                    "i-7a000002",
                    "gone",
                    "was deleted by EC2 after it was created"}),
    [](const testing::TestParamInfo<failure_row>& info) { return std::string(info.param.name); });

// In the request log of a restore that succeeds, the new volumes are looked
// at after the last CreateVolume until the sandbox shows them available
// (it keeps them creating for three later calls), and only then stopped.
TEST(new_volume_readiness, a_restore_stops_the_target_only_once_every_new_volume_is_available) {
  json w = small_world();
  w["lifecycle"]["volume_creating_calls"] = 3;
  const run_result r = run_restore(w, {"-o", "yes", "--yes"});
  ASSERT_EQ(r.status, 0) << r.text;
  std::vector<std::string> from_last_creation;
  for (const auto& c : r.after.at("calls")) {
    const std::string action = c.value("action", "");
    if (action == "CreateVolume") from_last_creation.clear();
    from_last_creation.push_back(action);
    if (action == "StopInstances") break;
  }
  // The second volume settles at the fourth call after its creation.
  EXPECT_THAT(from_last_creation,
              testing::ElementsAre("CreateVolume", "DescribeVolumes", "DescribeVolumes",
                                   "DescribeVolumes", "DescribeVolumes", "StopInstances"))
      << r.after.at("calls").dump(1);
  const auto created = created_volumes(r.text);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_THAT(r.text,
              HasSubstr("Volumes " + created[0] + ", " + created[1] + " are available after"));
  EXPECT_THAT(r.text, HasSubstr("completed successfully"));
}

}  // namespace
