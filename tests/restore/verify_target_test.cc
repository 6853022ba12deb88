// verify_target (--verify): the looks at DescribeInstanceStatus until the
// started target runs with every check ok, the status line each look
// rewrites, the one line that tells it passed, and the one ERROR line of a
// check impaired, of an instance that stops or ends, and of a wait that runs
// out of time. Time is a fake clock that only the pauses move.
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
#include "restore/phases.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::recording_operator;

// Drives verify_target against a fake EC2 whose DescribeInstanceStatus answers are queued in each
// test, then reads the result from two places: the events kept by the recording operator and the
// returned verification record. Answers come from status_of, and they and the arguments must be
// set before the fixture's run is called. The expected seconds are sums of the pauses, so a change
// of the poll interval moves the texts, the waited seconds and the call counts together.
constexpr const char* target_id = "i-0target";


// One DescribeInstanceStatus answer about the target: its state and its
// checks as "status" or "status:detail" (reachability's), "-" for a check
// EC2 does not report.
cloud::describe_instance_status_response status_of(const std::string& state,
                                                   const std::string& instance = "not-applicable",
                                                   const std::string& system = "not-applicable",
                                                   const std::string& ebs = "-") {
  // Turns one text into a check. "impaired:failed" becomes status "impaired" with a single
  // reachability detail "failed"; "ok" becomes a status with no details at all; "-" becomes an
  // absent check.
  const auto summary = [](const std::string& text) -> std::optional<cloud::status_summary> {
    if (text == "-") return std::nullopt;
    cloud::status_summary s;
    const auto colon = text.find(':');
    // Without a colon find gives npos, and substr(0, npos) keeps the whole text, so a plain status
    // needs no branch of its own.
    s.Status = text.substr(0, colon);
    if (colon != std::string::npos)
      s.Details = std::vector<cloud::status_detail>{{"reachability", text.substr(colon + 1)}};
    return s;
  };
  cloud::instance_status st;
  st.InstanceId = target_id;
  // The first member stays unset, so the expected texts can rest on the state's name alone.
  st.InstanceState = cloud::instance_state{std::nullopt, state};
  st.InstanceStatus = summary(instance);
  st.SystemStatus = summary(system);
  st.AttachedEbsStatus = summary(ebs);
  // The answer lists exactly one instance. A test that wants the target unlisted returns {}
  // instead of calling this.
  return {std::vector<cloud::instance_status>{st}};
}

// GoogleTest builds a new fixture for each test, so the answer queue, the arguments and the
// recorded events start afresh and no test sees another's calls.
struct verify_fixture : ::testing::Test {
  // Takes the operator as a parameter so that a test can pass one built differently, while the
  // fake and the arguments stay the fixture's. The target carries the same id that status_of
  // reports.
  verification run(recording_operator& with) {
    target to{target_id, "us-east-1a", {}};
    return verify_target({ec2, with, args}, to);
  }
  verification run() { return run(io); }

  testing::fake_ec2 ec2;
  cli_args args;
  recording_operator io;
};

TEST_F(verify_fixture, waits_through_pending_and_initializing_until_every_check_is_ok) {
  // The first answer leaves the checks at their defaults, and the status line then names only the
  // state. The third has instance and system ok but attached EBS still initializing, which must
  // cost one more pause.
  ec2.describe_instance_status_op.then_return(status_of("pending"))
      .then_return(status_of("running", "initializing", "ok", "initializing"))
      .then_return(status_of("running", "ok", "ok", "initializing"))
      .then_return(status_of("running", "ok:passed", "ok:passed", "ok:passed"));
  const verification v = run();
  // The whole list is compared, so order counts too: the announcement comes before the status line
  // opens, and the status line ends before the passing line is logged. The "passed" details do not
  // show up in the texts of checks that are ok.
  EXPECT_EQ(io.events,
            (std::vector<std::string>{
                "INFO Waiting for instance i-0target to run and pass its status checks, "
                "checking every 15 seconds...",
                "status Verifying i-0target",
                "status now Verifying i-0target: instance state pending (0 s)",
                "pause 15",
                "status now Verifying i-0target: instance initializing, system ok, attached EBS "
                "initializing (15 s)",
                "pause 15",
                "status now Verifying i-0target: instance ok, system ok, attached EBS "
                "initializing (30 s)",
                "pause 15",
                "status now Verifying i-0target: instance ok, system ok, attached EBS ok (45 s)",
                "status end",
                "INFO Instance i-0target is running and passes its status checks (instance ok, "
                "system ok, attached EBS ok)",
            }));
  EXPECT_EQ(v.result, verification::outcome::passed);
  EXPECT_EQ(v.instance_id, target_id);
  // Four looks have three pauses between them, 3 x 15 = 45; nothing is waited after the look that
  // passes.
  EXPECT_EQ(v.waited_seconds, 45);
  EXPECT_EQ(v.instance_check, "ok");
  EXPECT_EQ(v.system_check, "ok");
  EXPECT_EQ(v.attached_ebs_check, "ok");
  ASSERT_EQ(ec2.describe_instance_status_op.calls(), 4u);
  for (const auto& request : ec2.describe_instance_status_op.requests) {
    EXPECT_THAT(request.InstanceIds, ElementsAre(target_id));
    EXPECT_TRUE(request.IncludeAllInstances) << "a stopped target must still be listed";
  }
  // Verification makes no other kind of call. Each would also hold for an empty list, but the
  // count of four above rules that out.
  EXPECT_THAT(ec2.operation_names(), ::testing::Each(std::string("DescribeInstanceStatus")));
}

TEST_F(verify_fixture, without_an_attached_ebs_check_two_checks_decide_and_the_line_names_two) {
  args.poll_waits = true;
  // The fourth argument is left out, so its default "-" leaves the attached EBS status unset in
  // both answers.
  ec2.describe_instance_status_op.then_return(status_of("running", "initializing", "ok"))
      .then_return(status_of("running", "ok", "ok"));
  const verification v = run();
  EXPECT_THAT(io.starting("pause"), ElementsAre("pause 2")) << "--poll-waits looks every 2 s";
  EXPECT_THAT(io.starting("INFO Instance"),
              ElementsAre("INFO Instance i-0target is running and passes its status checks "
                          "(instance ok, system ok)"));
  EXPECT_EQ(v.result, verification::outcome::passed);
  // A check that was not reported stays empty in the record, apart from any status text, just as
  // the passing line leaves it out.
  EXPECT_EQ(v.attached_ebs_check, std::nullopt);
}

TEST_F(verify_fixture, a_target_not_listed_yet_or_with_insufficient_data_is_waited_for) {
  args.poll_waits = true;
  // The empty response has no entry for the target, and that means keep waiting, not failure. With
  // two-second pauses the three looks fall at 0, 2 and 4 s.
  ec2.describe_instance_status_op.then_return({})
      .then_return(status_of("running", "insufficient-data", "ok", "ok"))
      .then_return(status_of("running", "ok", "ok", "ok"));
  EXPECT_TRUE(run().passed());
  EXPECT_THAT(io.starting("status now"),
              ElementsAre("status now Verifying i-0target: not listed by EC2 yet (0 s)",
                          "status now Verifying i-0target: instance insufficient-data, system ok, "
                          "attached EBS ok (2 s)",
                          "status now Verifying i-0target: instance ok, system ok, attached EBS "
                          "ok (4 s)"));
}

// Each way a target shows it will not pass: one ERROR line that names the
// check and its details, no line that it passed, and the record of it.
TEST_F(verify_fixture, a_check_impaired_or_an_instance_that_will_not_run_ends_in_one_error) {
  // Each row holds the second answer, the ERROR text without its prefix, and the instance check
  // expected in the record. The second row has two impaired checks, which must be joined in one
  // line, while its instance check stays "ok". In the state rows only the state is named, though
  // the checks read "not-applicable".
  struct {
    cloud::describe_instance_status_response reply;
    std::string error;
    std::optional<std::string> instance_check;
  } rows[] = {
      {status_of("running", "impaired:failed", "ok:passed", "ok:passed"),
       "Instance i-0target did not pass verification: instance status impaired (reachability "
       "failed)",
       "impaired"},
      {status_of("running", "ok", "impaired:failed", "impaired:failed"),
       "Instance i-0target did not pass verification: system status impaired (reachability "
       "failed), attached EBS status impaired (reachability failed)",
       "ok"},
      {status_of("stopped"), "Instance i-0target did not pass verification: instance state stopped",
       "not-applicable"},
      {status_of("stopping"),
       "Instance i-0target did not pass verification: instance state stopping", "not-applicable"},
      {status_of("shutting-down"),
       "Instance i-0target did not pass verification: instance state shutting-down",
       "not-applicable"},
      {status_of("terminated"),
       "Instance i-0target did not pass verification: instance state terminated", "not-applicable"},
  };
  // Every row gets its own fake and operator; with shared ones the call count and the events would
  // pile up from row to row.
  for (const auto& r : rows) {
    testing::fake_ec2 fresh;
    recording_operator with;
    // An undecided first answer puts the failure at the second look, after one 15-second pause.
    // That shows a failure ends a wait already under way, and it gives the waited seconds a value
    // other than zero.
    fresh.describe_instance_status_op
        .then_return(status_of("running", "initializing", "initializing"))
        .then_return(r.reply);
    target to{target_id, "us-east-1a", {}};
    const verification v = verify_target({fresh, with, args}, to);
    EXPECT_THAT(with.starting("ERROR"), ElementsAre("ERROR " + r.error));
    EXPECT_THAT(with.starting("INFO Instance"), ::testing::IsEmpty()) << r.error;
    EXPECT_EQ(with.events.back(), "ERROR " + r.error) << "the status line is gone first";
    EXPECT_EQ(v.result, verification::outcome::failed) << r.error;
    EXPECT_EQ(v.reason, r.error);
    EXPECT_EQ(v.waited_seconds, 15);
    EXPECT_EQ(v.instance_check, r.instance_check) << r.error;
    EXPECT_EQ(fresh.describe_instance_status_op.calls(), 2u) << "no look after the failure";
  }
}

TEST_F(verify_fixture, gives_up_after_the_verify_timeout_naming_what_it_still_waits_for) {
  args.poll_waits = true;
  // Seven lies between the looks at 6 and 8 s, so the test shows that the limit is judged at a
  // look and that the last pause is not cut short: the text says 7 seconds, the record 8.
  args.verify_timeout_seconds = 7;
  // The answer never changes, so only the timeout can end this wait.
  ec2.describe_instance_status_op.always(
      [](const auto&) { return status_of("running", "initializing", "ok"); });
  const verification v = run();
  EXPECT_THAT(io.starting("ERROR"),
              ElementsAre("ERROR Instance i-0target did not pass verification within 7 seconds: "
                          "instance initializing, system ok"));
  // Looks at 0, 2, 4, 6 and 8 s: the first past the limit gives up.
  EXPECT_EQ(ec2.describe_instance_status_op.calls(), 5u);
  EXPECT_EQ(v.result, verification::outcome::timed_out);
  EXPECT_EQ(v.waited_seconds, 8);
  EXPECT_EQ(v.instance_check, "initializing");
  EXPECT_EQ(v.reason,
            "Instance i-0target did not pass verification within 7 seconds: instance "
            "initializing, system ok");
}

TEST_F(verify_fixture, a_long_wait_says_once_that_it_is_still_waiting) {
  ec2.describe_instance_status_op.always(
      [](const auto&) { return status_of("running", "initializing", "initializing"); });
  // At 15 seconds a pause, 300 s is reached after 20 pauses and the 400 s limit is passed after
  // 27, at 405 s. The looks in between would show a second warning if it were repeated, and
  // ElementsAre accepts just one.
  args.verify_timeout_seconds = 400;
  EXPECT_EQ(run().result, verification::outcome::timed_out);
  EXPECT_THAT(io.starting("WARNING"),
              ElementsAre("WARNING Instance i-0target has not passed its status checks after 5 "
                          "minutes: instance initializing, system initializing. Still waiting "
                          "(Ctrl-C to stop)..."));
}

TEST_F(verify_fixture, a_failure_of_the_call_itself_is_not_a_verdict) {
  ec2.describe_instance_status_op.then_fail(testing::fake_ec2::error(
      "UnauthorizedOperation", "You are not authorized", "DescribeInstanceStatus"));
  // The exception leaves verify_target, so no verification is returned that could be taken for
  // failed or timed out.
  EXPECT_THROW(run(), cloud::service_error);
}

TEST_F(verify_fixture, a_rehearsal_looks_once) {
  // This operator is built with true and used in place of the fixture's io, so the events to check
  // are in it.
  recording_operator rehearsing(true);
  ec2.describe_instance_status_op.always(
      [](const auto&) { return status_of("running", "ok", "ok", "ok"); });
  EXPECT_TRUE(run(rehearsing).passed());
  EXPECT_EQ(ec2.describe_instance_status_op.calls(), 1u);
  EXPECT_THAT(rehearsing.starting("pause"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace restore
