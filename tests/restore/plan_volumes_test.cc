// Volume planning: settings and device names of the volumes to create.
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_ec2.h"
#include "restore/phases.h"
#include "step_context.h"
#include "ui_script.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using testing::fake_ec2;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::log_line;
using testing::step_context;
using testing::ui_script;
// Checks how plan_volumes turns a restore point's snapshots into volumes to create. A test fills
// the fixture's source and restore point through matched and unmatched, queues DescribeVolumes
// answers and operator answers, and then calls plan. Matched snapshots take their settings from
// EC2's description and their device from the current volume; unmatched ones get default settings,
// a chosen root and the next free letters. The tests then compare the plan with the EC2 calls, the
// questions asked and the log. Where no plan can be made, they check the status of the orderly
// stop or the error that reaches the caller.
constexpr auto debug = spdlog::level::debug;
constexpr auto info = spdlog::level::info;
constexpr auto warn = spdlog::level::warn;

// Expected as the first log line wherever a test compares the whole log.
const log_line preparing{info,
                         "Preparing relevant snapshot data in order to create volumes from it"};
// Expected in the tests whose planning stops, right before the debug line with the reason. The
// unmatched plan that succeeds does not log it.
const log_line no_match{info, "There are no matching snapshots for current instance volumes..."};

// Each setting may be left out, as EC2 does for a volume type that has none; the tests rely on
// nullopt staying distinct from a default.
cloud::volume described(std::string id, std::optional<std::string> type,
                        std::optional<std::int64_t> iops, std::optional<std::int64_t> throughput) {
  cloud::volume v;
  v.VolumeId = std::move(id);
  v.VolumeType = std::move(type);
  v.Iops = iops;
  v.Throughput = throughput;
  return v;
}

class planning : public ::testing::Test {
 protected:
  fake_ec2 ec2;
  ui_script ui;
  step_context s;  // after the script: its operator goes through the script's seams
  // Starts as an instance that exists but has no volumes, so `source.source` can be dereferenced
  // by matched without a check.
  discovered source{"i-source", source_instance{}};
  ready_point ready;

  // A snapshot of a volume the source has now, attached at `device`.
  void matched(std::string volume, std::string device, std::string snapshot) {
    // Taken before `device` is moved into the volume on the next line; afterwards its text could
    // no longer be relied on.
    const bool root = device == "/dev/xvda";
    source.source->volumes.push_back({volume, std::move(device), true, root});
    // The last field is the position of the volume just added, hence size() - 1. It counts current
    // volumes, not snapshots, so the two positions drift apart once unmatched entries come in
    // between.
    ready.point.snapshots.push_back(
        {std::move(snapshot), std::move(volume), 8, source.source->volumes.size() - 1});
  }
  // A snapshot of a volume the source no longer has.
  void unmatched(std::string original, std::int64_t size) {
    // No position in the last field is what makes the entry unmatched. The snapshot id follows
    // from the volume id: vol-B gives snap-vol-B, the value a test hands in as the root snapshot.
    ready.point.snapshots.push_back({"snap-" + original, original, size, std::nullopt});
  }

  // Plans from the fixture as it stands at the call, so a test can change the arguments or the
  // answers and plan again.
  volume_plan plan() { return plan_volumes(s.on(ec2), source, ready); }

  // Returns the status of the stop. If planning succeeds, the test is marked as failed and -1
  // comes back, which matches none of the expected statuses; another kind of exception passes
  // through to the test.
  int expect_stop() {
    try {
      plan();
    } catch (const orderly_stop& stop) {
      return stop.status;
    }
    ADD_FAILURE() << "expected an orderly stop";
    return -1;
  }
};

std::vector<std::string> devices(const volume_plan& plan) {
  std::vector<std::string> out;
  for (const auto& v : plan.volumes) out.push_back(v.device_name);
  return out;
}

std::vector<std::string> snapshots(const volume_plan& plan) {
  std::vector<std::string> out;
  for (const auto& v : plan.volumes) out.push_back(v.snapshot.snapshot_id);
  return out;
}

// EC2 answers in another order than it was asked (logs, root, data), so settings must be paired by
// volume id and not by position. The plan itself keeps the order of the snapshots.
TEST_F(planning, matched_entries_inherit_settings_and_keep_their_devices) {
  matched("vol-root", "/dev/xvda", "snap-1");
  matched("vol-data", "/dev/sdf", "snap-2");
  matched("vol-logs", "/dev/sdg", "snap-3");
  ec2.describe_volumes_op.then_return({std::vector<cloud::volume>{
      described("vol-logs", "st1", std::nullopt, std::nullopt),
      described("vol-root", "gp3", 4000, 250), described("vol-data", "io2", 16000, std::nullopt)}});

  // The local `plan` hides the method of the same name from here on, so the call needs `this->`.
  const auto plan = this->plan();

  EXPECT_THAT(ec2.operation_names(), ElementsAre("DescribeVolumes"));
  EXPECT_THAT(ec2.describe_volumes_op.requests[0].VolumeIds,
              ElementsAre("vol-root", "vol-data", "vol-logs"));
  EXPECT_THAT(ui.asked, IsEmpty());
  EXPECT_THAT(ui.log(), ElementsAre(preparing, log_line{info, "Getting data on volumes"}));
  EXPECT_FALSE(plan.root_asked);
  EXPECT_THAT(snapshots(plan), ElementsAre("snap-1", "snap-2", "snap-3"));
  EXPECT_THAT(devices(plan), ElementsAre("/dev/xvda", "/dev/sdf", "/dev/sdg"));
  ASSERT_EQ(plan.volumes.size(), 3u);
  const auto& root = plan.volumes[0];
  const auto& data = plan.volumes[1];
  const auto& logs = plan.volumes[2];
  EXPECT_EQ(root.volume_type, "gp3");
  EXPECT_EQ(root.iops, 4000);
  EXPECT_EQ(root.throughput, 250);
  EXPECT_EQ(data.volume_type, "io2");
  EXPECT_EQ(data.iops, 16000);
  EXPECT_EQ(data.throughput, std::nullopt) << "a described volume without throughput keeps none";
  EXPECT_EQ(logs.volume_type, "st1");
  EXPECT_EQ(logs.iops, std::nullopt);
  EXPECT_EQ(logs.throughput, std::nullopt);
}

// The answer leaves out vol-data. The plan goes on and gives that volume gp3, 3000 and 125, but
// keeps the device /dev/sdf.
TEST_F(planning, a_matched_volume_the_service_does_not_describe_gets_the_defaults) {
  matched("vol-root", "/dev/xvda", "snap-1");
  matched("vol-data", "/dev/sdf", "snap-2");
  ec2.describe_volumes_op.then_return(
      {std::vector<cloud::volume>{described("vol-root", "gp2", 100, std::nullopt)}});

  const auto plan = this->plan();

  ASSERT_EQ(plan.volumes.size(), 2u);
  EXPECT_EQ(plan.volumes[0].volume_type, "gp2");
  EXPECT_EQ(plan.volumes[1].volume_type, "gp3");
  EXPECT_EQ(plan.volumes[1].iops, 3000);
  EXPECT_EQ(plan.volumes[1].throughput, 125);
}

// The defaults are for volumes that replace nothing: a described volume
// keeps what EC2 gave, even no type at all (EC2 then picks its own).
TEST_F(planning, a_described_volume_without_a_type_plans_none_rather_than_the_default) {
  matched("vol-root", "/dev/xvda", "snap-1");
  ec2.describe_volumes_op.then_return(
      {std::vector<cloud::volume>{described("vol-root", std::nullopt, 500, std::nullopt)}});

  const auto plan = this->plan();

  ASSERT_EQ(plan.volumes.size(), 1u);
  EXPECT_EQ(plan.volumes[0].volume_type, std::nullopt);
  EXPECT_EQ(plan.volumes[0].iops, 500);
  EXPECT_EQ(plan.volumes[0].throughput, std::nullopt);
  EXPECT_EQ(plan.volumes[0].device_name, "/dev/xvda");
}

// The root does not use up a letter: vol-A gets f, vol-B gets the chosen /dev/sda1, and vol-C gets
// g, not h.
TEST_F(planning, unmatched_entries_ask_for_the_root_and_take_letters_in_entry_order) {
  unmatched("vol-A", 8);
  unmatched("vol-B", 30);
  unmatched("vol-C", 100);
  // Answers are taken in the order of the questions, first the root volume and then its device
  // name.
  ui.answers = {"vol-B", "/dev/sda1"};

  const auto plan = this->plan();

  // None of the snapshots has a current volume to describe, so planning makes no EC2 call at all.
  EXPECT_THAT(ec2.journal, IsEmpty());
  ASSERT_EQ(ui.asked.size(), 2u);
  EXPECT_EQ(ui.asked[0].message, "Choose the root volume from the list: →");
  std::vector<std::pair<std::string, std::string>> volumes;
  for (const auto& ch : ui.asked[0].choices) volumes.emplace_back(ch.value, ch.label);
  EXPECT_THAT(volumes, ElementsAre(std::pair{"vol-A", "Orignal volume id: vol-A | Size: 8 GiB"},
                                   std::pair{"vol-B", "Orignal volume id: vol-B | Size: 30 GiB"},
                                   std::pair{"vol-C", "Orignal volume id: vol-C | Size: 100 GiB"}));
  EXPECT_EQ(ui.asked[1].message, "Choose the root device name from the list: →");
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& ch : ui.asked[1].choices) roots.emplace_back(ch.value, ch.label);
  EXPECT_THAT(
      roots, ElementsAre(std::pair{"/dev/xvda", "/dev/xvda"}, std::pair{"/dev/sda1", "/dev/sda1"}));

  EXPECT_TRUE(plan.root_asked);
  EXPECT_THAT(snapshots(plan), ElementsAre("snap-vol-A", "snap-vol-B", "snap-vol-C"));
  EXPECT_THAT(devices(plan), ElementsAre("/dev/sdf", "/dev/sda1", "/dev/sdg"));
  for (const auto& v : plan.volumes) {
    EXPECT_EQ(v.volume_type, "gp3");
    EXPECT_EQ(v.iops, 3000);
    EXPECT_EQ(v.throughput, 125);
  }
  EXPECT_THAT(ui.log(), ElementsAre(preparing));
}

// Answers handed in take the place of the root questions, and are then
// used, so nothing warns about them.
TEST_F(planning, root_answers_handed_in_are_taken_without_asking) {
  struct {
    const char* name;
    std::optional<std::string> root_snapshot, root_device;
    std::deque<std::string> typed;  // what the operator answers when asked
    // Counts the questions that remain: each answer handed in saves one.
    std::size_t asked;
    const char* root_device_planned;
  } cases[] = {
      {"none handed in", std::nullopt, std::nullopt, {"vol-B", "/dev/sda1"}, 2, "/dev/sda1"},
      {"both handed in", "snap-vol-B", "/dev/xvda", {}, 0, "/dev/xvda"},
      {"only the device", std::nullopt, "/dev/sda1", {"vol-B"}, 1, "/dev/sda1"},
  };
  unmatched("vol-A", 8);
  unmatched("vol-B", 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script and the snapshots are shared by the cases, so what an earlier case asked has to
    // be cleared before counting.
    ui.asked.clear();
    ui.answers = c.typed;
    s.args.root_snapshot = c.root_snapshot;
    s.args.root_device = c.root_device;

    const auto plan = this->plan();

    // The flag tells that the root had to be chosen, not that the operator was asked: it is true
    // even with both answers handed in and no question shown.
    EXPECT_TRUE(plan.root_asked);
    EXPECT_EQ(ui.asked.size(), c.asked);
    // An answer left over would mean that a question was skipped.
    EXPECT_THAT(ui.answers, IsEmpty());
    // vol-A gets /dev/sdf in each case, so the letters start afresh with every plan.
    EXPECT_THAT(devices(plan), ElementsAre("/dev/sdf", c.root_device_planned));
  }
  EXPECT_THAT(ui.log_at_least(warn), IsEmpty());
}

// When every volume matches, the root questions never come up, and an
// answer handed in for them is warned about as unused.
TEST_F(planning, matched_volumes_raise_no_root_question_whatever_was_handed_in) {
  const log_line snapshot_unused{
      warn, "--root-snapshot is not needed: every volume matches a current one; ignored"};
  const log_line device_unused{
      warn, "--root-device is not needed: every volume matches a current one; ignored"};
  struct {
    const char* name;
    std::optional<std::string> root_snapshot, root_device;
    std::vector<log_line> warnings;
  } cases[] = {
      {"none handed in", std::nullopt, std::nullopt, {}},
      {"the snapshot", "snap-1", std::nullopt, {snapshot_unused}},
      {"the device", std::nullopt, "/dev/sda1", {device_unused}},
      {"both", "snap-1", "/dev/sda1", {snapshot_unused, device_unused}},
  };
  matched("vol-root", "/dev/xvda", "snap-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // It lives for one pass of the loop, so neither warnings nor questions carry over into the
    // next case.
    ui_script fresh;  // a log of this case alone
    s.args.root_snapshot = c.root_snapshot;
    s.args.root_device = c.root_device;
    // An empty description is enough, since the device checked below comes from the current volume
    // and not from EC2's answer.
    ec2.describe_volumes_op.then_return({std::vector<cloud::volume>{}});

    const auto plan = this->plan();

    EXPECT_FALSE(plan.root_asked);
    EXPECT_THAT(fresh.asked, IsEmpty());
    EXPECT_THAT(devices(plan), ElementsAre("/dev/xvda"));
    EXPECT_EQ(fresh.log_at_least(warn), c.warnings);
  }
}

// Status 2 marks a wrong option, unlike the 1 of a plan that cannot be completed. The check comes
// before the questions, so the operator is not asked for a device first.
TEST_F(planning, a_root_snapshot_outside_the_point_stops_with_a_usage_status) {
  unmatched("vol-A", 8);
  s.args.root_snapshot = "snap-elsewhere";

  EXPECT_EQ(expect_stop(), 2);

  EXPECT_THAT(ui.asked, IsEmpty());
  EXPECT_THAT(ui.log_at_least(spdlog::level::err),
              ElementsAre(log_line{spdlog::level::err,
                                   "--root-snapshot snap-elsewhere is not a snapshot of the chosen "
                                   "restore point"}));
}

// Letters f..z: 21 data volumes fit, the 22nd stops the attempt.
class letter_pool : public planning, public ::testing::WithParamInterface<int> {};

TEST_P(letter_pool, holds_twenty_one_letters) {
  const int data_volumes = GetParam();
  unmatched("vol-root", 8);
  // Numbering starts at 00, so vol-21 is the 22nd data volume.
  for (int i = 0; i < data_volumes; ++i) unmatched(fmt::format("vol-{:02}", i), 1);
  ui.answers = {"vol-root", "/dev/xvda"};

  if (data_volumes <= 21) {
    const auto plan = this->plan();
    ASSERT_EQ(plan.volumes.size(), static_cast<std::size_t>(data_volumes) + 1);
    EXPECT_EQ(plan.volumes.front().device_name, "/dev/xvda");
    // One data volume ends at f. With 21 the last is 'f' + 20, which is z.
    EXPECT_EQ(plan.volumes.back().device_name,
              fmt::format("/dev/sd{}", static_cast<char>('f' + data_volumes - 1)));
    return;
  }
  // 22 and 30 volumes stop at the same entry, vol-21, the first to find no letter; how many more
  // follow makes no difference.
  EXPECT_EQ(expect_stop(), 1);
  const auto& log = ui.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], preparing);
  EXPECT_EQ(log[1], no_match);
  EXPECT_EQ(log[2].level, debug);
  EXPECT_THAT(log[2].message, HasSubstr("Exception: No device letter left for volume vol-21"))
      << "vol-00 to vol-20 took f to z";
}

// The values are the smallest case, the last count that fits, the first that does not, and one
// well past it.
INSTANTIATE_TEST_SUITE_P(counts, letter_pool, ::testing::Values(1, 21, 22, 30));

// A single match is enough to rule out the root questions, so the stray entry has no way to get a
// device. The two matched volumes are described first, vol-data included although it comes after
// the stray one; the stop follows once the entries are gone through.
TEST_F(planning, matched_and_unmatched_together_stop_at_the_first_unmatched_entry) {
  matched("vol-root", "/dev/xvda", "snap-1");
  unmatched("vol-stray", 8);
  matched("vol-data", "/dev/sdf", "snap-2");
  ec2.describe_volumes_op.then_return(
      {std::vector<cloud::volume>{described("vol-root", "gp2", 100, std::nullopt),
                                  described("vol-data", "gp2", 100, std::nullopt)}});

  EXPECT_EQ(expect_stop(), 1);

  EXPECT_THAT(ec2.describe_volumes_op.requests.at(0).VolumeIds,
              ElementsAre("vol-root", "vol-data"));
  EXPECT_THAT(ui.asked, IsEmpty());
  EXPECT_THAT(ui.log(),
              ElementsAre(preparing, log_line{info, "Getting data on volumes"}, no_match,
                          log_line{debug,
                                   "Exception: Volume vol-stray matches no current volume "
                                   "and has no device name"}));
}

// The error is not turned into an orderly stop: the caller receives the service_error itself.
TEST_F(planning, a_service_error_from_describe_volumes_goes_to_the_caller) {
  matched("vol-root", "/dev/xvda", "snap-1");
  ec2.describe_volumes_op.then_fail(
      fake_ec2::error("InvalidVolume.NotFound", "gone", "DescribeVolumes"));
  EXPECT_THROW(plan(), cloud::service_error);
}

TEST_F(planning, an_empty_current_volume_id_is_not_described) {
  source.source->volumes.push_back({"", "/dev/sdf", true, false});
  // The snapshot points at position 0, yet nothing is described for it. The entry therefore gets
  // the default gp3 and raises both root questions, but it keeps the current volume's /dev/sdf
  // over the /dev/xvda that was answered.
  ready.point.snapshots.push_back({"snap-1", "vol-old", 8, 0});
  ui.answers = {"vol-old", "/dev/xvda"};

  const auto plan = this->plan();

  EXPECT_THAT(ec2.journal, IsEmpty());
  EXPECT_EQ(ui.asked.size(), 2u);
  ASSERT_EQ(plan.volumes.size(), 1u);
  EXPECT_EQ(plan.volumes[0].device_name, "/dev/sdf") << "a device it already has is kept";
  EXPECT_EQ(plan.volumes[0].volume_type, "gp3");
}

}  // namespace
}  // namespace restore
