// Volume planning: settings and device names of the volumes to create.
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_ec2.h"
#include "restore/phases.h"
#include "ui_script.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using testing::fake_ec2;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::log_line;
using testing::ui_script;
// Runs add_volumes_data on small plans and checks what it writes into the entries, which calls it
// makes, what it asks and what it logs. The builders return shared pointers, so a test keeps its
// own handle on an entry and reads the result there after the call. Matched entries take their
// settings from DescribeVolumes; unmatched ones get default settings and a device name, with the
// root chosen through scripted answers. A fake_ec2 and a ui_script stand on either side, and their
// responses and answers must be queued before the call.
constexpr auto debug = spdlog::level::debug;
constexpr auto info = spdlog::level::info;

// The root flag follows from the device: /dev/xvda gives true, /dev/sdf gives false. Type, Iops
// and Throughput stay unset, so a value found there later was written by the planning.
volume_ref matched(std::string volume, std::string device, std::string snapshot) {
  auto e = std::make_shared<volume_entry>();
  e->current_volume_id = volume;
  e->device_name = device;
  e->DeleteOnTermination = true;
  e->IsRootVolume = device == "/dev/xvda";
  e->snapshot_id = snapshot;
  e->size = 8;
  return e;
}

// The snapshot ID is derived from the original volume: "vol-B" gives "snap-vol-B", which the test
// of handed-in root answers relies on. No device name is set, so planning has to assign one.
volume_ref unmatched(std::string original, std::int64_t size) {
  auto e = std::make_shared<volume_entry>();
  e->snapshot_id = "snap-" + original;
  e->size = size;
  e->original_volume_id = original;
  return e;
}

cloud::volume described(std::string id, std::optional<std::string> type,
                        std::optional<std::int64_t> iops, std::optional<std::int64_t> throughput) {
  cloud::volume v;
  v.VolumeId = std::move(id);
  v.VolumeType = std::move(type);
  v.Iops = iops;
  v.Throughput = throughput;
  return v;
}

volumes_data plan_with(std::vector<volume_ref> to_create) {
  volumes_data plan;
  plan.to_create = std::move(to_create);
  return plan;
}

// Needs a plan whose to_create is set, since the optional is read without a check. An entry
// without a device shows as "(none)", which keeps positions in line with the entries.
std::vector<std::string> devices(const volumes_data& plan) {
  std::vector<std::string> out;
  for (const auto& e : *plan.to_create) out.push_back(e->device_name.value_or("(none)"));
  return out;
}

// GoogleTest builds a new fixture for each test, so queued responses, answers and log records
// don't carry over from one test to the next.
class planning : public ::testing::Test {
 protected:
  fake_ec2 ec2;
  ui_script ui;

  // Gives the status of the orderly_stop that planning throws. Other exceptions pass through to
  // the test.
  int expect_stop(volumes_data& plan) {
    try {
      add_volumes_data(ec2, plan);
    } catch (const orderly_stop& stop) {
      return stop.status;
    }
    // ADD_FAILURE doesn't end the test, so a value is still needed; -1 matches none of the
    // statuses expected here.
    ADD_FAILURE() << "expected an orderly stop";
    return -1;
  }
};

TEST_F(planning, matched_entries_inherit_settings_and_keep_their_devices) {
  auto root = matched("vol-root", "/dev/xvda", "snap-1");
  auto data = matched("vol-data", "/dev/sdf", "snap-2");
  auto logs = matched("vol-logs", "/dev/sdg", "snap-3");
  volumes_data plan = plan_with({root, data, logs});
  // The volumes come back in another order than they were asked for (logs, root, data), so
  // settings taken by position instead of by volume ID would land on the wrong entries.
  ec2.describe_volumes_op.then_return({std::vector<cloud::volume>{
      described("vol-logs", "st1", std::nullopt, std::nullopt),
      described("vol-root", "gp3", 4000, 250), described("vol-data", "io2", 16000, std::nullopt)}});

  add_volumes_data(ec2, plan);

  EXPECT_THAT(ec2.operation_names(), ElementsAre("DescribeVolumes"));
  EXPECT_THAT(ec2.describe_volumes_op.requests[0].VolumeIds,
              ElementsAre("vol-root", "vol-data", "vol-logs"));
  EXPECT_THAT(ui.asked, IsEmpty());
  EXPECT_THAT(ui.log(), ElementsAre(log_line{info, "Getting data on volumes"}));
  EXPECT_THAT(devices(plan), ElementsAre("/dev/xvda", "/dev/sdf", "/dev/sdg"));
  EXPECT_EQ(root->vol_type, "gp3");
  EXPECT_EQ(root->Iops, 4000);
  EXPECT_EQ(root->Throughput, 250);
  EXPECT_EQ(data->vol_type, "io2");
  EXPECT_EQ(data->Iops, 16000);
  EXPECT_EQ(data->Throughput, std::nullopt) << "a described volume without throughput keeps none";
  EXPECT_EQ(logs->vol_type, "st1");
  EXPECT_EQ(logs->Iops, std::nullopt);
  EXPECT_EQ(logs->Throughput, std::nullopt);
}

TEST_F(planning, a_matched_volume_the_service_does_not_describe_gets_the_defaults) {
  auto root = matched("vol-root", "/dev/xvda", "snap-1");
  auto data = matched("vol-data", "/dev/sdf", "snap-2");
  volumes_data plan = plan_with({root, data});
  // vol-data is missing from the answer, so it gets gp3, 3000 and 125. A volume that is described
  // but has no throughput is different: there the value stays unset.
  ec2.describe_volumes_op.then_return(
      {std::vector<cloud::volume>{described("vol-root", "gp2", 100, std::nullopt)}});

  add_volumes_data(ec2, plan);

  EXPECT_EQ(root->vol_type, "gp2");
  EXPECT_EQ(data->vol_type, "gp3");
  EXPECT_EQ(data->Iops, 3000);
  EXPECT_EQ(data->Throughput, 125);
}

TEST_F(planning, unmatched_entries_ask_for_the_root_and_take_letters_in_entry_order) {
  auto a = unmatched("vol-A", 8);
  auto b = unmatched("vol-B", 30);
  auto c = unmatched("vol-C", 100);
  volumes_data plan = plan_with({a, b, c});
  // Answers are used in the order of the questions: first the root volume, then its device name.
  ui.answers = {"vol-B", "/dev/sda1"};

  add_volumes_data(ec2, plan);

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

  // vol-B is the root and takes /dev/sda1. It uses up no letter, so vol-A gets f and vol-C, the
  // next data volume, gets g.
  EXPECT_THAT(devices(plan), ElementsAre("/dev/sdf", "/dev/sda1", "/dev/sdg"));
  for (const auto& e : {a, b, c}) {
    EXPECT_EQ(e->vol_type, "gp3");
    EXPECT_EQ(e->Iops, 3000);
    EXPECT_EQ(e->Throughput, 125);
  }
  EXPECT_THAT(ui.log(), IsEmpty());
}

// Answers handed in take the place of the root questions; the return value
// says whether the questions came up at all, so that unused answers can be
// warned about.
TEST_F(planning, root_answers_handed_in_are_taken_without_asking) {
  struct {
    const char* name;
    prompt_answers answers;
    std::deque<std::string> typed;  // what the operator answers when asked
    std::size_t asked;
    const char* root_device;
  } cases[] = {
      {"none handed in", {}, {"vol-B", "/dev/sda1"}, 2, "/dev/sda1"},
      {"both handed in", {std::nullopt, "snap-vol-B", "/dev/xvda"}, {}, 0, "/dev/xvda"},
      {"only the device", {std::nullopt, std::nullopt, "/dev/sda1"}, {"vol-B"}, 1, "/dev/sda1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the questions recorded by the case before must be cleared
    // for the count below to hold.
    ui.asked.clear();
    ui.answers = c.typed;
    auto a = unmatched("vol-A", 8);
    auto b = unmatched("vol-B", 30);
    volumes_data plan = plan_with({a, b});

    // True in all three cases, even with both answers handed in and nothing asked: these plans
    // needed a root, so the answers had a use.
    EXPECT_TRUE(add_volumes_data(ec2, plan, c.answers));

    EXPECT_EQ(ui.asked.size(), c.asked);
    // Nothing left over means that each typed answer was asked for.
    EXPECT_THAT(ui.answers, IsEmpty());
    EXPECT_EQ(b->device_name, c.root_device);
    EXPECT_EQ(a->device_name, "/dev/sdf");
  }
}

TEST_F(planning, matched_volumes_raise_no_root_question_whatever_was_handed_in) {
  volumes_data plan = plan_with({matched("vol-root", "/dev/xvda", "snap-1")});
  ec2.describe_volumes_op.then_return({std::vector<cloud::volume>{}});

  // False tells the caller that the answers had no use: the matched entry keeps /dev/xvda although
  // /dev/sda1 was handed in.
  EXPECT_FALSE(add_volumes_data(ec2, plan, {std::nullopt, "snap-1", "/dev/sda1"}));

  EXPECT_THAT(ui.asked, IsEmpty());
  EXPECT_EQ(plan.to_create->front()->device_name, "/dev/xvda");
}

TEST_F(planning, a_root_snapshot_outside_the_point_stops_with_a_usage_status) {
  volumes_data plan = plan_with({unmatched("vol-A", 8)});
  try {
    add_volumes_data(ec2, plan, {std::nullopt, "snap-elsewhere", std::nullopt});
    ADD_FAILURE() << "expected an orderly stop";
  } catch (const orderly_stop& stop) {
    // Status 2 sets a wrong option value apart from the stops with status 1 in the tests below.
    // The operator isn't asked for another snapshot instead.
    EXPECT_EQ(stop.status, 2);
  }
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
  // The root sits at index 0, so data volume i is entry i + 1.
  std::vector<volume_ref> entries{unmatched("vol-root", 8)};
  for (int i = 0; i < data_volumes; ++i)
    entries.push_back(unmatched(fmt::format("vol-{:02}", i), 1));
  volumes_data plan = plan_with(entries);
  ui.answers = {"vol-root", "/dev/xvda"};

  if (data_volumes <= 21) {
    add_volumes_data(ec2, plan);
    EXPECT_EQ(plan.to_create->front()->device_name, "/dev/xvda");
    // With 1 data volume the last letter is 'f' + 0 = f; with 21 it is 'f' + 20 = z.
    EXPECT_EQ(plan.to_create->back()->device_name,
              fmt::format("/dev/sd{}", static_cast<char>('f' + data_volumes - 1)));
    return;
  }
  EXPECT_EQ(expect_stop(plan), 1);
  const auto& log = ui.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            (log_line{info, "There are no matching snapshots for current instance volumes..."}));
  EXPECT_EQ(log[1].level, debug);
  EXPECT_THAT(log[1].message, HasSubstr("Exception: "));
  // Numbering starts at vol-00, so vol-21 is the 22nd data volume and the first without a letter.
  // With 30 volumes the stop comes at the same one.
  EXPECT_THAT(log[1].message, HasSubstr("vol-21"));
  // Names given before the stop stay in the plan: entry 21 (vol-20) holds z, and entry 22 was not
  // reached by a letter.
  EXPECT_EQ(plan.to_create->at(21)->device_name, "/dev/sdz");
  EXPECT_EQ(plan.to_create->at(22)->device_name, std::nullopt);
}

// 21 and 22 lie on either side of the limit; 30 shows that further volumes don't change the
// outcome.
INSTANTIATE_TEST_SUITE_P(counts, letter_pool, ::testing::Values(1, 21, 22, 30));

TEST_F(planning, matched_and_unmatched_together_stop_at_the_first_unmatched_entry) {
  auto root = matched("vol-root", "/dev/xvda", "snap-1");
  auto stray = unmatched("vol-stray", 8);
  auto data = matched("vol-data", "/dev/sdf", "snap-2");
  volumes_data plan = plan_with({root, stray, data});
  ec2.describe_volumes_op.then_return(
      {std::vector<cloud::volume>{described("vol-root", "gp2", 100, std::nullopt),
                                  described("vol-data", "gp2", 100, std::nullopt)}});

  EXPECT_EQ(expect_stop(plan), 1);

  // Both matched volumes are looked up in one call before the entries are gone through, so the
  // stray entry between them doesn't prevent the request.
  EXPECT_THAT(ec2.describe_volumes_op.requests.at(0).VolumeIds,
              ElementsAre("vol-root", "vol-data"));
  EXPECT_THAT(ui.asked, IsEmpty());
  ASSERT_EQ(ui.log().size(), 3u);
  EXPECT_EQ(ui.log()[1],
            (log_line{info, "There are no matching snapshots for current instance volumes..."}));
  EXPECT_THAT(ui.log()[2].message, HasSubstr("vol-stray"));
  EXPECT_EQ(data->vol_type, std::nullopt) << "entries after the failing one are left as they were";
}

// The service error must arrive as it is and not be turned into an orderly_stop.
TEST_F(planning, a_service_error_from_describe_volumes_goes_to_the_caller) {
  volumes_data plan = plan_with({matched("vol-root", "/dev/xvda", "snap-1")});
  ec2.describe_volumes_op.then_fail(
      fake_ec2::error("InvalidVolume.NotFound", "gone", "DescribeVolumes"));
  EXPECT_THROW(add_volumes_data(ec2, plan), cloud::service_error);
}

// Without a usable current volume ID the entry takes the unmatched path: no DescribeVolumes call,
// both root questions, default settings. Only its device differs, as the /dev/sdf it came with
// wins over the chosen /dev/xvda.
TEST_F(planning, an_empty_current_volume_id_is_not_described) {
  auto odd = matched("", "/dev/sdf", "snap-1");
  odd->original_volume_id = "vol-old";
  volumes_data plan = plan_with({odd});
  ui.answers = {"vol-old", "/dev/xvda"};

  add_volumes_data(ec2, plan);

  EXPECT_THAT(ec2.journal, IsEmpty());
  EXPECT_EQ(ui.asked.size(), 2u);
  EXPECT_EQ(odd->device_name, "/dev/sdf") << "a device it already has is kept";
  EXPECT_EQ(odd->vol_type, "gp3");
}

}  // namespace
}  // namespace restore
