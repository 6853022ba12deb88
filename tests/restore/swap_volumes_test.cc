// Stopping the target and swapping its volumes: the order of calls, status
// lines and countdowns, and what is left behind when a call fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_ec2.h"
#include "phase_timeline.h"
#include "restore/phases.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::phase_timeline;

// Describes one instance in one reservation. Without a name the state is present but empty, the
// kind of incomplete answer the wait has to survive.
cloud::describe_instances_response instance_in_state(std::optional<std::string> name) {
  cloud::instance inst;
  inst.InstanceId = "i-0target";
  if (name)
    inst.State = cloud::instance_state{std::nullopt, name};
  else
    inst.State = cloud::instance_state{};
  return {std::vector<cloud::reservation>{{"r-1", std::vector<cloud::instance>{inst}}}};
}

// Makes a restored volume that has no current_volume_id, so it takes part in attaching but has no
// old volume to detach.
volume_ref entry(std::string device, std::string new_vol_id) {
  auto e = std::make_shared<volume_entry>();
  e->device_name = std::move(device);
  // Has to come before the next line, which moves new_vol_id away; afterwards the text could no
  // longer be relied on.
  e->snapshot_id = "snap-for-" + new_vol_id;
  e->new_vol_id = std::move(new_vol_id);
  return e;
}

// Three restored volumes; the source also has a volume with no snapshot at
// the restore point, which stays out of to_create.
volumes_data three_volume_plan() {
  auto root = std::make_shared<volume_entry>();
  root->current_volume_id = "vol-0oldroot";
  root->device_name = "/dev/xvda";
  root->new_vol_id = "vol-0newroot";
  auto data = std::make_shared<volume_entry>();
  data->current_volume_id = "vol-0olddata";
  data->device_name = "/dev/sdf";
  data->new_vol_id = "vol-0newdata";
  auto scratch = std::make_shared<volume_entry>();
  scratch->current_volume_id = "vol-0oldscratch";
  scratch->device_name = "/dev/sdh";
  volumes_data plan;
  plan.az = "us-east-1a";
  // The two lists overlap but differ. root and data are shared records in both, scratch is only
  // among the current volumes, and the /dev/sdg entry is only among those to create. A phase that
  // walks the wrong list is therefore caught by the volume IDs.
  plan.current_volumes = std::vector<volume_ref>{root, data, scratch};
  plan.to_create = std::vector<volume_ref>{root, data, entry("/dev/sdg", "vol-0newlogs")};
  return plan;
}

TEST(stop_instance, already_stopped_is_still_stopped_and_first_read_after_sixty_seconds) {
  phase_timeline t;
  t.ec2.describe_instances_op.always([](const auto&) { return instance_in_state("stopped"); });

  stop_instance_and_wait_for_state(t.ec2, "i-0target");

  // The state is not read until two waits of 30 seconds have passed, even though the instance was
  // stopped all along. The stop call is made without looking at the state first.
  EXPECT_THAT(t.events(),
              ElementsAre("call StopInstances",
                          "INFO Sleeping 30 Seconds before checking instance state...",
                          "status Waiting 30 seconds...", "wait 1s x30",
                          "INFO Checking instance state again in 30 seconds, waiting for instance "
                          "to be in <stopped> state...",
                          "status Waiting 30 seconds...", "wait 1s x30", "call DescribeInstances"));
  ASSERT_EQ(t.ec2.stop_instances_op.calls(), 1u);
  EXPECT_THAT(t.ec2.stop_instances_op.requests[0].InstanceIds, ElementsAre("i-0target"));
  EXPECT_THAT(t.ec2.describe_instances_op.requests[0].InstanceIds, ElementsAre("i-0target"));
}

TEST(stop_instance, keeps_polling_every_thirty_seconds_until_the_state_reads_stopped) {
  // Each row is a series of answers to successive polls. An answer that lacks the instance or its
  // state name counts as not stopped yet and leads to another poll, and the state name is compared
  // without regard to case.
  struct {
    const char* name;
    std::vector<cloud::describe_instances_response> answers;  // the last one is stopped
  } cases[] = {
      {"stopping then stopped", {instance_in_state("stopping"), instance_in_state("stopped")}},
      {"state names in capitals", {instance_in_state("running"), instance_in_state("STOPPED")}},
      {"no reservation, no instances, no state name, then stopped",
       {cloud::describe_instances_response{std::vector<cloud::reservation>{}},
        cloud::describe_instances_response{
            std::vector<cloud::reservation>{{"r-1", std::vector<cloud::instance>{}}}},
        instance_in_state(std::nullopt), instance_in_state("stopped")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phase_timeline t;
    for (const auto& a : c.answers) t.ec2.describe_instances_op.then_return(a);
    // A poll past the stopped answer would get an empty description and loop
    // for ever; fail loudly instead.
    t.ec2.describe_instances_op.always([](const auto&) -> cloud::describe_instances_response {
      throw std::logic_error("polled after the instance was stopped");
    });

    stop_instance_and_wait_for_state(t.ec2, "i-0target");

    // There is one wait right after the stop call and one more before each poll, hence passes + 1.
    // The last row has four answers, so five waits, or 150 seconds in all.
    const auto passes = c.answers.size();
    EXPECT_EQ(t.ec2.describe_instances_op.calls(), passes);
    EXPECT_EQ(t.events_starting("wait").size(), passes + 1);
    for (const auto& w : t.events_starting("wait")) EXPECT_EQ(w, "wait 1s x30");
    EXPECT_EQ(t.events_starting("INFO Checking instance state again").size(), passes);
  }
}

TEST(detach_volumes, from_a_clone_detaches_each_given_volume_then_counts_down_sixty) {
  phase_timeline t;

  // The volumes are named by the caller, in the order they are to be detached. The 60 second
  // countdown comes once, after the last of them, not after each.
  detach_volumes_from_cloned(t.ec2, {"vol-0launch1", "vol-0launch2"}, "i-0clone");

  EXPECT_THAT(t.events(),
              ElementsAre("status Detaching volume vol-0launch1", "call DetachVolume",
                          "INFO Volume ID : vol-0launch1 is detached from instance i-0clone.",
                          "status Detaching volume vol-0launch2", "call DetachVolume",
                          "INFO Volume ID : vol-0launch2 is detached from instance i-0clone.",
                          "INFO Waiting 60 seconds before attaching new disks.",
                          "status Waiting 60 seconds...", "wait 1s x60"));
  ASSERT_EQ(t.ec2.detach_volume_op.calls(), 2u);
  EXPECT_EQ(t.ec2.detach_volume_op.requests[0].VolumeId, "vol-0launch1");
  EXPECT_EQ(t.ec2.detach_volume_op.requests[1].VolumeId, "vol-0launch2");
}

TEST(detach_volumes, in_place_detaches_every_current_volume_including_those_not_restored) {
  phase_timeline t;
  const auto plan = three_volume_plan();

  detach_volumes_from_orig(t.ec2, plan, "i-0source");

  EXPECT_THAT(t.events(),
              ElementsAre("status Detaching volume vol-0oldroot", "call DetachVolume",
                          "INFO Volume vol-0oldroot detached from instance i-0source",
                          "status Detaching volume vol-0olddata", "call DetachVolume",
                          "INFO Volume vol-0olddata detached from instance i-0source",
                          "status Detaching volume vol-0oldscratch", "call DetachVolume",
                          "INFO Volume vol-0oldscratch detached from instance i-0source",
                          "INFO Waiting 60 seconds before attaching new volumes...",
                          "status Waiting 60 seconds...", "wait 1s x60"));
  // The IDs come from current_volumes, so the scratch volume goes too although nothing replaces
  // it. vol-0newlogs is not among them, as it has no place on the source yet.
  std::vector<std::string> detached;
  for (const auto& r : t.ec2.detach_volume_op.requests) detached.push_back(r.VolumeId);
  EXPECT_THAT(detached, ElementsAre("vol-0oldroot", "vol-0olddata", "vol-0oldscratch"));
}

TEST(attach_volumes, three_volumes_with_delete_on_termination) {
  phase_timeline t;
  const auto plan = three_volume_plan();

  attach_new_volumes(t.ec2, "i-0target", plan, true);

  // All attach calls come before the attribute call, which covers the three volumes in one request
  // and can refer only to volumes the instance already has. The 20 second wait closes the phase,
  // so the caller can start the instance next.
  EXPECT_THAT(
      t.events(),
      ElementsAre("status Attaching volume vol-0newroot", "call AttachVolume",
                  "INFO Volume vol-0newroot attached to instance i-0target as device /dev/xvda",
                  "status Attaching volume vol-0newdata", "call AttachVolume",
                  "INFO Volume vol-0newdata attached to instance i-0target as device /dev/sdf",
                  "status Attaching volume vol-0newlogs", "call AttachVolume",
                  "INFO Volume vol-0newlogs attached to instance i-0target as device /dev/sdg",
                  "INFO Going to set DeleteOnTermination for all instance volumes",
                  "call ModifyInstanceAttribute",
                  "INFO Waiting 20 seconds for volumes to stabilize before starting instance...",
                  "status Waiting 20 seconds...", "wait 1s x20"));

  const auto& attaches = t.ec2.attach_volume_op.requests;
  ASSERT_EQ(attaches.size(), 3u);
  // One table for both checks: the attach requests and the mappings of the attribute request must
  // list the same devices and volumes in the same order. The size checks stop the test before a
  // loop could index past the end.
  const std::pair<const char*, const char*> expected[] = {
      {"/dev/xvda", "vol-0newroot"}, {"/dev/sdf", "vol-0newdata"}, {"/dev/sdg", "vol-0newlogs"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(attaches[i].Device, expected[i].first);
    EXPECT_EQ(attaches[i].InstanceId, "i-0target");
    EXPECT_EQ(attaches[i].VolumeId, expected[i].second);
  }

  ASSERT_EQ(t.ec2.modify_instance_attribute_op.calls(), 1u);
  const auto& modify = t.ec2.modify_instance_attribute_op.requests[0];
  EXPECT_EQ(modify.InstanceId, "i-0target");
  EXPECT_EQ(modify.Attribute, "blockDeviceMapping");
  ASSERT_EQ(modify.BlockDeviceMappings.size(), 3u);  // not the scratch volume of the source
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = modify.BlockDeviceMappings[i];
    EXPECT_EQ(m.DeviceName, expected[i].first);
    // Asserted, not just expected, because the next lines dereference it.
    ASSERT_TRUE(m.Ebs);
    EXPECT_EQ(m.Ebs->DeleteOnTermination, true);
    EXPECT_EQ(m.Ebs->VolumeId, expected[i].second);
  }
}

TEST(attach_volumes, without_delete_on_termination_the_attribute_is_left_alone) {
  phase_timeline t;

  attach_new_volumes(t.ec2, "i-0target", three_volume_plan(), false);

  // With the flag off, the attribute call and its log line both drop out, but the 20 second wait
  // stays, since it is there for the attached volumes and not for the attribute.
  EXPECT_THAT(t.ec2.operation_names(), ElementsAre("AttachVolume", "AttachVolume", "AttachVolume"));
  const auto events = t.events();
  EXPECT_EQ(events.back(), "wait 1s x20");
  EXPECT_EQ(t.events_starting("INFO Going to set DeleteOnTermination").size(), 0u);
}

// The swap of a clone, refused at the second attach: the error reaches the
// caller as the service gave it, the old volumes stay detached, the volumes
// already attached stay attached, and no further call is made (the service
// interface has no delete at all, so nothing can be cleaned away).
TEST(swap, a_refused_attach_stops_the_swap_and_undoes_nothing) {
  phase_timeline t;
  t.ec2.describe_instances_op.always([](const auto&) { return instance_in_state("stopped"); });
  // The first attach succeeds and the second is refused. There are three volumes in the plan, so a
  // phase that carried on after the error would show a third attach call.
  t.ec2.attach_volume_op.then_return({}).then_fail(testing::fake_ec2::error(
      "IncorrectState", "vol-0newdata is not 'available'.", "AttachVolume"));
  const auto plan = three_volume_plan();

  // The phases run in the order a real swap needs: the instance is stopped before its volumes are
  // detached, and they are detached before the new ones take their device names.
  stop_instance_and_wait_for_state(t.ec2, "i-0clone");
  detach_volumes_from_cloned(t.ec2, {"vol-0launch1", "vol-0launch2"}, "i-0clone");
  try {
    attach_new_volumes(t.ec2, "i-0clone", plan, true);
    FAIL() << "the refused attach did not propagate";
  } catch (const cloud::service_error& e) {
    EXPECT_EQ(e.code, "IncorrectState");
    EXPECT_THAT(e.what(), HasSubstr("vol-0newdata is not 'available'."));
  }

  EXPECT_THAT(t.ec2.operation_names(),
              ElementsAre("StopInstances", "DescribeInstances", "DetachVolume", "DetachVolume",
                          "AttachVolume", "AttachVolume"));
  const auto events = t.events();
  // The refused call is the last event of all: no success line, no attribute change and no
  // countdown follow it.
  EXPECT_EQ(events.back(), "call AttachVolume");
  EXPECT_EQ(t.events_starting("INFO Volume vol-0newdata attached").size(), 0u);
}

}  // namespace
}  // namespace restore

namespace restore {
namespace {

// A target that EC2 is terminating never stops: one failure naming it, its
// state and the reason, and nothing is detached.
TEST(stop_instance, a_target_on_its_way_out_ends_the_wait_with_the_reason) {
  for (const char* state : {"shutting-down", "terminated"}) {
    SCOPED_TRACE(state);
    phase_timeline t;
    auto answer = instance_in_state(state);
    // The reason sits on the instance, next to its state, and the wait has to read it from there
    // to put it into the message.
    answer.Reservations->front().Instances->front().StateReason =
        cloud::state_reason{"Client.UserInitiatedShutdown", "User initiated shutdown"};
    // Gives the same answer for ever, so a wait that did not recognise the state would never end.
    t.ec2.describe_instances_op.always([&](const auto&) { return answer; });
    try {
      stop_instance_and_wait_for_state(t.ec2, "i-0target");
      ADD_FAILURE() << "the wait went on";
    } catch (const std::runtime_error& e) {
      // The message is compared whole, with the state exactly as EC2 reported it, so both states
      // are checked by the same text.
      EXPECT_EQ(std::string(e.what()), std::string("Instance i-0target is ") + state +
                                           " and will not reach stopped: User initiated shutdown");
    }
    // The first poll settles it; no further one is made in the hope that the state will change.
    EXPECT_EQ(t.ec2.describe_instances_op.calls(), 1u);
  }
}

}  // namespace
}  // namespace restore
