// Stopping the target and swapping its volumes: the order of calls, status
// lines and countdowns, and what is left behind when a call fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_ec2.h"
#include "phase_timeline.h"
#include "restore/phases.h"
#include "step_context.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::phase_timeline;
using testing::step_context;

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

created_volume made(std::string device, std::string new_vol_id) {
  planned_volume p;
  p.snapshot.snapshot_id = "snap-for-" + new_vol_id;
  p.device_name = std::move(device);
  return {std::move(p), std::move(new_vol_id)};
}

// Three restored volumes: two replace volumes of the source, one is of a
// volume the source no longer has.
created three_new_volumes() {
  return {{made("/dev/xvda", "vol-0newroot"), made("/dev/sdf", "vol-0newdata"),
           made("/dev/sdg", "vol-0newlogs")}};
}

// In place the source is the target, with every current volume, also the
// scratch volume that has no snapshot at the restore point.
target the_source() {
  return {"i-0source", "us-east-1a", {"vol-0oldroot", "vol-0olddata", "vol-0oldscratch"}};
}

target a_clone() { return {"i-0clone", "us-east-1a", {"vol-0launch1", "vol-0launch2"}}; }

const char* const going_to_stop =
    "INFO Going to stop the target instance to attached the restored volumes";
const char* const going_to_detach = "INFO Going to detach original volumes from target instance";
const char* const going_to_attach = "INFO Going to attach the restored volumes to target instance";

TEST(stop_instance, already_stopped_is_still_stopped_and_first_read_after_sixty_seconds) {
  phase_timeline t;
  t.ec2.describe_instances_op.always([](const auto&) { return instance_in_state("stopped"); });
  step_context s;

  stop_target(s.on(t.ec2), "i-0target");

  EXPECT_THAT(t.events(),
              ElementsAre(going_to_stop, "call StopInstances",
                          "INFO Sleeping 30 Seconds before checking instance state...",
                          "status step 4 of 7: waiting for i-0target to stop ("
                          "next look in 30 s)",
                          "wait 1s x30",
                          "INFO Checking instance state again in 30 seconds, waiting for instance "
                          "to be in <stopped> state...",
                          "wait 1s x30", "call DescribeInstances"));
  ASSERT_EQ(t.ec2.stop_instances_op.calls(), 1u);
  EXPECT_THAT(t.ec2.stop_instances_op.requests[0].InstanceIds, ElementsAre("i-0target"));
  EXPECT_THAT(t.ec2.describe_instances_op.requests[0].InstanceIds, ElementsAre("i-0target"));
}

TEST(stop_instance, keeps_polling_every_thirty_seconds_until_the_state_reads_stopped) {
  struct {
    const char* name;
    std::vector<cloud::describe_instances_response> answers;  // the last one is stopped
  } cases[] = {
      {"stopping then stopped", {instance_in_state("stopping"), instance_in_state("stopped")}},
      // Running a minute after the stop would mean it was started again
      // (running_again_after_stopping_ends_the_wait_in_both_forms).
      {"state names in capitals", {instance_in_state("STOPPING"), instance_in_state("STOPPED")}},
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
    step_context s;

    stop_target(s.on(t.ec2), "i-0target");

    const auto passes = c.answers.size();
    EXPECT_EQ(t.ec2.describe_instances_op.calls(), passes);
    EXPECT_EQ(t.events_starting("wait").size(), passes + 1);
    for (const auto& w : t.events_starting("wait")) EXPECT_EQ(w, "wait 1s x30");
    EXPECT_EQ(t.events_starting("INFO Checking instance state again").size(), passes);
  }
}

TEST(detach_volumes, from_a_clone_detaches_each_given_volume_then_counts_down_sixty) {
  phase_timeline t;
  step_context s;

  detach_volumes(s.on(t.ec2), a_clone());

  EXPECT_THAT(
      t.events(),
      ElementsAre(going_to_detach, "status Detaching volume vol-0launch1", "call DetachVolume",
                  "INFO Volume ID : vol-0launch1 is detached from instance i-0clone.",
                  "status Detaching volume vol-0launch2", "call DetachVolume",
                  "INFO Volume ID : vol-0launch2 is detached from instance i-0clone.",
                  "INFO Waiting 60 seconds before attaching new disks.",
                  "status step 5 of 7: waiting before attaching the new volumes to i-0clone (1 min "
                  "00 s left)",
                  "wait 1s x60"));
  ASSERT_EQ(t.ec2.detach_volume_op.calls(), 2u);
  EXPECT_EQ(t.ec2.detach_volume_op.requests[0].VolumeId, "vol-0launch1");
  EXPECT_EQ(t.ec2.detach_volume_op.requests[1].VolumeId, "vol-0launch2");
}

TEST(detach_volumes, in_place_detaches_every_current_volume_including_those_not_restored) {
  phase_timeline t;
  step_context s;
  s.args.mode = restore_mode::in_place;

  detach_volumes(s.on(t.ec2), the_source());

  EXPECT_THAT(
      t.events(),
      ElementsAre(going_to_detach, "status Detaching volume vol-0oldroot", "call DetachVolume",
                  "INFO Volume vol-0oldroot detached from instance i-0source",
                  "status Detaching volume vol-0olddata", "call DetachVolume",
                  "INFO Volume vol-0olddata detached from instance i-0source",
                  "status Detaching volume vol-0oldscratch", "call DetachVolume",
                  "INFO Volume vol-0oldscratch detached from instance i-0source",
                  "INFO Waiting 60 seconds before attaching new volumes...",
                  "status step 4 of 6: waiting before attaching the new volumes to i-0source (1 "
                  "min 00 s left)",
                  "wait 1s x60"));
  std::vector<std::string> detached;
  for (const auto& r : t.ec2.detach_volume_op.requests) detached.push_back(r.VolumeId);
  EXPECT_THAT(detached, ElementsAre("vol-0oldroot", "vol-0olddata", "vol-0oldscratch"));
}

TEST(attach_volumes, three_volumes_with_delete_on_termination) {
  phase_timeline t;
  step_context s;
  s.args.delete_on_termination = true;

  attach_volumes(s.on(t.ec2), {"i-0target", "us-east-1a", {}}, three_new_volumes());

  EXPECT_THAT(
      t.events(),
      ElementsAre(going_to_attach, "status Attaching volume vol-0newroot", "call AttachVolume",
                  "INFO Volume vol-0newroot attached to instance i-0target as device /dev/xvda",
                  "status Attaching volume vol-0newdata", "call AttachVolume",
                  "INFO Volume vol-0newdata attached to instance i-0target as device /dev/sdf",
                  "status Attaching volume vol-0newlogs", "call AttachVolume",
                  "INFO Volume vol-0newlogs attached to instance i-0target as device /dev/sdg",
                  "INFO Going to set DeleteOnTermination for all instance volumes",
                  "call ModifyInstanceAttribute",
                  "INFO Waiting 20 seconds for volumes to stabilize before starting instance...",
                  "status step 6 of 7: waiting for the volumes to settle before starting "
                  "i-0target (20 s left)",
                  "wait 1s x20"));

  const auto& attaches = t.ec2.attach_volume_op.requests;
  ASSERT_EQ(attaches.size(), 3u);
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
  ASSERT_EQ(modify.BlockDeviceMappings.size(), 3u);  // the new volumes only
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = modify.BlockDeviceMappings[i];
    EXPECT_EQ(m.DeviceName, expected[i].first);
    ASSERT_TRUE(m.Ebs);
    EXPECT_EQ(m.Ebs->DeleteOnTermination, true);
    EXPECT_EQ(m.Ebs->VolumeId, expected[i].second);
  }
}

TEST(attach_volumes, without_delete_on_termination_the_attribute_is_left_alone) {
  phase_timeline t;
  step_context s;

  attach_volumes(s.on(t.ec2), {"i-0target", "us-east-1a", {}}, three_new_volumes());

  EXPECT_THAT(t.ec2.operation_names(), ElementsAre("AttachVolume", "AttachVolume", "AttachVolume"));
  const auto events = t.events();
  EXPECT_EQ(events.back(), "wait 1s x20");
  EXPECT_EQ(t.events_starting("INFO Going to set DeleteOnTermination").size(), 0u);
}

// The whole swap, in its order, ends by starting the target without waiting
// for it to run.
TEST(swap, stops_detaches_attaches_and_starts_the_target_in_that_order) {
  phase_timeline t;
  t.ec2.describe_instances_op.always([](const auto&) { return instance_in_state("stopped"); });
  step_context s;

  swap_volumes(s.on(t.ec2), a_clone(), three_new_volumes());

  EXPECT_THAT(t.ec2.operation_names(),
              ElementsAre("StopInstances", "DescribeInstances", "DetachVolume", "DetachVolume",
                          "AttachVolume", "AttachVolume", "AttachVolume", "StartInstances"));
  ASSERT_EQ(t.ec2.start_instances_op.calls(), 1u);
  EXPECT_THAT(t.ec2.start_instances_op.requests[0].InstanceIds, ElementsAre("i-0clone"));
  const auto events = t.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(events.end() - 3, events.end()),
              ElementsAre("INFO Going to start the target instance after all new volumes were "
                          "attached",
                          "status Starting instance i-0clone", "call StartInstances"));
}

// The swap of a clone, refused at the second attach: the error reaches the
// caller as the service gave it, the old volumes stay detached, the volumes
// already attached stay attached, and no further call is made (the service
// interface has no delete at all, so nothing can be cleaned away).
TEST(swap, a_refused_attach_stops_the_swap_and_undoes_nothing) {
  phase_timeline t;
  t.ec2.describe_instances_op.always([](const auto&) { return instance_in_state("stopped"); });
  t.ec2.attach_volume_op.then_return({}).then_fail(testing::fake_ec2::error(
      "IncorrectState", "vol-0newdata is not 'available'.", "AttachVolume"));
  step_context s;
  s.args.delete_on_termination = true;

  try {
    swap_volumes(s.on(t.ec2), a_clone(), three_new_volumes());
    FAIL() << "the refused attach did not propagate";
  } catch (const cloud::service_error& e) {
    EXPECT_EQ(e.code, "IncorrectState");
    EXPECT_THAT(e.what(), HasSubstr("vol-0newdata is not 'available'."));
  }

  EXPECT_THAT(t.ec2.operation_names(),
              ElementsAre("StopInstances", "DescribeInstances", "DetachVolume", "DetachVolume",
                          "AttachVolume", "AttachVolume"));
  const auto events = t.events();
  EXPECT_EQ(events.back(), "call AttachVolume");
  EXPECT_EQ(t.events_starting("INFO Volume vol-0newdata attached").size(), 0u);
}

}  // namespace
}  // namespace restore

namespace restore {
namespace {

// A target that EC2 is terminating never stops, and one pending again was
// started by someone else: in either wait form one failure naming it, its
// state and the reason, after the first look, and nothing is detached.
// With --poll-waits such a target used to be polled for ever.
TEST(stop_instance, a_target_that_will_not_stop_ends_the_wait_in_both_forms) {
  for (const bool poll_waits : {false, true}) {
    for (const char* state : {"shutting-down", "terminated", "pending"}) {
      SCOPED_TRACE(std::string(poll_waits ? "--poll-waits, " : "fixed waits, ") + state);
      phase_timeline t;
      auto answer = instance_in_state(state);
      answer.Reservations->front().Instances->front().StateReason =
          cloud::state_reason{"Client.UserInitiatedShutdown", "User initiated shutdown"};
      // A bound instead of a hang should the wait go on.
      t.ec2.describe_instances_op.always([&](const auto&) {
        if (t.ec2.describe_instances_op.calls() > 5)
          throw std::logic_error("still polling a target that will not stop");
        return answer;
      });
      step_context s;
      s.args.poll_waits = poll_waits;
      try {
        stop_target(s.on(t.ec2), "i-0target");
        ADD_FAILURE() << "the wait ended as if stopped";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Instance i-0target is ") + state +
                                             " and will not reach stopped: User initiated "
                                             "shutdown");
      } catch (const std::logic_error& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(t.ec2.describe_instances_op.calls(), 1u);
      EXPECT_THAT(t.ec2.operation_names(), ElementsAre("StopInstances", "DescribeInstances"));
      EXPECT_TRUE(t.events_starting("INFO Instance i-0target is stopped").empty());
    }
  }
}

// Right after StopInstances EC2 may still say running; once the target was
// seen stopping, running again means someone started it, and it will not
// stop for this wait.
TEST(stop_instance, running_again_after_stopping_ends_the_wait_in_both_forms) {
  struct {
    const char* name;
    bool poll_waits;
    std::vector<const char*> states;  // the answers in order
    bool fails;
  } rows[] = {
      // A look at once may still see running: only that one is let pass.
      {"polled: running at first, then stopped", true, {"running", "stopping", "stopped"}, false},
      {"polled: stopping, then running again", true, {"stopping", "running"}, true},
      {"polled: running, stopping, running again", true, {"running", "stopping", "running"}, true},
      // The fixed wait first looks a minute after the stop.
      {"fixed: running at the first look", false, {"running"}, true},
      {"fixed: stopping, then running again", false, {"stopping", "running"}, true},
      {"fixed: stopping, then stopped", false, {"stopping", "stopped"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    phase_timeline t;
    for (const char* state : row.states)
      t.ec2.describe_instances_op.then_return(instance_in_state(state));
    t.ec2.describe_instances_op.always([](const auto&) -> cloud::describe_instances_response {
      throw std::logic_error("still polling");
    });
    step_context s;
    s.args.poll_waits = row.poll_waits;
    if (row.fails) {
      try {
        stop_target(s.on(t.ec2), "i-0target");
        ADD_FAILURE() << "the wait ended as if stopped";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Instance i-0target is running and will not reach stopped: EC2 gives no reason");
      }
    } else {
      EXPECT_NO_THROW(stop_target(s.on(t.ec2), "i-0target"));
    }
    EXPECT_EQ(t.ec2.describe_instances_op.calls(), row.states.size());
  }
}

}  // namespace
}  // namespace restore
