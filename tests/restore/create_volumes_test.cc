// Creating the restored volumes: the tags carried over from the snapshots,
// the members sent by volume type, the order of status lines and calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_ec2.h"
#include "phase_timeline.h"
#include "restore/phases.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::phase_timeline;

// Expected as the last tag of a new volume unless the snapshot already has a tag with this key.
// The cases compare whole lists, so its position counts as well as its value.
const cloud::tag marker{"RestoredByOstrel", "True"};

// Returns a shared entry with new_vol_id unset. A test that keeps the reference can read the ID
// there after the phase has run, since the plan points at the same entry.
volume_ref planned(std::string snapshot_id, std::string type, std::int64_t size,
                   std::optional<std::int64_t> iops = std::nullopt,
                   std::optional<std::int64_t> throughput = std::nullopt) {
  auto e = std::make_shared<volume_entry>();
  e->snapshot_id = std::move(snapshot_id);
  e->size = size;
  e->vol_type = std::move(type);
  e->Iops = iops;
  e->Throughput = throughput;
  e->device_name = "/dev/sdf";
  return e;
}

// Fixes the zone and leaves current_volumes unset; a test that needs other values changes the plan
// afterwards.
volumes_data plan_of(std::vector<volume_ref> entries) {
  volumes_data plan;
  plan.az = "us-east-1c";
  plan.to_create = std::move(entries);
  return plan;
}

// Volume ID and size are the same for every snapshot made here, so a request with another size
// must have taken it from the plan entry. Tags are optional because an absent list and an empty
// one are tried separately.
cloud::snapshot snap(std::string id, std::optional<std::vector<cloud::tag>> tags) {
  cloud::snapshot s;
  s.SnapshotId = std::move(id);
  s.VolumeId = "vol-0orig";
  s.State = "completed";
  s.VolumeSize = 8;
  s.Tags = std::move(tags);
  return s;
}

// An empty argument gives a response with an empty list, which differs from a default response,
// where the list is absent.
cloud::describe_snapshots_response listing(std::vector<cloud::snapshot> snaps) {
  return {std::move(snaps)};
}

// Answers vol-0new1, vol-0new2, ... in call order.
void number_new_volumes(testing::fake_ec2& ec2) {
  // The counter lives inside the stored handler, so it carries on from call to call and starts
  // again with each new fake. It is raised before use: the first answer ends in 1.
  ec2.create_volume_op.always([n = 0](const cloud::create_volume_request&) mutable {
    return cloud::create_volume_response{"vol-0new" + std::to_string(++n), "creating", {}};
  });
}

// In the first case six snapshot tags go in and four are dropped by key: instance-id, timestamp,
// dlm:managed and the one starting with aws:, a prefix AWS reserves for itself. Name and env stay
// in their old order and the marker follows, giving three tags.
TEST(volume_tags, carried_over_from_the_snapshot_filtered_and_marked) {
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
    // A new timeline for each case keeps the recorded requests apart, so index 0 below belongs to
    // this case.
    phase_timeline t;
    number_new_volumes(t.ec2);
    auto plan = plan_of({planned("snap-0a", "gp2", 8)});
    // Another snapshot stands first in the listing, so taking the first item instead of matching
    // the ID would send the tag x and fail the comparison.
    const auto snaps = listing({snap("snap-0other", std::vector<cloud::tag>{{"x", "y"}}),
                                snap("snap-0a", c.snapshot_tags)});

    create_volumes_from_snapshots(t.ec2, plan, snaps);

    // A fatal check, because the next line indexes the first request and would read past the end
    // if no call had been made.
    ASSERT_EQ(t.ec2.create_volume_op.calls(), 1u);
    const auto& specs = t.ec2.create_volume_op.requests[0].TagSpecifications;
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].ResourceType, "volume");
    EXPECT_EQ(specs[0].Tags, c.volume_tags);
  }
}

// Unlike a snapshot that is listed without tags, one that is not listed gets no marker either. The
// request still carries one tag specification, with an empty list.
TEST(volume_tags, a_snapshot_missing_from_the_listing_gives_no_tags_at_all) {
  // Three ways to miss: a list holding another snapshot, an empty list, and no list at all.
  for (const auto& snaps :
       {listing({snap("snap-0other", std::vector<cloud::tag>{{"Name", "other"}})}), listing({}),
        cloud::describe_snapshots_response{}}) {
    phase_timeline t;
    number_new_volumes(t.ec2);
    auto plan = plan_of({planned("snap-0gone", "gp2", 8)});

    create_volumes_from_snapshots(t.ec2, plan, snaps);

    ASSERT_EQ(t.ec2.create_volume_op.calls(), 1u);
    const auto& specs = t.ec2.create_volume_op.requests[0].TagSpecifications;
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_THAT(specs[0].Tags, IsEmpty());
  }
}

// The table expects gp3 to send both values, io1 and io2 to send iops, and the other types
// neither, even when the plan has them. A throughput of 0 counts as absent: gp3 with 3000 and 0
// sends iops 3000 and no throughput.
TEST(volume_settings, iops_and_throughput_only_for_the_types_that_take_them) {
  struct {
    const char* type;
    std::optional<std::int64_t> iops, throughput;
    // An empty value here means the member must be missing from the request, which is not the same
    // as being sent as 0.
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
  };
  for (const auto& c : cases) {
    // Absent values print as -1, so a failing case with no throughput can be told from one with
    // throughput 0.
    SCOPED_TRACE(::testing::Message() << c.type << " iops " << c.iops.value_or(-1) << " throughput "
                                      << c.throughput.value_or(-1));
    phase_timeline t;
    number_new_volumes(t.ec2);
    auto plan = plan_of({planned("snap-0a", c.type, 20, c.iops, c.throughput)});

    create_volumes_from_snapshots(t.ec2, plan, listing({snap("snap-0a", std::nullopt)}));

    ASSERT_EQ(t.ec2.create_volume_op.calls(), 1u);
    const auto& req = t.ec2.create_volume_op.requests[0];
    // The type goes out as planned. "GP3" is recognised as gp3 when the settings are chosen, yet
    // keeps its capitals in the request.
    EXPECT_EQ(req.VolumeType, c.type);
    EXPECT_EQ(req.Iops, c.sent_iops);
    EXPECT_EQ(req.Throughput, c.sent_throughput);
  }
}

TEST(create_volumes, one_volume_per_entry_in_the_plan_zone_with_status_and_info_lines) {
  phase_timeline t;
  number_new_volumes(t.ec2);
  auto root = planned("snap-0root", "gp3", 8, 3000, 125);
  auto data = planned("snap-0data", "io2", 100, 5000);
  // Root is put in both lists of the plan, as a volume that exists now and is to be restored, to
  // show that the new ID is visible through either.
  root->current_volume_id = "vol-0oldroot";
  auto plan = plan_of({root, data});
  plan.current_volumes = std::vector<volume_ref>{root};
  // The quote and brackets in the first name test how the info line escapes text. The second
  // snapshot has just a reserved key, so its volume ends up with the marker alone.
  const auto snaps =
      listing({snap("snap-0root", std::vector<cloud::tag>{{"Name", "it's [root]"}}),
               snap("snap-0data", std::vector<cloud::tag>{{"aws:backup:source-resource", "x"}})});

  create_volumes_from_snapshots(t.ec2, plan, snaps);

  // Status lines, calls and log lines share one list, which fixes their order for each entry. The
  // info line has to follow the call because it quotes the ID from the answer. For io2 it ends at
  // Iops, with no Throughput member.
  EXPECT_THAT(
      t.events(),
      ElementsAre(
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
          "'RestoredByOstrel', 'Value': 'True'}]}], 'Iops': 5000}"));

  const auto& reqs = t.ec2.create_volume_op.requests;
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].AvailabilityZone, "us-east-1c");
  EXPECT_EQ(reqs[0].SnapshotId, "snap-0root");
  EXPECT_EQ(reqs[0].Size, 8);
  EXPECT_FALSE(reqs[0].ClientToken);
  EXPECT_EQ(reqs[1].SnapshotId, "snap-0data");
  // The snapshot itself says 8, so the size comes from the plan entry.
  EXPECT_EQ(reqs[1].Size, 100);
  EXPECT_EQ(root->new_vol_id, "vol-0new1");
  EXPECT_EQ(data->new_vol_id, "vol-0new2");
  // The matched entry is shared with current_volumes.
  EXPECT_EQ((*plan.current_volumes)[0]->new_vol_id, "vol-0new1");
}

TEST(create_volumes, a_refused_volume_stops_the_phase_and_keeps_the_ones_before_it) {
  phase_timeline t;
  // Two answers are scripted for three entries. A third call would get a default answer instead of
  // an error, so carrying on after the refusal would show up as an extra name in the list of
  // operations.
  t.ec2.create_volume_op.then_return({"vol-0new1", "creating", {}})
      .then_fail(testing::fake_ec2::error("VolumeLimitExceeded",
                                          "You have exceeded your maximum "
                                          "gp3 storage limit",
                                          "CreateVolume"));
  auto first = planned("snap-0a", "gp3", 8, 3000, 125);
  auto second = planned("snap-0b", "gp3", 8, 3000, 125);
  auto third = planned("snap-0c", "gp3", 8, 3000, 125);
  auto plan = plan_of({first, second, third});

  EXPECT_THROW(create_volumes_from_snapshots(t.ec2, plan, listing({})), cloud::service_error);

  EXPECT_THAT(t.ec2.operation_names(), ElementsAre("CreateVolume", "CreateVolume"));
  // The ID is written to the entry before the next volume is requested, so it survives the
  // exception.
  EXPECT_EQ(first->new_vol_id, "vol-0new1");
  EXPECT_FALSE(second->new_vol_id);
  EXPECT_FALSE(third->new_vol_id);
}

// A CreateVolume answer without its volume ID is refused by the reader
// (ec2_wire_test: an_item_without_its_id_is_refused_by_name).

// Provisioning fills the zone; a plan that reaches here without one is
// refused by name before anything is created.
TEST(create_volumes, a_plan_without_a_zone_creates_nothing) {
  phase_timeline t;
  auto plan = plan_of({planned("snap-0a", "gp2", 8)});
  plan.az.reset();
  // Caught by hand because the message is checked too. FAIL returns from the test rather than
  // throwing, so the handler below does not swallow it.
  try {
    create_volumes_from_snapshots(t.ec2, plan, listing({}));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("az"));
  }
  EXPECT_TRUE(t.ec2.journal.empty());
}

}  // namespace
}  // namespace restore
