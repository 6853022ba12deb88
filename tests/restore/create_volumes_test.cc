// Creating the restored volumes: the tags carried over from the snapshots,
// the members sent by volume type, the order of status lines and calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "fake_ec2.h"
#include "fake_time.h"
#include "phase_timeline.h"
#include "restore/dry_run.h"
#include "restore/phases.h"
#include "step_context.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using testing::fake_time;
using ::testing::IsEmpty;
using testing::phase_timeline;
using testing::step_context;

// The tag expected after the carried ones on a new volume whose snapshot is in the listing. The
// expected lists below hold it at the end, except where the snapshot already has a tag with this
// key.
const cloud::tag marker{"RestoredByOstrel", "True"};

// Builds one plan entry. Settings left out stay nullopt, which is not the same as a 0 that was
// planned. A test that needs more, such as snapshot.current or fast_snapshot_restore, sets it on
// the result before putting it in a plan.
planned_volume planned(std::string snapshot_id, std::optional<std::string> type, std::int64_t size,
                       std::optional<std::int64_t> iops = std::nullopt,
                       std::optional<std::int64_t> throughput = std::nullopt) {
  // The braces fill the members by position. The snapshot ID and the source volume ID are both
  // strings, so swapping them would still compile and only show up as wrong IDs in the requests.
  return {{std::move(snapshot_id), "vol-0orig", size, std::nullopt},
          std::move(type),
          iops,
          throughput,
          "/dev/sdf"};
}

volume_plan plan_of(std::vector<planned_volume> volumes) { return {std::move(volumes), false}; }

// Where the volumes go: only its zone matters here.
const target to{"i-0target", "us-east-1c", {"vol-0launch"}};

// The size is 8 whatever the plan says, so a test can tell which of the two is sent: snap-0data is
// planned with 100 and its request must carry 100. Tags are optional because no tag list and an
// empty one are separate cases.
cloud::snapshot snap(std::string id, std::optional<std::vector<cloud::tag>> tags) {
  cloud::snapshot s;
  s.SnapshotId = std::move(id);
  s.VolumeId = "vol-0orig";
  s.State = "completed";
  s.VolumeSize = 8;
  s.Tags = std::move(tags);
  return s;
}

// An empty argument still gives a response built from a list, one with no entries. The
// default-constructed response is used as a case of its own next to it.
cloud::describe_snapshots_response listing(std::vector<cloud::snapshot> snaps) {
  return {std::move(snaps)};
}

// The chosen point of `plan` with `snaps` as its last listing.
ready_point ready_with(const volume_plan& plan, cloud::describe_snapshots_response snaps) {
  // The chosen point takes its snapshots from the plan and not from the listing. That lets a test
  // choose a snapshot that its last listing lacks, simply by leaving it out of the second
  // argument.
  ready_point ready{{"2024-03-05 10:00:00", {}}, std::move(snaps)};
  for (const auto& v : plan.volumes) ready.point.snapshots.push_back(v.snapshot);
  return ready;
}

// A state of nullopt stands for a volume that is listed without one, which the wait must tell
// apart from a volume missing from the answer.
cloud::volume volume_in(std::string id, std::optional<std::string> state) {
  cloud::volume v;
  v.VolumeId = std::move(id);
  v.State = std::move(state);
  return v;
}

cloud::describe_volumes_response volumes(std::vector<cloud::volume> vs) { return {std::move(vs)}; }

// Every volume asked about, available.
cloud::describe_volumes_response all_available(const cloud::describe_volumes_request& r) {
  // The list has to be present before the loop, since push_back goes through the optional. The
  // answer keeps the order of the IDs asked about, so callers may change the last entry knowing
  // which volume it is.
  cloud::describe_volumes_response out{std::vector<cloud::volume>{}};
  for (const auto& id : r.VolumeIds) out.Volumes->push_back(volume_in(id, "available"));
  return out;
}

// Answers vol-0new1, vol-0new2, ... in call order, each available by the
// time it is looked at.
void number_new_volumes(testing::fake_ec2& ec2) {
  // The counter lives in the lambda, so each fake starts again at vol-0new1. It is raised before
  // use, and requests are numbered as they arrive: the first plan entry gets 1, the second 2.
  ec2.create_volume_op.always([n = 0](const cloud::create_volume_request&) mutable {
    return cloud::create_volume_response{"vol-0new" + std::to_string(++n), "creating", {}};
  });
  // A standing answer is used only once the queued ones have run out. Tests can therefore call
  // this helper first and still queue special answers or failures that come before it.
  ec2.describe_volumes_op.always(all_available);
}

TEST(volume_tags, carried_over_from_the_snapshot_filtered_and_marked) {
  // The expected tags are compared as a whole list, so order counts: carried tags stay in snapshot
  // order and the marker comes last. With {Name: db} twice and {Name: db-copy} once, the result is
  // db, db-copy, marker, because a duplicate means the same key and the same value.
  struct {
    const char* name;
    std::optional<std::vector<cloud::tag>> snapshot_tags;
    std::vector<cloud::tag> volume_tags;
  } cases[] = {
      {"bookkeeping and reserved keys left out",
       std::vector<cloud::tag>{{"Name", "db"},
                               {"env", "prod"},
                               {"instance-id", "i-1"},
                               {"timestamp", "2024-03-05T10:00:00Z"},
                               {"dlm:managed", "true"},
                               {"aws:dlm:lifecycle-policy-id", "policy-1"}},
       {{"Name", "db"}, {"env", "prod"}, marker}},
      {"an old marker keeps its own value and no second is added",
       std::vector<cloud::tag>{{"Name", "db"}, {"RestoredByOstrel", "False"}},
       {{"Name", "db"}, {"RestoredByOstrel", "False"}}},
      {"an old marker with True is carried once",
       std::vector<cloud::tag>{{"RestoredByOstrel", "True"}, {"Name", "db"}},
       {marker, {"Name", "db"}}},
      {"an equal tag is kept once, the same key with another value is kept",
       std::vector<cloud::tag>{{"Name", "db"}, {"Name", "db"}, {"Name", "db-copy"}},
       {{"Name", "db"}, {"Name", "db-copy"}, marker}},
      {"values are not filtered, only keys",
       std::vector<cloud::tag>{{"owner", "aws:team"}, {"note", "instance-id"}},
       {{"owner", "aws:team"}, {"note", "instance-id"}, marker}},
      {"keys only resembling excluded ones stay",
       std::vector<cloud::tag>{{"Instance-Id", "i-1"}, {"dlm:managed-by", "x"}, {"aws", "y"}},
       {{"Instance-Id", "i-1"}, {"dlm:managed-by", "x"}, {"aws", "y"}, marker}},
      {"a snapshot without tags gets the marker", std::nullopt, {marker}},
      {"a snapshot with an empty tag list gets the marker", std::vector<cloud::tag>{}, {marker}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own fakes, so the call count and the volume numbering do not run on from
    // the case before.
    phase_timeline t;
    step_context s;
    number_new_volumes(t.ec2);
    const auto plan = plan_of({planned("snap-0a", "gp2", 8)});
    // The unrelated snapshot is listed first on purpose. Code that took the first entry instead of
    // matching the ID would carry x: y onto the volume and fail every case.
    const auto snaps = listing({snap("snap-0other", std::vector<cloud::tag>{{"x", "y"}}),
                                snap("snap-0a", c.snapshot_tags)});

    create_volumes(s.on(t.ec2), ready_with(plan, snaps), plan, to);

    // A fatal check, because the next line indexes the first request and would read past the end
    // if no call had been made.
    ASSERT_EQ(t.ec2.create_volume_op.calls(), 1u);
    const auto& specs = t.ec2.create_volume_op.requests[0].TagSpecifications;
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].ResourceType, "volume");
    EXPECT_EQ(specs[0].Tags, c.volume_tags);
  }
}

// Differs from a snapshot that is listed without tags, which still gets the marker. Here not even
// the marker is sent, but the request keeps its one tag specification of type volume, with an
// empty tag list.
TEST(volume_tags, a_snapshot_missing_from_the_listing_gives_no_tags_at_all) {
  // Three ways to miss the snapshot: a listing with only another one, a listing with no entries,
  // and a response that was never given a list.
  for (const auto& snaps :
       {listing({snap("snap-0other", std::vector<cloud::tag>{{"Name", "other"}})}), listing({}),
        cloud::describe_snapshots_response{}}) {
    phase_timeline t;
    step_context s;
    number_new_volumes(t.ec2);
    const auto plan = plan_of({planned("snap-0gone", "gp2", 8)});

    create_volumes(s.on(t.ec2), ready_with(plan, snaps), plan, to);

    ASSERT_EQ(t.ec2.create_volume_op.calls(), 1u);
    const auto& specs = t.ec2.create_volume_op.requests[0].TagSpecifications;
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_THAT(specs[0].Tags, IsEmpty());
  }
}

// No type at all (a described volume EC2 gave none for) is sent as none,
// so EC2 picks its default, and takes no performance settings.
TEST(volume_settings, iops_and_throughput_only_for_the_types_that_take_them) {
  // The first three members are planned, the last two are what the request must carry. A planned
  // throughput of 0 counts as not set, so gp3 with 3000 and 0 sends only the IOPS. The type is
  // matched without regard to case, as the GP3 row shows.
  struct {
    std::optional<std::string> type;
    std::optional<std::int64_t> iops, throughput;
    std::optional<std::int64_t> sent_iops, sent_throughput;
  } cases[] = {
      {"gp3", 3000, 125, 3000, 125},
      {"GP3", 4000, 250, 4000, 250},
      {"io2", 5000, std::nullopt, 5000, std::nullopt},
      {"io1", 4000, 0, 4000, std::nullopt},
      {"gp3", 3000, 0, 3000, std::nullopt},
      {"gp2", 100, std::nullopt, std::nullopt, std::nullopt},
      {"gp2", 300, 125, std::nullopt, std::nullopt},
      {"st1", 500, 40, std::nullopt, std::nullopt},
      {"sc1", 250, 12, std::nullopt, std::nullopt},
      {"standard", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 3000, 125, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An absent setting is printed as -1, so that a failing case with nullopt reads differently
    // from one with a planned 0.
    SCOPED_TRACE(::testing::Message()
                 << c.type.value_or("(no type)") << " iops " << c.iops.value_or(-1)
                 << " throughput " << c.throughput.value_or(-1));
    phase_timeline t;
    step_context s;
    number_new_volumes(t.ec2);
    const auto plan = plan_of({planned("snap-0a", c.type, 20, c.iops, c.throughput)});

    create_volumes(s.on(t.ec2), ready_with(plan, listing({snap("snap-0a", std::nullopt)})), plan,
                   to);

    ASSERT_EQ(t.ec2.create_volume_op.calls(), 1u);
    const auto& req = t.ec2.create_volume_op.requests[0];
    // The type goes out exactly as planned: GP3 is not turned into lower case, and a missing type
    // stays missing.
    EXPECT_EQ(req.VolumeType, c.type);
    EXPECT_EQ(req.Iops, c.sent_iops);
    EXPECT_EQ(req.Throughput, c.sent_throughput);
  }
}

// The timeline puts log lines, status lines and EC2 calls into one sequence. This lets the test
// pin that the status line comes before its CreateVolume, the INFO line after it, and that the
// second volume starts only when the first is reported.
TEST(create_volumes, one_volume_per_entry_in_the_target_zone_with_status_and_info_lines) {
  phase_timeline t;
  step_context s;
  number_new_volumes(t.ec2);
  auto root = planned("snap-0root", "gp3", 8, 3000, 125);
  root.snapshot.current = 0;  // replaces the source's first volume
  const auto plan = plan_of({root, planned("snap-0data", "io2", 100, 5000)});
  // The quote in the first Name value checks the escaping in the logged arguments, where it must
  // appear as \'. The only tag of the second snapshot has a reserved key, so that volume is left
  // with just the marker.
  const auto snaps =
      listing({snap("snap-0root", std::vector<cloud::tag>{{"Name", "it's [root]"}}),
               snap("snap-0data", std::vector<cloud::tag>{{"aws:backup:source-resource", "x"}})});

  const auto made = create_volumes(s.on(t.ec2), ready_with(plan, snaps), plan, to);

  // The arguments are written like a Python dict, and settings that are not sent are missing from
  // it: the io2 volume shows Iops but no Throughput.
  EXPECT_THAT(
      t.events(),
      ElementsAre(
          "INFO Creating new volumes from the chosen snapshots",
          "status Creating volume from snapshot snap-0root", "call CreateVolume",
          "INFO Created new volume (VolumeId: vol-0new1) from SnapshotId: snap-0root with args : "
          "{'AvailabilityZone': 'us-east-1c', 'SnapshotId': 'snap-0root', 'VolumeType': 'gp3', "
          "'Size': 8, 'TagSpecifications': [{'ResourceType': 'volume', 'Tags': [{'Key': 'Name', "
          "'Value': 'it\\'s [root]'}, {'Key': 'RestoredByOstrel', 'Value': 'True'}]}], "
          "'Iops': 3000, 'Throughput': 125}",
          "status Creating volume from snapshot snap-0data", "call CreateVolume",
          "INFO Created new volume (VolumeId: vol-0new2) from SnapshotId: snap-0data with args : "
          "{'AvailabilityZone': 'us-east-1c', 'SnapshotId': 'snap-0data', 'VolumeType': 'io2', "
          "'Size': 100, 'TagSpecifications': [{'ResourceType': 'volume', 'Tags': [{'Key': "
          "'RestoredByOstrel', 'Value': 'True'}]}], 'Iops': 5000}",
          // Both already available: one look, no wait, nothing more shown.
          "call DescribeVolumes"));
  // Both new volumes are asked about in a single call, in the order they were made, rather than
  // one call for each.
  ASSERT_EQ(t.ec2.describe_volumes_op.calls(), 1u);
  EXPECT_THAT(t.ec2.describe_volumes_op.requests[0].VolumeIds,
              ElementsAre("vol-0new1", "vol-0new2"));

  const auto& reqs = t.ec2.create_volume_op.requests;
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].AvailabilityZone, "us-east-1c");
  EXPECT_EQ(reqs[0].SnapshotId, "snap-0root");
  EXPECT_EQ(reqs[0].Size, 8);
  EXPECT_FALSE(reqs[0].ClientToken);
  EXPECT_EQ(reqs[1].AvailabilityZone, "us-east-1c");
  EXPECT_EQ(reqs[1].SnapshotId, "snap-0data");
  EXPECT_EQ(reqs[1].Size, 100);
  // The results follow plan order, and each new ID stays paired with the plan entry it was made
  // from. Later checks rely on this pairing to reach the snapshot, device name and current index.
  ASSERT_EQ(made.volumes.size(), 2u);
  EXPECT_EQ(made.volumes[0].volume_id, "vol-0new1");
  EXPECT_EQ(made.volumes[1].volume_id, "vol-0new2");
  EXPECT_EQ(made.volumes[0].planned.snapshot.snapshot_id, "snap-0root");
  EXPECT_EQ(made.volumes[1].planned.snapshot.snapshot_id, "snap-0data");
  EXPECT_EQ(made.volumes[0].planned.device_name, "/dev/sdf");
  // The swap finds the volume it replaces through this.
  EXPECT_EQ(made.volumes[0].planned.snapshot.current, 0u);
  EXPECT_EQ(made.volumes[1].planned.snapshot.current, std::nullopt);
}

TEST(create_volumes, the_initialization_rate_reaches_each_volume_without_fast_restore) {
  phase_timeline t;
  step_context s;
  // Set before the step runs, since the step gets its arguments through this context.
  s.args.initialization_rate = 300;
  number_new_volumes(t.ec2);
  // EC2 reports a dry run that would have worked as the error DryRunOperation. Queued here, it
  // answers the first CreateVolume call, and the step must read it as a yes and carry on. The two
  // real calls then get the numbered answers.
  t.ec2.create_volume_op.then_fail(testing::fake_ec2::error(
      "DryRunOperation", "Request would have succeeded, but DryRun flag is set.", "CreateVolume"));
  // The two entries differ in their snapshot ID and in this flag alone, so the flag must be what
  // decides whether the rate is sent.
  auto fast = planned("snap-0fast", "gp3", 8, 3000, 125);
  fast.fast_snapshot_restore = true;
  const auto plan = plan_of({planned("snap-0slow", "gp3", 8, 3000, 125), fast});
  create_volumes(s.on(t.ec2),
                 ready_with(plan, listing({snap("snap-0slow", std::nullopt),
                                           snap("snap-0fast", std::nullopt)})),
                 plan, to);
  // The rate is asked about with DryRun before any volume is made, so that
  // EC2's refusal of it comes before there is one.
  const auto& reqs = t.ec2.create_volume_op.requests;
  // One question and two volumes make three requests. The question is asked once, not once for
  // each volume.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].DryRun);
  EXPECT_EQ(reqs[0].VolumeInitializationRate, 300);
  EXPECT_FALSE(reqs[1].DryRun);
  EXPECT_EQ(reqs[1].VolumeInitializationRate, 300);
  // At full speed already: the rate would only slow it down.
  EXPECT_EQ(reqs[2].VolumeInitializationRate, std::nullopt);
  // The closing brace in the searched text also pins the rate as the last of the logged arguments.
  EXPECT_THAT(t.events(),
              ::testing::Contains(::testing::HasSubstr("'VolumeInitializationRate': 300}")));
}

TEST(create_volumes, a_volume_without_a_type_shows_none_for_it) {
  phase_timeline t;
  step_context s;
  number_new_volumes(t.ec2);
  // IOPS and throughput are planned here so that the expected line also proves they are left out
  // when there is no type. The type itself is still shown, as None, and the empty listing explains
  // the empty Tags.
  const auto plan = plan_of({planned("snap-0a", std::nullopt, 8, 3000, 125)});

  create_volumes(s.on(t.ec2), ready_with(plan, listing({})), plan, to);

  EXPECT_THAT(t.events_starting("INFO Created"),
              ElementsAre("INFO Created new volume (VolumeId: vol-0new1) from SnapshotId: snap-0a "
                          "with args : {'AvailabilityZone': 'us-east-1c', 'SnapshotId': 'snap-0a', "
                          "'VolumeType': None, 'Size': 8, 'TagSpecifications': [{'ResourceType': "
                          "'volume', 'Tags': []}]}"));
}

// The step returns nothing when a volume is refused: the volumes made
// before it are known from their INFO lines (and the change ledger).
TEST(create_volumes, a_refused_volume_stops_the_step_after_the_ones_before_it) {
  phase_timeline t;
  step_context s;
  // Exactly two answers are queued and no standing one is set: the first volume is made, the
  // second is refused. Three volumes are planned so that a step which went on after the refusal
  // would show a third call.
  t.ec2.create_volume_op.then_return({"vol-0new1", "creating", {}})
      .then_fail(testing::fake_ec2::error("VolumeLimitExceeded",
                                          "You have exceeded your maximum "
                                          "gp3 storage limit",
                                          "CreateVolume"));
  const auto plan =
      plan_of({planned("snap-0a", "gp3", 8, 3000, 125), planned("snap-0b", "gp3", 8, 3000, 125),
               planned("snap-0c", "gp3", 8, 3000, 125)});

  EXPECT_THROW(create_volumes(s.on(t.ec2), ready_with(plan, listing({})), plan, to),
               cloud::service_error);

  // Two creates and nothing else: the third volume is not tried, and the error leaves the step
  // before it looks at the state of the first.
  EXPECT_THAT(t.ec2.operation_names(), ElementsAre("CreateVolume", "CreateVolume"));
  const auto created = t.events_starting("INFO Created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0], ::testing::StartsWith("INFO Created new volume (VolumeId: vol-0new1) "
                                                "from SnapshotId: snap-0a "));
}

// A CreateVolume answer without its volume ID is refused by the reader
// (ec2_wire_test: an_item_without_its_id_is_refused_by_name).

// ---- The wait until every new volume is available -------------------------

const char* const kms_key = "arn:aws:kms:us-east-1:111122223333:key/0abc-key";

// A key of nullopt means the snapshot is encrypted but the listing does not say with which key.
// That case has its own wording in the message, apart from a snapshot that is not encrypted.
cloud::snapshot encrypted_snap(std::string id, std::optional<std::string> key) {
  cloud::snapshot s = snap(std::move(id), std::nullopt);
  s.Encrypted = true;
  s.KmsKeyId = std::move(key);
  return s;
}

// Shared by the wait tests. Volumes are numbered in plan order, so vol-0new1 always belongs to
// snap-0root and vol-0new2 to snap-0data, which the expected messages depend on.
const auto two_volumes = plan_of(
    {planned("snap-0root", "gp3", 8, 3000, 125), planned("snap-0data", "gp3", 8, 3000, 125)});

TEST(new_volume_wait, volumes_still_creating_are_looked_at_every_two_seconds_until_available) {
  phase_timeline t;
  // Counts the seconds waited. The earlier tests do without it because their first look finds
  // every volume available and no wait follows.
  fake_time clock;
  step_context s;
  number_new_volumes(t.ec2);
  // Three queued answers, then the standing one that reports both as available. The looks fall at
  // 0, 2, 4 and 6 seconds, which gives four calls and three waits.
  t.ec2.describe_volumes_op
      .then_return(
          volumes({volume_in("vol-0new1", "creating"), volume_in("vol-0new2", "available")}))
      .then_return(
          volumes({volume_in("vol-0new1", "creating"), volume_in("vol-0new2", "available")}))
      // Listed without a state: not there yet, not gone.
      .then_return(
          volumes({volume_in("vol-0new1", std::nullopt), volume_in("vol-0new2", "available")}));

  const auto made =
      create_volumes(s.on(t.ec2), ready_with(two_volumes, listing({})), two_volumes, to);

  ASSERT_EQ(made.volumes.size(), 2u);
  EXPECT_EQ(t.ec2.describe_volumes_op.calls(), 4u);
  // Every look asks about both volumes, although vol-0new2 was available from the first one on.
  for (const auto& r : t.ec2.describe_volumes_op.requests)
    EXPECT_THAT(r.VolumeIds, ElementsAre("vol-0new1", "vol-0new2"));
  EXPECT_EQ(clock.seconds(), 6);
  const auto events = t.events();
  // Cuts off the lines of the creation, which are pinned elsewhere, and keeps what follows from
  // the first look.
  const std::vector<std::string> wait(
      std::find(events.begin(), events.end(), "call DescribeVolumes"), events.end());
  // The waiting line names only the volume not yet available and appears once, not at each look.
  // The closing line names both volumes and the total time.
  EXPECT_THAT(wait, ElementsAre("call DescribeVolumes",
                                "INFO Waiting for new volumes vol-0new1 to be in <available> "
                                "state, checking every 2 seconds...",
                                "status step 3 of 7: waiting for the new volumes to be available",
                                "wait 2s", "call DescribeVolumes", "wait 2s",
                                "call DescribeVolumes", "wait 2s", "call DescribeVolumes",
                                "INFO Volumes vol-0new1, vol-0new2 are available after 6 seconds"));
}

// The step ends at the look that finds a volume lost, with the one line the
// run loop shows: the volume, its snapshot, the likely cause, and that the
// target was not touched.
TEST(new_volume_wait, a_volume_in_error_or_gone_ends_the_step_naming_volume_snapshot_and_cause) {
  const std::string untouched =
      ". Nothing was stopped or detached: instance i-0target keeps its volumes";
  const std::string kms_cause =
      "the snapshot is encrypted with KMS key " + std::string(kms_key) +
      ": the caller most likely may not use it and needs kms:CreateGrant, kms:Decrypt and "
      "kms:ReEncrypt* on it";
  // The snapshot decides the cause given in the message, and the looks decide how the loss is
  // worded. A state of error or deleting is named as such, while a volume that EC2 no longer lists
  // or knows counts as deleted.
  struct {
    const char* name;
    cloud::snapshot data_snapshot;
    std::vector<
        std::function<cloud::describe_volumes_response(const cloud::describe_volumes_request&)>>
        looks;
    std::string message;
  } cases[] = {
      {"in error at once, encrypted with a key",
       encrypted_snap("snap-0data", kms_key),
       {[](const auto&) {
         // The first volume is fine and the second is lost, so the message must pick out the right
         // one and name its own snapshot.
         return volumes({volume_in("vol-0new1", "available"), volume_in("vol-0new2", "error")});
       }},
       "New volume vol-0new2 from snapshot snap-0data went to state error; " + kms_cause +
           untouched},
      {"in error after creating",
       encrypted_snap("snap-0data", kms_key),
       {[](const auto&) {
          // Both still creating at the first look, so this case goes through one wait before the
          // loss is found.
          return volumes({volume_in("vol-0new1", "creating"), volume_in("vol-0new2", "creating")});
        },
        [](const auto&) {
          return volumes({volume_in("vol-0new1", "available"), volume_in("vol-0new2", "error")});
        }},
       "New volume vol-0new2 from snapshot snap-0data went to state error; " + kms_cause +
           untouched},
      {"left out of the answer",
       encrypted_snap("snap-0data", kms_key),
       {[](const auto&) { return volumes({volume_in("vol-0new1", "available")}); }},
       "New volume vol-0new2 from snapshot snap-0data was deleted by EC2 after it was created; " +
           kms_cause + untouched},
      {"refused by EC2 as unknown",
       encrypted_snap("snap-0data", kms_key),
       {[](const auto&) -> cloud::describe_volumes_response {
         // Here the whole call fails, so there is no entry for the first volume either. The
         // message must still be the same as for a volume that was left out of the answer.
         throw testing::fake_ec2::error(
             "InvalidVolume.NotFound", "The volume 'vol-0new2' does not exist.", "DescribeVolumes");
       }},
       "New volume vol-0new2 from snapshot snap-0data was deleted by EC2 after it was created; " +
           kms_cause + untouched},
      {"being deleted",
       encrypted_snap("snap-0data", kms_key),
       {[](const auto&) {
         return volumes({volume_in("vol-0new1", "available"), volume_in("vol-0new2", "deleting")});
       }},
       "New volume vol-0new2 from snapshot snap-0data went to state deleting; " + kms_cause +
           untouched},
      {"encrypted, its key not listed",
       encrypted_snap("snap-0data", std::nullopt),
       {[](const auto&) {
         return volumes({volume_in("vol-0new1", "available"), volume_in("vol-0new2", "error")});
       }},
       "New volume vol-0new2 from snapshot snap-0data went to state error; the snapshot is "
       "encrypted with a KMS key EC2 did not name: the caller most likely may not use it and "
       "needs kms:CreateGrant, kms:Decrypt and kms:ReEncrypt* on it" +
           untouched},
      {"not encrypted",
       snap("snap-0data", std::nullopt),
       {[](const auto&) {
         return volumes({volume_in("vol-0new1", "available"), volume_in("vol-0new2", "error")});
       }},
       "New volume vol-0new2 from snapshot snap-0data went to state error; the snapshot is not "
       "encrypted, so EC2 itself failed to make the volume (see the volume's events and the "
       "account's EBS limits)" +
           untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phase_timeline t;
    fake_time clock;
    step_context s;
    number_new_volumes(t.ec2);
    // Queued in order, so each look of the step takes the next answer of the case.
    for (const auto& look : c.looks) t.ec2.describe_volumes_op.then(look);
    // Takes the place of the standing answer set by the helper. It throws a logic_error because
    // that is not a runtime_error: the catch below does not take it, so one look too many cannot
    // pass as the expected failure.
    t.ec2.describe_volumes_op.always([](const auto&) -> cloud::describe_volumes_response {
      throw std::logic_error("looked again after a volume was lost");
    });
    const auto ready =
        ready_with(two_volumes, listing({snap("snap-0root", std::nullopt), c.data_snapshot}));
    try {
      create_volumes(s.on(t.ec2), ready, two_volumes, to);
      ADD_FAILURE() << "the step ended as if every volume were available";
    } catch (const std::runtime_error& e) {
      // The whole text is compared, since this one line has to carry the volume, the snapshot, the
      // cause and the state of the target.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The number of calls must equal the number of prepared looks: the step neither stops early
    // nor looks again once a volume is lost.
    EXPECT_EQ(t.ec2.describe_volumes_op.calls(), c.looks.size());
    EXPECT_TRUE(t.events_starting("INFO Volumes").empty());
  }
}

TEST(new_volume_wait, gives_up_after_ten_minutes_of_creating) {
  phase_timeline t;
  fake_time clock;
  step_context s;
  number_new_volumes(t.ec2);
  t.ec2.describe_volumes_op.always([](const cloud::describe_volumes_request& r) {
    cloud::describe_volumes_response out = all_available(r);
    // Answers come in the order asked, so the last entry is vol-0new2. It stays creating at every
    // look while vol-0new1 is available, which is why the final message names only the second.
    out.Volumes->back().State = "creating";
    return out;
  });

  try {
    create_volumes(s.on(t.ec2), ready_with(two_volumes, listing({})), two_volumes, to);
    ADD_FAILURE() << "the wait never gave up";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Gave up after 10 minutes: new volumes vol-0new2 are still <creating>, not "
                 "<available>. Nothing was stopped or detached: instance i-0target keeps its "
                 "volumes");
  }
  // The limit is reached through 300 waits of 2 seconds. With the look before the first wait that
  // makes 301 calls.
  EXPECT_EQ(clock.seconds(), 600);
  // The first look, then one every two seconds.
  EXPECT_EQ(t.ec2.describe_volumes_op.calls(), 1u + 600 / 2);
}

// A dry run's placeholders are answered by the dry run itself: EC2 would
// refuse IDs it never made.
TEST(new_volume_wait, a_dry_run_asks_ec2_only_about_real_volumes) {
  testing::fake_ec2 ec2;
  ec2.describe_volumes_op.always([](const cloud::describe_volumes_request& r) {
    cloud::describe_volumes_response out = all_available(r);
    // Real volumes are given a state other than available, so that the answers from EC2 can be
    // told from those the dry run makes up itself.
    for (auto& v : *out.Volumes) v.State = "in-use";
    return out;
  });
  dry_run_ec2 dry(ec2, std::nullopt);

  const auto placeholders = dry.describe_volumes({{"vol-(new 1)", "vol-(new 2)"}});
  // With placeholders only, no call may go out at all. Dropping them and still calling would send
  // an empty ID list, which EC2 takes as a question about every volume.
  EXPECT_EQ(ec2.describe_volumes_op.calls(), 0u);
  ASSERT_TRUE(placeholders.Volumes);
  ASSERT_EQ(placeholders.Volumes->size(), 2u);
  EXPECT_EQ(placeholders.Volumes->at(0).VolumeId, "vol-(new 1)");
  EXPECT_EQ(placeholders.Volumes->at(0).State, "available");
  EXPECT_EQ(placeholders.Volumes->at(1).VolumeId, "vol-(new 2)");
  EXPECT_EQ(placeholders.Volumes->at(1).State, "available");

  // The placeholder is taken out of the request and its answer is added to the one from EC2. The
  // caller still gets an entry for both IDs, with the real volume first as it was asked.
  const auto mixed = dry.describe_volumes({{"vol-0real", "vol-(new 1)"}});
  ASSERT_EQ(ec2.describe_volumes_op.calls(), 1u);
  EXPECT_THAT(ec2.describe_volumes_op.requests[0].VolumeIds, ElementsAre("vol-0real"));
  ASSERT_EQ(mixed.Volumes->size(), 2u);
  EXPECT_EQ(mixed.Volumes->at(0).State, "in-use");
  EXPECT_EQ(mixed.Volumes->at(1).State, "available");

  // With no placeholder among the IDs the question goes to EC2 as usual, which raises the count
  // from 1 to 2.
  dry.describe_volumes({{"vol-0real"}});
  EXPECT_EQ(ec2.describe_volumes_op.calls(), 2u);
}

}  // namespace
}  // namespace restore
