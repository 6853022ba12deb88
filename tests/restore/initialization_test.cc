// How the new volumes reach full speed: the plan's line per volume, the one
// DescribeFastSnapshotRestores of a restore and what a refusal of it says,
// the rate on CreateVolume, and after the swap the lines from
// DescribeVolumeStatus and the --wait-initialized wait. Time is a fake
// clock that only the pauses move.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_ec2.h"
#include "recording_operator.h"
#include "restore/initialization.h"
#include "restore/phases.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using testing::fake_ec2;
using ::testing::HasSubstr;
using testing::recording_operator;


// Checks what a restore tells its operator about the speed of new volumes, first in the plan and
// then after the swap. Small builders make the input: this one plans a gp3 volume from a snapshot
// id and a size that may be absent, and made_of turns such plans into created volumes. The lookup
// tests send a plan through look_up_fast_restores and mark_fast_restores, while the line test
// hands ready-made lookups to initialization_line. The follow_initialization tests queue
// DescribeVolumeStatus answers in a fake_ec2, then compare the returned record and the operator's
// log with them.
planned_volume planned(std::string snapshot_id, std::optional<std::int64_t> size) {
  planned_volume v;
  v.snapshot.snapshot_id = std::move(snapshot_id);
  v.snapshot.size = size;
  v.volume_type = "gp3";
  v.device_name = "/dev/sdf";
  return v;
}

// The refused lookup and the one with no zone must give the same cautious line, that first reads
// "may be slow". A lookup that worked and does not list the snapshot says they "will be slow".
// Minutes are rounded but do not fall to 0: 410 seconds become about 7 minutes, and 1 GiB at 100
// MiB/s, some 10 seconds, still reads as 1 minute.
TEST(initialization_line, names_fast_restore_the_rate_or_first_read) {
  fast_restore_lookup in_zone;
  in_zone.zone = "us-east-1a";
  in_zone.enabled = {"snap-fast"};
  fast_restore_lookup refused = in_zone;
  refused.unavailable = "not allowed";
  // The copy brought snap-fast along. Emptying the list gives the state look_up_fast_restores
  // leaves after a refusal, so the line has to come from the reason in `unavailable`.
  refused.enabled.clear();
  const fast_restore_lookup zone_unknown;
  struct {
    const char* name;
    planned_volume volume;
    const fast_restore_lookup& lookup;
    std::optional<int> rate;
    const char* line;
  } cases[] = {
      {"enabled in the zone", planned("snap-fast", 8), in_zone, std::nullopt,
       "fast snapshot restore enabled in us-east-1a: full performance at once"},
      // A rate would only slow such a volume down: it is not asked for.
      {"enabled, with a rate", planned("snap-fast", 8), in_zone, 300,
       "fast snapshot restore enabled in us-east-1a: full performance at once"},
      // 120 GiB at 300 MiB/s: 410 seconds.
      {"a rate", planned("snap-slow", 120), in_zone, 300,
       "initialized at 300 MiB/s: full performance in about 7 minutes"},
      {"a small volume at a rate", planned("snap-slow", 1), in_zone, 100,
       "initialized at 100 MiB/s: full performance in about 1 minute"},
      {"a rate, size unknown", planned("snap-slow", std::nullopt), in_zone, 100,
       "initialized at 100 MiB/s"},
      {"not enabled", planned("snap-slow", 8), in_zone, std::nullopt,
       "loaded on first read: first reads of this volume will be slow until it is initialized"},
      {"lookup refused", planned("snap-fast", 8), refused, std::nullopt,
       "fast snapshot restore not known: first reads of this volume may be slow until it is "
       "initialized"},
      {"zone unknown", planned("snap-fast", 8), zone_unknown, std::nullopt,
       "fast snapshot restore not known: first reads of this volume may be slow until it is "
       "initialized"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(initialization_line(c.volume, c.lookup, c.rate), c.line) << c.name;
}

volume_plan plan_of(std::vector<planned_volume> volumes) {
  volume_plan plan;
  plan.volumes = std::move(volumes);
  return plan;
}

// snap-b could be taken for enabled in two ways: in us-east-1a it is still optimizing, and its
// enabled entry belongs to us-east-1b. An entry counts when both its state and its zone fit, which
// leaves snap-a.
TEST(fast_restore_lookup, one_call_for_every_snapshot_in_the_zone) {
  fake_ec2 ec2;
  ec2.describe_fast_snapshot_restores_op.then_return({std::vector<cloud::fast_snapshot_restore>{
      {"snap-a", "us-east-1a", "enabled"},
      {"snap-b", "us-east-1a", "optimizing"},
      // Another zone does not count, whatever the filter let through.
      {"snap-b", "us-east-1b", "enabled"}}});
  recording_operator io;
  cli_args args;
  const attempt_context ctx{ec2, io, args};
  volume_plan plan = plan_of({planned("snap-a", 8), planned("snap-b", 8)});
  const auto found = look_up_fast_restores(ctx, plan, std::string("us-east-1a"));
  // Two snapshots and still one request: both ids travel as values of a single snapshot-id filter,
  // in plan order.
  ASSERT_EQ(ec2.describe_fast_snapshot_restores_op.calls(), 1u);
  const auto& filters = ec2.describe_fast_snapshot_restores_op.requests[0].Filters;
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].Name, "snapshot-id");
  EXPECT_THAT(filters[0].Values, ElementsAre("snap-a", "snap-b"));
  EXPECT_EQ(filters[1].Name, "availability-zone");
  EXPECT_THAT(filters[1].Values, ElementsAre("us-east-1a"));
  EXPECT_THAT(found.enabled, ElementsAre("snap-a"));
  EXPECT_TRUE(found.unavailable.empty());
  // The second step carries the lookup over to the plan, setting the flag on a volume whose
  // snapshot id is among the enabled ones.
  mark_fast_restores(plan, found);
  EXPECT_TRUE(plan.volumes[0].fast_snapshot_restore);
  EXPECT_FALSE(plan.volumes[1].fast_snapshot_restore);
}

// A refusal must not stop the restore: it comes back as text in `unavailable`, with nothing
// enabled. A missing permission gets its own wording and drops the service's message, while
// another code is shown together with its message, as in "InvalidAction: not here".
TEST(fast_restore_lookup, a_refusal_is_one_line_and_no_zone_asks_nothing) {
  struct {
    const char* code;
    const char* says;
  } cases[] = {
      {"UnauthorizedOperation",
       "Fast snapshot restore not checked: this account may not call "
       "DescribeFastSnapshotRestores (UnauthorizedOperation)"},
      {"InvalidAction",
       "Fast snapshot restore not checked: DescribeFastSnapshotRestores failed "
       "(InvalidAction: not here)"},
  };
  for (const auto& c : cases) {
    fake_ec2 ec2;
    ec2.describe_fast_snapshot_restores_op.then_fail(
        fake_ec2::error(c.code, "not here", "DescribeFastSnapshotRestores"));
    recording_operator io;
    cli_args args;
    const attempt_context ctx{ec2, io, args};
    const auto found =
        look_up_fast_restores(ctx, plan_of({planned("snap-a", 8)}), std::string("us-east-1a"));
    EXPECT_EQ(found.unavailable, c.says);
    EXPECT_TRUE(found.enabled.empty());
  }
  fake_ec2 ec2;
  recording_operator io;
  cli_args args;
  const attempt_context ctx{ec2, io, args};
  // With no zone there is nothing to ask about, so the empty journal checks that no EC2 call was
  // made.
  look_up_fast_restores(ctx, plan_of({planned("snap-a", 8)}), std::nullopt);
  EXPECT_TRUE(ec2.journal.empty());
}

cloud::volume_status_item status(const std::string& id, std::optional<std::string> type,
                                 std::optional<std::int64_t> progress,
                                 std::optional<std::int64_t> left = std::nullopt) {
  cloud::volume_status_item item;
  item.VolumeId = id;
  // Details are attached as soon as a type or a progress is given. With neither, the field stays
  // unset, which stands for a volume EC2 lists without saying anything about its initialization; a
  // `left` given alone would be dropped.
  if (type || progress)
    item.InitializationStatusDetails = cloud::initialization_status_details{type, progress, left};
  return item;
}

cloud::describe_volume_status_response statuses(std::vector<cloud::volume_status_item> items) {
  return {std::move(items)};
}

created made_of(std::vector<std::pair<std::string, std::int64_t>> volumes) {
  created out;
  // The snapshot id is built from the volume id, so vol-1 comes from snap-vol-1.
  for (const auto& [id, size] : volumes) out.volumes.push_back({planned("snap-" + id, size), id});
  return out;
}

// One answer holds the three states a line can show: under way, complete and not reported. The
// volumes are asked for together, and both the log lines and the record keep the order in which
// they were created.
TEST(follow_initialization, one_line_per_volume_as_ec2_reports_it) {
  fake_ec2 ec2;
  ec2.describe_volume_status_op.then_return(
      statuses({status("vol-1", "provisioned-rate", 35, 280), status("vol-2", "default", 100),
                status("vol-3", std::nullopt, std::nullopt)}));
  recording_operator io;
  cli_args args;
  args.initialization_rate = 300;
  const attempt_context ctx{ec2, io, args};
  const auto record =
      follow_initialization(ctx, made_of({{"vol-1", 120}, {"vol-2", 8}, {"vol-3", 8}}));
  EXPECT_THAT(ec2.describe_volume_status_op.requests.at(0).VolumeIds,
              ElementsAre("vol-1", "vol-2", "vol-3"));
  EXPECT_THAT(io.logged(),
              ElementsAre("INFO Volume vol-1 initialization: provisioned-rate, 35% done, about 5 "
                          "minutes left",
                          "INFO Volume vol-2 initialization: default, complete",
                          "INFO Volume vol-3 initialization: not reported by EC2 yet"));
  ASSERT_EQ(record.volumes.size(), 3u);
  EXPECT_EQ(record.volumes[0].rate, 300);
  // The estimate comes from size and rate, 120 * 1024 / 300 = 409.6, rounded to 410. seconds_left
  // is EC2's own figure, 280, which the log rounds to 5 minutes.
  EXPECT_EQ(record.volumes[0].estimated_seconds, 410);
  EXPECT_EQ(record.volumes[0].seconds_left, 280);
  // Complete at the first reading counts as 0 seconds. A volume still under way has no value at
  // all, so 0 and "not finished" stay apart.
  EXPECT_EQ(record.volumes[1].took_seconds, 0);
  EXPECT_FALSE(record.volumes[0].took_seconds);
  EXPECT_EQ(ec2.journal.size(), 1u);  // no wait without --wait-initialized
}

// The same failure has two outcomes. Without the wait the swap is already done and the status is
// mere information, so a warning and the `unreadable` text are enough; with it, the caller asked
// for a result that cannot be had, and the service_error goes through.
TEST(follow_initialization, a_status_that_cannot_be_read_is_a_warning_unless_waited_for) {
  for (const bool wait : {false, true}) {
    fake_ec2 ec2;
    ec2.describe_volume_status_op.then_fail(
        fake_ec2::error("InvalidAction", "not implemented", "DescribeVolumeStatus"));
    recording_operator io;
    cli_args args;
    args.wait_initialized = wait;
    const attempt_context ctx{ec2, io, args};
    if (wait) {
      EXPECT_THROW(follow_initialization(ctx, made_of({{"vol-1", 8}})), cloud::service_error);
      continue;
    }
    const auto record = follow_initialization(ctx, made_of({{"vol-1", 8}}));
    EXPECT_EQ(record.unreadable, "InvalidAction: not implemented");
    EXPECT_THAT(io.logged(), ElementsAre("WARNING The initialization of the new volumes could "
                                         "not be read: InvalidAction: not implemented"));
  }
}

// Three answers mean two pauses, and the expected times show that a pause is 2 seconds. vol-2
// reaches 100% at the second reading and vol-1 at the third, so they record 2 and 4; vol-2 keeps
// its 2 although the last answer shows it complete again.
TEST(follow_initialization, the_wait_ends_when_every_volume_is_complete) {
  fake_ec2 ec2;
  ec2.describe_volume_status_op
      .then_return(statuses({status("vol-1", "provisioned-rate", 10, 90),
                             status("vol-2", "provisioned-rate", 50, 40)}))
      .then_return(statuses({status("vol-1", "provisioned-rate", 60, 40),
                             status("vol-2", "provisioned-rate", 100, 0)}))
      .then_return(statuses({status("vol-1", "provisioned-rate", 100, 0),
                             status("vol-2", "provisioned-rate", 100, 0)}));
  recording_operator io;
  cli_args args;
  args.wait_initialized = true;
  args.poll_waits = true;
  const attempt_context ctx{ec2, io, args};
  const auto record = follow_initialization(ctx, made_of({{"vol-1", 8}, {"vol-2", 8}}));
  EXPECT_EQ(ec2.describe_volume_status_op.calls(), 3u);
  ASSERT_EQ(record.volumes.size(), 2u);
  EXPECT_EQ(record.volumes[1].took_seconds, 2);
  EXPECT_EQ(record.volumes[0].took_seconds, 4);
  EXPECT_THAT(
      io.events,
      ::testing::Contains(
          "status now step 8 of 8: Initializing the new volumes: vol-1 60%, vol-2 100% (2 s)"));
  EXPECT_EQ(io.logged().back(), "INFO Every new volume is initialized after 4 seconds");
}

// A volume missing from the answer can never reach 100%, so waiting on would not end. The wait
// throws instead and names the volume.
TEST(follow_initialization, a_volume_ec2_stops_listing_ends_the_wait) {
  fake_ec2 ec2;
  ec2.describe_volume_status_op.then_return(statuses({status("vol-1", "default", 10)}))
      .then_return(statuses({}));
  recording_operator io;
  cli_args args;
  args.wait_initialized = true;
  const attempt_context ctx{ec2, io, args};
  try {
    follow_initialization(ctx, made_of({{"vol-1", 8}}));
    FAIL() << "the wait went on";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Volume vol-1 is no longer known to EC2"));
  }
}

}  // namespace
}  // namespace restore
