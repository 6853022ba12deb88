// Discovery of the source instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "fake_ec2.h"
#include "launch_options.h"
#include "restore/phases.h"
#include "step_context.h"
#include "ui_script.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using testing::fake_ec2;
using testing::log_line;
using testing::step_context;
using testing::ui_script;
// Log expectations in these tests compare the level together with the text, so each expected line
// starts with one of these two names.
constexpr auto debug = spdlog::level::debug;
constexpr auto warn = spdlog::level::warn;

// Fills the aggregates by position: the device name outside, then volume ID, flag and attachment
// status in the EBS part. Passing std::nullopt as the flag stands for a description in which EC2
// leaves it out, which must stay distinct from false.
cloud::instance_block_device_mapping mapping(std::string device, std::string volume,
                                             std::optional<bool> delete_on_termination) {
  return {device, cloud::ebs_instance_block_device{volume, delete_on_termination, "attached"}};
}

// Wraps one instance in one reservation, the shape a lookup by a single ID gets back. The instance
// is taken by value, so a caller can go on using its own copy.
cloud::describe_instances_response found(cloud::instance source) {
  return {
      std::vector<cloud::reservation>{{"r-1", std::vector<cloud::instance>{std::move(source)}}}};
}

// RootDeviceName equals the device of the first mapping only, which makes vol-root the root volume
// and vol-data an ordinary one. The second mapping carries no delete flag, and State stays unset;
// tests that depend on the state set it themselves.
cloud::instance two_volume_instance() {
  cloud::instance i;
  i.InstanceId = "i-0abc";
  i.Placement = cloud::placement{"eu-west-1b"};
  i.RootDeviceName = "/dev/xvda";
  i.BlockDeviceMappings = std::vector<cloud::instance_block_device_mapping>{
      mapping("/dev/xvda", "vol-root", true), mapping("/dev/sdf", "vol-data", std::nullopt)};
  return i;
}

// The arguments with which discovery can do without a source: all six launch options are present.
// The region is set too, because the not-found warning quotes it. Tests that need a gap take this
// copy and remove one option.
cli_args all_launch_options() {
  cli_args args;
  args.instance_id = "i-0abc";
  args.region = "eu-west-1";
  ::testing::give_launch_options(args, {"key", "arn:aws:iam::111122223333:instance-profile/app",
                                        "ami-1", "t3.micro", "subnet-1", "sg-1"});
  return args;
}

// Only the ID is given and no launch option, so a test using these arguments relies on the source
// being found.
cli_args for_source() {
  cli_args args;
  args.instance_id = "i-0abc";
  return args;
}

// Shared ground of the discovery tests: a test scripts the answers of ec2, calls discover, then
// reads the result, the log kept by ui and the requests kept by ec2. GoogleTest builds a new
// fixture for each test and each parameter, so queues, log and journal start empty every time.
class discovery : public ::testing::Test {
 protected:
  fake_ec2 ec2;
  ui_script ui;
  step_context s;  // after the script, whose seams its operator uses

  // The arguments go into the step context before on() ties it to ec2, so the answers have to be
  // scripted before this call. Whatever discover_source throws passes straight through to the
  // test.
  discovered discover(const cli_args& args) {
    s.args = args;
    return discover_source(s.on(ec2));
  }
};

// Logged before the lookup is answered: it is there even when DescribeInstances throws, as the
// lookup_error tests show. That is why it heads each complete log expected below.
const log_line gathering{debug, "Going to gather original instance data"};

// Follows one readable answer through to the result: the ID sent, the zone, one volume entry per
// mapping in the order of the mappings, and the log. An absent delete flag has to arrive as
// std::nullopt and print as None, not as False.
TEST_F(discovery, found_instance_starts_the_plan_with_its_zone_and_volumes) {
  ec2.describe_instances_op.then_return(found(two_volume_instance()));

  const auto result = discover(for_source());

  // ASSERT rather than EXPECT, since the next line indexes the first request and must not run when
  // there is none.
  ASSERT_EQ(ec2.describe_instances_op.calls(), 1u);
  EXPECT_THAT(ec2.describe_instances_op.requests[0].InstanceIds, ElementsAre("i-0abc"));
  EXPECT_EQ(result.instance_id, "i-0abc");
  ASSERT_TRUE(result.source.has_value());
  EXPECT_EQ(result.source->description.InstanceId, "i-0abc");
  EXPECT_EQ(result.source->zone(), "eu-west-1b");
  const auto& volumes = result.source->volumes;
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].volume_id, "vol-root");
  EXPECT_EQ(volumes[0].device_name, "/dev/xvda");
  EXPECT_EQ(volumes[0].delete_on_termination, true);
  EXPECT_EQ(volumes[0].is_root, true);
  EXPECT_EQ(volumes[1].volume_id, "vol-data");
  EXPECT_EQ(volumes[1].device_name, "/dev/sdf");
  EXPECT_EQ(volumes[1].delete_on_termination, std::nullopt);
  EXPECT_EQ(volumes[1].is_root, false);

  // ElementsAre compares the whole log in order, so an additional line fails the test just as a
  // missing one does. The volume lines follow the order of the mappings.
  EXPECT_THAT(ui.log(), ElementsAre(gathering, log_line{debug, "Availability Zone : eu-west-1b"},
                                    log_line{debug, "Current instance volumes are:"},
                                    log_line{debug,
                                             "Current volume: {'current_volume_id': 'vol-root', "
                                             "'device_name': '/dev/xvda', 'DeleteOnTermination': "
                                             "True, 'IsRootVolume': True}"},
                                    log_line{debug,
                                             "Current volume: {'current_volume_id': 'vol-data', "
                                             "'device_name': '/dev/sdf', 'DeleteOnTermination': "
                                             "None, 'IsRootVolume': False}"}));
}

// An empty list of mappings is a valid description of an instance without volumes. An absent list
// is not: the no_mappings row of broken_description expects that to throw.
TEST_F(discovery, empty_mappings_still_give_a_found_source) {
  auto source = two_volume_instance();
  // clear() empties the vector but leaves the optional engaged, which is the difference this test
  // depends on.
  source.BlockDeviceMappings->clear();
  ec2.describe_instances_op.then_return(found(source));

  const auto result = discover(for_source());

  ASSERT_TRUE(result.source.has_value());
  EXPECT_EQ(result.source->zone(), "eu-west-1b");
  EXPECT_TRUE(result.source->volumes.empty());
}

// Every way the source can be gone, with all six launch options given.
struct gone_case {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and made
  // of letters, digits and underscores.
  const char* name;
  // Scripts the fixture's fake with this case's answer; it has to run before discover.
  std::function<void(fake_ec2&)> answer;
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class source_gone : public discovery, public ::testing::WithParamInterface<gone_case> {};

// With everything needed for a launch at hand, a missing source is no problem: the ID from the
// command line is kept, source stays empty and nothing is logged at warning level or above.
TEST_P(source_gone, with_all_launch_options_gives_the_id_without_a_source) {
  GetParam().answer(ec2);
  const auto result = discover(all_launch_options());
  EXPECT_EQ(result.instance_id, "i-0abc");
  EXPECT_FALSE(result.source.has_value());
  EXPECT_TRUE(ui.log_at_least(warn).empty());
}

// A single missing option is enough to stop, and the last warning names all six options, not just
// the one that was dropped.
TEST_P(source_gone, with_one_launch_option_missing_warns_and_stops_with_status_1) {
  GetParam().answer(ec2);
  cli_args args = all_launch_options();
  args.iam_role_arn.reset();
  try {
    discover(args);
    // Reached only when discover returns normally. FAIL records a failure and returns from the
    // test without throwing, so the catch below does not see it.
    FAIL() << "expected an orderly stop";
  } catch (const orderly_stop& stop) {
    EXPECT_EQ(stop.status, 1);
  }
  EXPECT_THAT(ui.log(),
              ElementsAre(gathering,
                          log_line{warn,
                                   "Instance i-0abc was not found in eu-west-1 with these "
                                   "credentials: check the ID, the region and the profile."},
                          log_line{warn,
                                   "Instance with id i-0abc not found, the following "
                                   "arguments are required to create a new instance:"},
                          log_line{warn,
                                   "    ssh-key-name, iam-role-arn, ami-id, instance-type, "
                                   "subnet-id, security-group-id"}));
  // The lookup is the only call made; the stop comes before discovery asks the service for
  // anything else.
  EXPECT_THAT(ec2.operation_names(), ElementsAre("DescribeInstances"));
}

// Three forms of the same fact: a response whose Reservations is unset, one whose list is there
// but empty, and an error from the service. Both tests of the suite run on each form, which gives
// six tests.
INSTANTIATE_TEST_SUITE_P(
    shapes, source_gone,
    ::testing::Values(
        gone_case{"no_reservations", [](fake_ec2& f) { f.describe_instances_op.then_return({}); }},
        gone_case{"empty_reservations",
                  [](fake_ec2& f) {
                    // The inner braces create an empty vector, so Reservations is engaged here,
                    // while the row above leaves it unset.
                    f.describe_instances_op.then_return({std::vector<cloud::reservation>{}});
                  }},
        gone_case{"not_found_error",
                  [](fake_ec2& f) {
                    // The code InvalidInstanceID.NotFound is what counts as a missing source; the
                    // codes listed for lookup_error must reach the caller as errors instead.
                    f.describe_instances_op.then_fail(fake_ec2::error(
                        "InvalidInstanceID.NotFound", "The instance ID 'i-0abc' does not exist",
                        "DescribeInstances"));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of the six options, absent or empty, is enough to stop.
struct missing_option_case {
  const char* name;
  // Takes away one option, or all of them, from a complete set. The lambdas capture nothing, so a
  // plain function pointer is enough.
  void (*drop)(cli_args&);
};

class missing_launch_option : public discovery,
                              public ::testing::WithParamInterface<missing_option_case> {};

// The source is gone in every case here, so the dropped option alone decides the outcome.
TEST_P(missing_launch_option, stops_with_status_1_before_any_snapshot_is_listed) {
  ec2.describe_instances_op.then_return({});
  cli_args args = all_launch_options();
  GetParam().drop(args);
  // EXPECT_THROW checks only the type of the exception, so the inner try looks at the status
  // first.
  EXPECT_THROW(
      {
        try {
          discover(args);
        } catch (const orderly_stop& stop) {
          EXPECT_EQ(stop.status, 1);
          // Passes the exception on to EXPECT_THROW, which would report a failure if the catch
          // swallowed it.
          throw;
        }
      },
      orderly_stop);
  // The three warnings are the not-found line, the line introducing the required arguments, and
  // the list of options.
  EXPECT_EQ(ui.log_at_least(warn).size(), 3u);
  // One journal entry means the lookup of the source was the only request, so no snapshot listing
  // was sent.
  EXPECT_EQ(ec2.journal.size(), 1u);
}

// Six rows reset one option each. The empty_ami_id row shows that a value which is present but
// empty counts as missing, and none_at_all drops the six together.
INSTANTIATE_TEST_SUITE_P(
    options, missing_launch_option,
    ::testing::Values(
        missing_option_case{"subnet_id", [](cli_args& a) { a.subnet_id.reset(); }},
        missing_option_case{"security_group_id", [](cli_args& a) { a.security_group_id.reset(); }},
        missing_option_case{"ssh_key_name", [](cli_args& a) { a.ssh_key_name.reset(); }},
        missing_option_case{"iam_role_arn", [](cli_args& a) { a.iam_role_arn.reset(); }},
        missing_option_case{"ami_id", [](cli_args& a) { a.ami_id.reset(); }},
        missing_option_case{"instance_type", [](cli_args& a) { a.instance_type.reset(); }},
        missing_option_case{"empty_ami_id", [](cli_args& a) { a.ami_id = ""; }},
        missing_option_case{"none_at_all",
                            [](cli_args& a) {
                              // Starting from fresh arguments removes everything except the
                              // instance ID, the region included.
                              cli_args bare;
                              bare.instance_id = a.instance_id;
                              a = bare;
                            }}),
    [](const auto& info) { return std::string(info.param.name); });

// Other service errors are not "not found": they go to the run loop.
class lookup_error : public discovery, public ::testing::WithParamInterface<const char*> {};

// All launch options are given on purpose: if discovery took the error for a missing source, it
// would return quietly and run into FAIL.
TEST_P(lookup_error, propagates_unchanged) {
  ec2.describe_instances_op.then_fail(fake_ec2::error(GetParam(), "nope", "DescribeInstances"));
  try {
    discover(all_launch_options());
    FAIL() << "expected the service error";
  } catch (const cloud::service_error& e) {
    EXPECT_EQ(e.code, GetParam());
  }
  // Only the opening line is logged; the not-found warnings must not appear for these errors.
  EXPECT_THAT(ui.log(), ElementsAre(gathering));
}

// InvalidInstanceID.Malformed shares its first part with the not-found code, so this row fails if
// only that prefix is compared.
INSTANTIATE_TEST_SUITE_P(codes, lookup_error,
                         ::testing::Values("InvalidInstanceID.Malformed", "UnauthorizedOperation",
                                           "RequestLimitExceeded"));

// A found instance the tool cannot read fails the attempt.
struct broken_case {
  const char* name;
  // Edits a response that was readable until then, in place.
  void (*damage)(cloud::describe_instances_response&);
};

class broken_description : public discovery, public ::testing::WithParamInterface<broken_case> {};

// Each case starts from a good response and damages one spot, so the exception can be put down to
// that spot. Unlike source_gone, the reservation is there, and the case must not pass for a
// missing source.
TEST_P(broken_description, fails_the_attempt) {
  auto response = found(two_volume_instance());
  GetParam().damage(response);
  ec2.describe_instances_op.then_return(response);
  EXPECT_THROW(discover(for_source()), std::runtime_error);
}

// The damage moves inward row by row: the instance list absent, then empty, then the mappings
// absent, then one mapping without its EBS part. The at() calls throw if the response lacks the
// expected shape, so no row can miss its target unnoticed.
INSTANTIATE_TEST_SUITE_P(
    shapes, broken_description,
    ::testing::Values(
        broken_case{
            "no_instances",
            [](cloud::describe_instances_response& r) { r.Reservations->at(0).Instances.reset(); }},
        broken_case{"empty_instances",
                    [](cloud::describe_instances_response& r) {
                      r.Reservations->at(0).Instances->clear();
                    }},
        broken_case{"no_mappings",
                    [](cloud::describe_instances_response& r) {
                      r.Reservations->at(0).Instances->at(0).BlockDeviceMappings.reset();
                    }},
        broken_case{"mapping_without_ebs",
                    [](cloud::describe_instances_response& r) {
                      // Strikes the second mapping, so a readable first volume is not enough for
                      // the description to be accepted.
                      r.Reservations->at(0).Instances->at(0).BlockDeviceMappings->at(1).Ebs.reset();
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart to broken_description: the structure is complete and only values at its ends are
// missing. These become std::nullopt in the volume entry, and discovery goes on.
TEST_F(discovery, missing_leaf_values_read_as_absent) {
  cloud::instance source;
  source.Placement = cloud::placement{"eu-west-1a"};
  source.RootDeviceName = "/dev/sda1";
  // The EBS part is present with no member set, unlike in the mapping_without_ebs row, where the
  // part itself is gone. Without a device name the mapping cannot equal /dev/sda1, so is_root is
  // expected to be false.
  source.BlockDeviceMappings = std::vector<cloud::instance_block_device_mapping>{
      {std::nullopt, cloud::ebs_instance_block_device{}}};
  ec2.describe_instances_op.then_return(found(source));

  const auto result = discover(for_source());

  ASSERT_TRUE(result.source.has_value());
  EXPECT_EQ(result.source->zone(), "eu-west-1a");
  ASSERT_EQ(result.source->volumes.size(), 1u);
  const auto& volume = result.source->volumes.front();
  EXPECT_EQ(volume.volume_id, std::nullopt);
  EXPECT_EQ(volume.device_name, std::nullopt);
  EXPECT_EQ(volume.delete_on_termination, std::nullopt);
  EXPECT_EQ(volume.is_root, false);
  // Guards the index below; entry 0 is the gathering line and entry 1 the zone.
  ASSERT_GE(ui.log().size(), 2u);
  EXPECT_EQ(ui.log()[1], (log_line{debug, "Availability Zone : eu-west-1a"}));
}

// ---- An existing target named on the command line -------------------------

cloud::instance target_in(std::optional<std::string> state) {
  cloud::instance i;
  i.InstanceId = "i-0target";
  i.Placement = cloud::placement{"eu-west-1c"};
  // Without an argument State stays unset. Otherwise only the text of the state is filled in, so a
  // check has to work from that text.
  if (state) i.State = cloud::instance_state{std::nullopt, *state};
  return i;
}

// No launch options are given, so these arguments suit only the cases in which the source exists.
// The region is quoted in the message about a missing target.
cli_args to_existing_target() {
  cli_args args = for_source();
  args.region = "eu-west-1";
  args.mode = restore_mode::existing_target;
  args.restore_to_instance_id = "i-0target";
  return args;
}

// Found wrong at discovery, before the menu, the first wait or any change:
// one failure naming the target, whatever became of the source.
TEST_F(discovery, an_existing_target_missing_or_on_its_way_out_ends_discovery) {
  // Expected both when the service reports an unknown ID and when it returns an empty listing: the
  // user gets one message for both.
  const std::string not_found =
      "Target instance i-0target was not found in eu-west-1 with these credentials: check "
      "--restore-to-instance-id, the region and the profile; nothing has been changed";
  struct {
    const char* name;
    // Answers the second DescribeInstances request, the one for the target, by returning a
    // response or throwing.
    std::function<cloud::describe_instances_response(const cloud::describe_instances_request&)>
        target;
    std::string message;  // empty: discovery goes on
  } cases[] = {
      {"unknown to EC2",
       [](const auto&) -> cloud::describe_instances_response {
         throw fake_ec2::error("InvalidInstanceID.NotFound",
                               "The instance ID 'i-0target' does not exist", "DescribeInstances");
       },
       not_found},
      {"an empty listing", [](const auto&) { return cloud::describe_instances_response{}; },
       not_found},
      {"terminated",
       [](const auto&) {
         // With a StateReason the refusal quotes its message in parentheses. The next row has none
         // and gets "EC2 gives no reason"; it also shows that Shutting-Down is recognised whatever
         // its case and reported in lower case.
         cloud::instance i = target_in("terminated");
         i.StateReason =
             cloud::state_reason{"Client.UserInitiatedShutdown",
                                 "Client.UserInitiatedShutdown: User initiated shutdown"};
         return found(i);
       },
       "Target instance i-0target is terminated and cannot receive the restored volumes "
       "(Client.UserInitiatedShutdown: User initiated shutdown); nothing has been changed"},
      {"shutting down, in capitals", [](const auto&) { return found(target_in("Shutting-Down")); },
       "Target instance i-0target is shutting-down and cannot receive the restored volumes (EC2 "
       "gives no reason); nothing has been changed"},
      {"running", [](const auto&) { return found(target_in("running")); }, ""},
      {"stopped", [](const auto&) { return found(target_in("stopped")); }, ""},
  };
  // Six rows, each with the source present and with it gone, make twelve runs. The expected
  // message is the same in both, so the check of the target does not depend on the source.
  for (const bool source_exists : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (source_exists ? "" : ", source gone"));
      // A new fake for each run keeps answers and counts apart. The ui and step context are shared
      // across the runs, so the log grows from run to run and is not compared here.
      fake_ec2 aws;
      if (source_exists)
        aws.describe_instances_op.then_return(found(two_volume_instance()));
      else
        aws.describe_instances_op.then_return(cloud::describe_instances_response{});
      // Queued after the answer for the source, so it serves the second lookup. The order of these
      // two scripts is the order of requests checked below.
      aws.describe_instances_op.then(c.target);
      // When the source is gone, the six launch options are needed; without them discovery would
      // stop with status 1 before it reached the target.
      cli_args args = source_exists ? to_existing_target() : all_launch_options();
      if (!source_exists) {
        args.mode = restore_mode::existing_target;
        args.restore_to_instance_id = "i-0target";
      }
      s.args = args;
      try {
        const auto result = discover_source(s.on(aws));
        // Returning is right only for rows without a message. The catch covers the opposite error:
        // a row that should go on but throws compares its text with an empty message and fails.
        EXPECT_TRUE(c.message.empty()) << "discovery went on";
        EXPECT_EQ(result.source.has_value(), source_exists);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      // Source first, target second, and nothing after that; the failure leaves no further call in
      // the journal.
      ASSERT_EQ(aws.describe_instances_op.calls(), 2u);
      EXPECT_THAT(aws.describe_instances_op.requests[0].InstanceIds, ElementsAre("i-0abc"));
      EXPECT_THAT(aws.describe_instances_op.requests[1].InstanceIds, ElementsAre("i-0target"));
      EXPECT_EQ(aws.journal.size(), 2u);
    }
  }
}

// An unscripted second lookup would get an empty response from the fake and might pass unnoticed,
// so the number of calls is checked as well.
TEST_F(discovery, the_other_modes_do_not_look_for_a_target) {
  for (const auto mode : {restore_mode::new_clone, restore_mode::in_place}) {
    // Made anew for each mode, so that the count of 1 applies to that mode alone.
    fake_ec2 aws;
    aws.describe_instances_op.then_return(found(two_volume_instance()));
    cli_args args = for_source();
    args.mode = mode;
    s.args = args;
    discover_source(s.on(aws));
    EXPECT_EQ(aws.describe_instances_op.calls(), 1u);
  }
}

// In place the source is the target: one on its way out is refused before
// the menu, while a clone may still be built from what it was.
TEST_F(discovery, an_in_place_source_on_its_way_out_ends_discovery) {
  // The same state, terminated, appears twice: in_place refuses it, new_clone accepts it. The
  // mode, not the state alone, decides.
  struct {
    const char* state;
    restore_mode mode;
    std::string message;  // empty: discovery goes on
  } cases[] = {
      {"terminated", restore_mode::in_place,
       "Instance i-0abc is terminated and cannot be restored in place (EC2 gives no reason); "
       "nothing has been changed"},
      {"Shutting-Down", restore_mode::in_place,
       "Instance i-0abc is shutting-down and cannot be restored in place (EC2 gives no reason); "
       "nothing has been changed"},
      {"stopped", restore_mode::in_place, ""},
      {"running", restore_mode::in_place, ""},
      {"terminated", restore_mode::new_clone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    fake_ec2 aws;
    cloud::instance source = two_volume_instance();
    // The state arrives with the description of the source itself, so no separate request is
    // needed to judge it.
    source.State = cloud::instance_state{std::nullopt, c.state};
    aws.describe_instances_op.then_return(found(source));
    cli_args args = for_source();
    args.mode = c.mode;
    s.args = args;
    try {
      const auto result = discover_source(s.on(aws));
      EXPECT_TRUE(c.message.empty()) << "discovery went on";
      EXPECT_TRUE(result.source.has_value());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // One call in every row, refused or not: the in-place check works from the lookup already
    // made.
    EXPECT_EQ(aws.journal.size(), 1u);
  }
}

}  // namespace
}  // namespace restore
