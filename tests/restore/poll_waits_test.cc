// The swap's waits with --poll-waits: which states are polled with which
// calls, every two seconds, what the INFO lines say, and the one WARNING of
// a wait that lasts five minutes. Time is a fake clock that only the waits
// move.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_ec2.h"
#include "fake_time.h"
#include "phase_timeline.h"
#include "restore/phases.h"
#include "step_context.h"
#include "ui/clock.h"
#include "ui/env.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using testing::fake_time;
using ::testing::HasSubstr;
using testing::phase_timeline;
using testing::step_context;

// The constructor body runs once t, clock and s are built, so s.args can be changed there. Each
// case starts with poll_waits on and may set further arguments before it calls a phase.
struct poll_fixture : ::testing::Test {
  poll_fixture() { s.args.poll_waits = true; }
  // Lets a scripted answer depend on elapsed time instead of on the number of looks. With a wait
  // of two seconds between looks, the n-th look happens at 2 * (n - 1) seconds.
  long seconds_now() const { return clock.seconds(); }
  phase_timeline t;
  fake_time clock;  // after t: restored before it
  step_context s;
};

// Wraps one instance in one reservation. The numeric state code is left unset, so a wait can tell
// the state by its name alone; an empty `state` gives a state that is present but has no name.
cloud::describe_instances_response instance_in(const std::string& state) {
  cloud::instance inst;
  inst.InstanceId = "i-0target";
  inst.State = cloud::instance_state{std::nullopt, state};
  return {std::vector<cloud::reservation>{{"r-1", std::vector<cloud::instance>{inst}}}};
}

// One volume as DescribeVolumes shows it: `attachment` empty for none.
cloud::volume volume(const std::string& id, const std::string& state,
                     const std::string& attachment = "",
                     const std::string& instance = "i-0target") {
  // Attachments is set even when it is empty, so a free volume has a list with nothing in it. The
  // device is /dev/sdf for whatever volume is attached, also for one a case attaches as /dev/xvda;
  // the attach wait still has to accept it, so it must go by instance and state.
  cloud::volume v;
  v.VolumeId = id;
  v.State = state;
  v.Attachments = std::vector<cloud::volume_attachment>{};
  if (!attachment.empty())
    v.Attachments->push_back(cloud::volume_attachment{instance, "/dev/sdf", attachment});
  return v;
}

// Keeps the list in the order given, which lets a case answer in another order than the IDs were
// asked for.
cloud::describe_volumes_response volumes(std::vector<cloud::volume> list) {
  return {std::move(list)};
}

// Fills in just the device name of the plan and the new volume's ID, and leaves the rest of the
// plan at its defaults.
created_volume made(std::string device, std::string new_vol_id) {
  planned_volume p;
  p.device_name = std::move(device);
  return {std::move(p), std::move(new_vol_id)};
}

// The volume list is empty because the attach cases take nothing off the target; the volumes to
// detach are passed to detach_volumes in a target of its own.
const target on_target{"i-0target", "us-east-1a", {}};

// Each state in a case is one look, and a wait lies between two looks, so the expected time is 2 *
// (states - 1) seconds: three states give looks at 0, 2 and 4 s.
TEST(poll_waits, stop_polls_describe_instances_every_two_seconds_until_stopped) {
  struct {
    const char* name;
    std::vector<std::string> states;  // the last one reads stopped
    long seconds;
  } cases[] = {
      {"already stopped: no wait at all", {"stopped"}, 0},
      {"stopping twice", {"stopping", "stopping", "stopped"}, 4},
      {"capitals and an empty state", {"running", "", "STOPPED"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A timeline, clock and context for each case keep events, scripted answers and elapsed time
    // from leaking into the next one. The order of declaration is that of poll_fixture, for the
    // same reason.
    phase_timeline local;
    fake_time clock;
    step_context s;
    s.args.poll_waits = true;
    // Inside this loop `s` is the state text and hides the step_context; after it `s` is the
    // context again. The answers queue up and are used in order, one for each look.
    for (const auto& s : c.states) local.ec2.describe_instances_op.then_return(instance_in(s));
    // Takes over once the queued answers are used up. A look after the stopped one then throws out
    // of stop_target and fails the case, instead of passing unnoticed.
    local.ec2.describe_instances_op.always([](const auto&) -> cloud::describe_instances_response {
      throw std::logic_error("polled after the instance was stopped");
    });

    stop_target(s.on(local.ec2), "i-0target");

    // The stop request goes out before the wait is announced, and the announcement and the status
    // line come before the first look, so they appear even for an instance that is already
    // stopped.
    std::vector<std::string> expected = {
        "INFO Going to stop the target instance to attached the restored volumes",
        "call StopInstances",
        "INFO Waiting for instance i-0target to be in <stopped> state, checking every 2 "
        "seconds...",
        "status step 4 of 7: waiting for i-0target to stop"};
    // No wait comes before the first look or after the last. Three states give look, wait 2s,
    // look, wait 2s, look; a single state gives one look and no wait.
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      if (i > 0) expected.push_back("wait 2s");
      expected.push_back("call DescribeInstances");
    }
    expected.push_back("INFO Instance i-0target is stopped after " + std::to_string(c.seconds) +
                       " seconds");
    // Comparing the whole list also shows that a short wait logs no WARNING and nothing else in
    // between.
    EXPECT_EQ(local.events(), expected);
    for (const auto& r : local.ec2.describe_instances_op.requests)
      EXPECT_THAT(r.InstanceIds, ElementsAre("i-0target"));
  }
}

TEST_F(poll_fixture, a_wait_past_five_minutes_warns_once_and_keeps_waiting) {
  // Stopped at the check at 320 s; the one warning follows the failed check
  // at 300 s, and none before it.
  t.ec2.describe_instances_op.always(
      [this](const auto&) { return instance_in(seconds_now() >= 320 ? "stopped" : "stopping"); });

  stop_target(s.on(t.ec2), "i-0target");

  const auto events = t.events();
  std::vector<std::string> warnings;
  std::size_t checks_before_warning = 0;
  // The warning is stored before the count is tried, so counting stops at the warning itself: the
  // looks that come after it are left out of checks_before_warning.
  for (const auto& e : events) {
    if (e.starts_with("WARNING")) warnings.push_back(e);
    if (warnings.empty() && e == "call DescribeInstances") ++checks_before_warning;
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "WARNING Instance i-0target is still <stopping> after 5 minutes, not <stopped>. Still "
            "waiting (Ctrl-C to stop)...");
  // Looks at 0, 2, ..., 300 s are 300 / 2 + 1 = 151. One fewer would mean that the warning came
  // before the five minutes were checked.
  EXPECT_EQ(checks_before_warning, 151u) << "checks at 0, 2, ..., 300 s";
  // Looks up to 320 s are 320 / 2 + 1 = 161, so ten more follow the warning at the same pace of
  // two seconds.
  EXPECT_EQ(t.ec2.describe_instances_op.calls(), 161u);
  EXPECT_EQ(events.back(), "INFO Instance i-0target is stopped after 320 seconds");
}

// The third answer lists the two volumes in reverse order, so the wait has to match them by ID and
// not by position. The log lines keep the order of the target's list.
TEST_F(poll_fixture, detached_volumes_are_polled_until_each_is_available) {
  t.ec2.describe_volumes_op
      .then_return(volumes({volume("vol-0launch1", "in-use", "detaching", "i-0clone"),
                            volume("vol-0launch2", "in-use", "detaching", "i-0clone")}))
      // One available is not all of them.
      .then_return(volumes({volume("vol-0launch1", "available"),
                            volume("vol-0launch2", "in-use", "detaching", "i-0clone")}))
      .then_return(
          volumes({volume("vol-0launch2", "available"), volume("vol-0launch1", "available")}));

  // A mapping without a volume ID has nothing to wait for.
  detach_volumes(s.on(t.ec2), {"i-0clone", "us-east-1a", {"vol-0launch1", "", "vol-0launch2"}});

  // The prefix matches any line that begins a wait, so a single element shows that both volumes
  // share one wait and that the blank ID leaves no gap in the text.
  EXPECT_THAT(t.events_starting("INFO Wait"),
              ElementsAre("INFO Waiting for volumes vol-0launch1, vol-0launch2 to be in "
                          "<available> state, checking every 2 seconds..."));
  EXPECT_EQ(t.events_starting("INFO Volumes").back(),
            "INFO Volumes vol-0launch1, vol-0launch2 are available after 4 seconds");
  EXPECT_EQ(t.events_starting("wait"), (std::vector<std::string>{"wait 2s", "wait 2s"}));
  // Nor anything to detach: EC2 would refuse a DetachVolume of no volume.
  ASSERT_EQ(t.ec2.detach_volume_op.calls(), 2u);
  // Detaches follow the order of the target's list with the blank entry skipped, so the third
  // entry becomes the second request.
  EXPECT_EQ(t.ec2.detach_volume_op.requests[0].VolumeId, "vol-0launch1");
  EXPECT_EQ(t.ec2.detach_volume_op.requests[1].VolumeId, "vol-0launch2");
  ASSERT_EQ(t.ec2.describe_volumes_op.calls(), 3u);
  // Each look asks for both IDs, also the one after vol-0launch1 was seen as available, so the
  // final look judges all volumes from a single answer.
  for (const auto& r : t.ec2.describe_volumes_op.requests)
    EXPECT_THAT(r.VolumeIds, ElementsAre("vol-0launch1", "vol-0launch2"));
  // Polling takes the place of a fixed pause: no line that announces sixty seconds may stand
  // beside it.
  EXPECT_TRUE(t.events_starting("INFO Waiting 60").empty());
}

TEST_F(poll_fixture, a_volume_listed_without_a_state_is_waited_for_not_taken_as_gone) {
  // Has an ID but neither State nor Attachments. It is in the answer, so it counts as known and
  // not yet settled, unlike a volume left out of the answer, which ends the wait with an error.
  cloud::volume stateless;
  stateless.VolumeId = "vol-0launch1";
  t.ec2.describe_volumes_op.then_return(volumes({stateless}))
      .then_return(volumes({volume("vol-0launch1", "available")}));

  detach_volumes(s.on(t.ec2), {"i-0clone", "us-east-1a", {"vol-0launch1"}});

  EXPECT_EQ(t.ec2.describe_volumes_op.calls(), 2u);
  EXPECT_EQ(t.events_starting("INFO Volumes").back(),
            "INFO Volumes vol-0launch1 are available after 2 seconds");
}

TEST_F(poll_fixture, in_place_waits_for_every_current_volume_and_names_a_stuck_detach) {
  s.args.mode = restore_mode::in_place;
  // vol-0oldroot is free from the start and vol-0olddata from 310 s on. The five-minute warning
  // thus falls between them and can name just the one that is still held.
  t.ec2.describe_volumes_op.always([this](const auto&) {
    return volumes({volume("vol-0oldroot", "available"),
                    seconds_now() >= 310 ? volume("vol-0olddata", "available")
                                         : volume("vol-0olddata", "in-use", "detaching")});
  });

  detach_volumes(s.on(t.ec2), {"i-0source", "us-east-1a", {"vol-0oldroot", "vol-0olddata"}});

  // Exactly one warning, though five more looks follow the one at 300 s. The hint about the
  // operating system belongs to a volume in <detaching>; the attach wait words its warning without
  // it.
  EXPECT_THAT(t.events_starting("WARNING"),
              ElementsAre("WARNING Volume vol-0olddata is still <detaching> after 5 minutes; a "
                          "volume stuck in <detaching> usually means the instance's operating "
                          "system still holds it. Still waiting (Ctrl-C to stop)..."));
  for (const auto& r : t.ec2.describe_volumes_op.requests)
    EXPECT_THAT(r.VolumeIds, ElementsAre("vol-0oldroot", "vol-0olddata"));
  EXPECT_EQ(t.events().back(),
            "INFO Volumes vol-0oldroot, vol-0olddata are available after 310 seconds");
}

TEST_F(poll_fixture, new_volumes_are_polled_until_attached_to_the_target) {
  // Makes attach_volumes send a ModifyInstanceAttribute between the last attach and the wait, so
  // that its place in the sequence can be checked.
  s.args.delete_on_termination = true;
  t.ec2.describe_volumes_op
      .then_return(volumes({volume("vol-0newroot", "in-use", "attaching"),
                            volume("vol-0newdata", "in-use", "attaching")}))
      // Attached, but to another instance: not what is awaited.
      .then_return(volumes({volume("vol-0newroot", "in-use", "attached"),
                            volume("vol-0newdata", "in-use", "attached", "i-0other")}))
      .then_return(volumes({volume("vol-0newroot", "in-use", "attached"),
                            volume("vol-0newdata", "in-use", "attached")}));

  attach_volumes(s.on(t.ec2), on_target,
                 {{made("/dev/xvda", "vol-0newroot"), made("/dev/sdf", "vol-0newdata")}});

  // Volumes are attached and logged one after the other in the order created, then one attribute
  // change covers them both, and the polling starts last. The second look finds vol-0newdata on
  // i-0other and so costs another 2 s, which makes 4 s in all.
  EXPECT_THAT(
      t.events(),
      ElementsAre(
          "INFO Going to attach the restored volumes to target instance",
          "status Attaching volume vol-0newroot", "call AttachVolume",
          "INFO Volume vol-0newroot attached to instance i-0target as device /dev/xvda",
          "status Attaching volume vol-0newdata", "call AttachVolume",
          "INFO Volume vol-0newdata attached to instance i-0target as device /dev/sdf",
          "INFO Going to set DeleteOnTermination for all instance volumes",
          "call ModifyInstanceAttribute",
          "INFO Waiting for volumes vol-0newroot, vol-0newdata to be in <attached> state on "
          "instance i-0target, checking every 2 seconds...",
          "status step 6 of 7: waiting for the new volumes to be attached to i-0target",
          "call DescribeVolumes", "wait 2s", "call DescribeVolumes", "wait 2s",
          "call DescribeVolumes",
          "INFO Volumes vol-0newroot, vol-0newdata are attached after 4 seconds"));
  for (const auto& r : t.ec2.describe_volumes_op.requests)
    EXPECT_THAT(r.VolumeIds, ElementsAre("vol-0newroot", "vol-0newdata"));
}

// The downtime is at most the stop, the slowest detach, the slowest attach
// and a poll each: every detach is sent before the first look at the
// detached volumes, every attach before the first look at the attached ones.
TEST_F(poll_fixture, the_whole_swap_sends_every_detach_and_every_attach_before_waiting) {
  // The first look already finds the instance stopped, so the stop adds no wait to the two that
  // are counted at the end.
  t.ec2.describe_instances_op.then_return(instance_in("stopped"));
  // Both volume waits draw on this one queue: the first two answers serve the detach wait and the
  // last two the attach wait. A look too many in the first would take an answer meant for the
  // second.
  t.ec2.describe_volumes_op
      .then_return(volumes(
          {volume("vol-0old1", "in-use", "detaching"), volume("vol-0old2", "in-use", "detaching")}))
      .then_return(volumes({volume("vol-0old1", "available"), volume("vol-0old2", "available")}))
      .then_return(volumes(
          {volume("vol-0new1", "in-use", "attaching"), volume("vol-0new2", "in-use", "attached")}))
      .then_return(volumes(
          {volume("vol-0new1", "in-use", "attached"), volume("vol-0new2", "in-use", "attached")}));

  swap_volumes(s.on(t.ec2), {"i-0target", "us-east-1a", {"vol-0old1", "vol-0old2"}},
               {{made("/dev/xvda", "vol-0new1"), made("/dev/sdf", "vol-0new2")}});

  // StartInstances comes after the look that finds both new volumes attached, so the instance does
  // not boot while one is still attaching.
  EXPECT_EQ(t.ec2.operation_names(),
            (std::vector<std::string>{"StopInstances", "DescribeInstances", "DetachVolume",
                                      "DetachVolume", "DescribeVolumes", "DescribeVolumes",
                                      "AttachVolume", "AttachVolume", "DescribeVolumes",
                                      "DescribeVolumes", "StartInstances"}));
  // One poll interval for each wait that had to wait, none before the first look.
  EXPECT_EQ(t.events_starting("wait"), (std::vector<std::string>{"wait 2s", "wait 2s"}));
}

TEST_F(poll_fixture, an_attach_that_never_settles_warns_with_its_state) {
  // 302 s is the first look after the one at 300 s, so the wait has to pass the warning and then
  // needs just one more interval to settle.
  t.ec2.describe_volumes_op.always([this](const auto&) {
    return volumes({seconds_now() >= 302 ? volume("vol-0newdata", "in-use", "attached")
                                         : volume("vol-0newdata", "in-use", "attaching")});
  });

  attach_volumes(s.on(t.ec2), on_target, {{made("/dev/sdf", "vol-0newdata")}});

  EXPECT_THAT(t.events_starting("WARNING"),
              ElementsAre("WARNING Volume vol-0newdata is still <attaching> and not attached to "
                          "instance i-0target after 5 minutes. Still waiting (Ctrl-C to stop)..."));
  // delete_on_termination was not set here, and without it the attach phase leaves the instance's
  // attributes alone.
  EXPECT_EQ(t.ec2.modify_instance_attribute_op.calls(), 0u);
}

// A volume in error, or one EC2 no longer knows, never becomes what is
// awaited: the wait ends at that look, naming it, where it used to poll on.
TEST(poll_waits, a_volume_in_error_or_gone_ends_the_wait_at_once) {
  // Detach and attach share the table because a lost volume has to end both waits with the same
  // words. With no volumes in the answer, the first ID asked for is named. In the last row
  // vol-0one is merely attaching, yet the error of vol-0two must still be found in that look.
  struct {
    const char* name;
    bool detach;  // else the attach wait
    cloud::describe_volumes_response answer;
    const char* message;
  } cases[] = {
      {"detach: left out of the answer", true, volumes({volume("vol-0one", "available")}),
       "Volume vol-0two is no longer known to EC2"},
      {"detach: no volumes at all", true, cloud::describe_volumes_response{},
       "Volume vol-0one is no longer known to EC2"},
      {"detach: in error", true,
       volumes({volume("vol-0one", "available"), volume("vol-0two", "error")}),
       "Volume vol-0two is in state error"},
      {"attach: left out of the answer", false, volumes({volume("vol-0one", "in-use", "attached")}),
       "Volume vol-0two is no longer known to EC2"},
      {"attach: in error", false,
       volumes({volume("vol-0one", "in-use", "attaching"), volume("vol-0two", "error")}),
       "Volume vol-0two is in state error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phase_timeline t;
    fake_time clock;
    step_context s;
    s.args.poll_waits = true;
    // A second look throws std::logic_error, which the handler for std::runtime_error below does
    // not catch, so polling on fails the case and cannot be mistaken for the expected error.
    t.ec2.describe_volumes_op.then_return(c.answer).always(
        [](const auto&) -> cloud::describe_volumes_response {
          throw std::logic_error("polled on after the volume was lost");
        });
    try {
      if (c.detach)
        detach_volumes(s.on(t.ec2), {"i-0target", "us-east-1a", {"vol-0one", "vol-0two"}});
      else
        attach_volumes(s.on(t.ec2), on_target,
                       {{made("/dev/sdf", "vol-0one"), made("/dev/sdg", "vol-0two")}});
      // Reached when the phase returns normally, that is, when it took a lost volume for a settled
      // one.
      ADD_FAILURE() << "the wait ended as if settled";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(t.ec2.describe_volumes_op.calls(), 1u);
    EXPECT_TRUE(t.events_starting("wait").empty());
    // The line that reports settled volumes must be missing, or the log would claim success just
    // before the error.
    EXPECT_TRUE(t.events_starting("INFO Volumes").empty());
  }
}

TEST_F(poll_fixture, nothing_to_wait_for_asks_nothing) {
  // DescribeVolumes without IDs would list every volume of the account.
  detach_volumes(s.on(t.ec2), {"i-0clone", "us-east-1a", {""}});
  attach_volumes(s.on(t.ec2), on_target, created{});
  // Both phases ran on the same timeline, so this one count covers the detach with a blank ID and
  // the attach with no volumes.
  EXPECT_EQ(t.ec2.describe_volumes_op.calls(), 0u);
  EXPECT_TRUE(t.events_starting("wait").empty());
}

}  // namespace
}  // namespace restore
