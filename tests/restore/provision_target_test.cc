// Resolving or launching the target instance, or taking the source in
// place: the launch request, the polling until it runs, the zone and the
// volumes handed on to volume creation and the swap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_ec2.h"
#include "launch_options.h"
#include "phase_timeline.h"
#include "restore/phases.h"
#include "step_context.h"

namespace restore {
namespace {

// The status line of the wait for the clone to run, as a plain line.
const char* const launch_status = "status step 2 of 7: waiting for i-0clone to run";

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::phase_timeline;
using testing::step_context;

// The tag a launch adds after any other tags. The expected tag lists put it last, and the
// comparisons depend on that order.
const cloud::tag marker{"RestoredByOstrel", "True"};

// Puts the instance into the single reservation that a DescribeInstances answer for one ID holds.
cloud::describe_instances_response describe(cloud::instance inst) {
  return {std::vector<cloud::reservation>{{"r-1", std::vector<cloud::instance>{std::move(inst)}}}};
}

// Without a volume ID the whole Ebs part stays unset, as for a device that no EBS volume backs.
// With one, DeleteOnTermination is true and the status is "attached".
cloud::instance_block_device_mapping mapping(std::string device, std::optional<std::string> vol) {
  cloud::instance_block_device_mapping m;
  m.DeviceName = std::move(device);
  if (vol) m.Ebs = cloud::ebs_instance_block_device{vol, true, "attached"};
  return m;
}

// Carries what a clone copies and no instance profile. Its zone is us-east-1a while a new instance
// defaults to us-east-1c, so a case can tell whose zone was handed on. Cases that need a poorer
// source clear members of this one.
cloud::instance source_description() {
  cloud::instance s;
  s.InstanceId = "i-0source";
  s.ImageId = "ami-0source";
  s.InstanceType = "m5.large";
  s.KeyName = "ops-key";
  s.SecurityGroups = std::vector<cloud::group_identifier>{{"sg-0web", "web"}, {"sg-0ssh", "ssh"}};
  s.SubnetId = "subnet-0source";
  s.Placement = cloud::placement{"us-east-1a"};
  s.State = cloud::instance_state{16, "running"};
  s.Tags = std::vector<cloud::tag>{{"Name", "web"}, {"env", "prod"}};
  s.BlockDeviceMappings = std::vector{mapping("/dev/xvda", "vol-0srcroot")};
  return s;
}

// The state code is unset, so the launch wait has to go by the name. The volume IDs differ from
// the source's, which shows that the volumes handed to the swap are those of the launched
// instance.
cloud::instance new_instance(std::string state, std::string az = "us-east-1c") {
  cloud::instance n;
  n.InstanceId = "i-0clone";
  n.State = cloud::instance_state{std::nullopt, std::move(state)};
  n.Placement = cloud::placement{std::move(az)};
  n.BlockDeviceMappings =
      std::vector{mapping("/dev/xvda", "vol-0launchroot"), mapping("/dev/sdb", "vol-0launchdata")};
  return n;
}

// Holds an ID but no state, zone or mappings, so provision_target has to describe the instance to
// learn them. An empty `id` stands for a launch whose answer names no instance.
cloud::run_instances_response launched(std::string id = "i-0clone") {
  cloud::instance n;
  n.InstanceId = std::move(id);
  return {"r-2", std::vector<cloud::instance>{n}};
}

// RunInstances answers with the new instance, which is running at once.
void launches_running(phase_timeline& t) {
  // One answer is queued for the launch, whereas the description below serves any number of looks.
  t.ec2.run_instances_op.then_return(launched());
  t.ec2.describe_instances_op.always([](const auto&) { return describe(new_instance("running")); });
}

// The launch request a clone of source_instance() with no options gets.
cloud::run_instances_request clone_request() {
  cloud::run_instances_request r;
  r.ImageId = "ami-0source";
  r.InstanceType = "m5.large";
  r.KeyName = "ops-key";
  // Security groups are described with ID and name, but the request takes the IDs alone, in the
  // source's order.
  r.SecurityGroupIds = {"sg-0web", "sg-0ssh"};
  r.SubnetId = "subnet-0source";
  r.TagSpecifications = {{"instance", {{"Name", "web"}, {"env", "prod"}, marker}}};
  // Set but empty, which is not the same as unset: expect_same_request insists that the structure
  // is there and that its MarketType is not.
  r.InstanceMarketOptions = cloud::instance_market_options{};
  return r;
}

// Member by member, so a failure names the member that differs. The counts are checked against 1
// and not against `want`, whose counts clone_request() leaves alone. An ASSERT in here returns
// from this helper only; the calling test goes on.
void expect_same_request(const cloud::run_instances_request& sent,
                         const cloud::run_instances_request& want) {
  EXPECT_EQ(sent.ImageId, want.ImageId);
  EXPECT_EQ(sent.InstanceType, want.InstanceType);
  EXPECT_EQ(sent.KeyName, want.KeyName);
  EXPECT_EQ(sent.MaxCount, 1);
  EXPECT_EQ(sent.MinCount, 1);
  EXPECT_EQ(sent.SecurityGroupIds, want.SecurityGroupIds);
  EXPECT_EQ(sent.SubnetId, want.SubnetId);
  // Guards the indexing below: with no tag specification, the next two lines would read past the
  // end of the vector.
  ASSERT_EQ(sent.TagSpecifications.size(), 1u);
  EXPECT_EQ(sent.TagSpecifications[0].ResourceType, "instance");
  EXPECT_EQ(sent.TagSpecifications[0].Tags, want.TagSpecifications[0].Tags);
  // On demand: an empty structure, which puts nothing on the wire.
  ASSERT_TRUE(sent.InstanceMarketOptions);
  EXPECT_FALSE(sent.InstanceMarketOptions->MarketType);
  // Both must have a profile or both must lack one; after this check the presence in `want` is
  // enough to dereference `sent`.
  ASSERT_EQ(sent.IamInstanceProfile.has_value(), want.IamInstanceProfile.has_value());
  if (want.IamInstanceProfile) {
    EXPECT_EQ(sent.IamInstanceProfile->Arn, want.IamInstanceProfile->Arn);
    EXPECT_FALSE(sent.IamInstanceProfile->Name);
  }
  // The client makes the idempotency token for each logical call.
  EXPECT_FALSE(sent.ClientToken);
}

// Leaves the mode and the launch options at their defaults, so a case that sets nothing else
// launches a plain clone. Options have to be set after this call where they touch the same
// members.
void for_source(cli_args& a) {
  a.instance_id = "i-0source";
  a.region = "us-east-1";
}

// The source as discovery hands it on: its description and the volumes of
// its mapping.
discovered found(cloud::instance description) {
  // `volumes` gets one entry for each mapping, with the ID unset where there is no Ebs part, while
  // `attached` gets just the IDs that exist. A source with mappings for a root volume and an empty
  // device thus gives two volumes and one attached ID.
  std::vector<current_volume> volumes;
  std::vector<std::string> attached;
  if (description.BlockDeviceMappings)
    for (const auto& m : *description.BlockDeviceMappings) {
      // The last member is true for /dev/xvda and false for other devices, whatever root device
      // the description may name.
      volumes.push_back({m.Ebs ? m.Ebs->VolumeId : std::nullopt, m.DeviceName,
                         m.Ebs ? m.Ebs->DeleteOnTermination : std::nullopt,
                         m.DeviceName == "/dev/xvda"});
      if (m.Ebs && m.Ebs->VolumeId) attached.push_back(*m.Ebs->VolumeId);
    }
  // The description is moved here, after the loop has read its mappings; moving it earlier would
  // leave the loop with nothing to read.
  return {"i-0source",
          source_instance{std::move(description), std::move(volumes), std::move(attached)}};
}

// The usual source: one root volume, two tags, two security groups and no instance profile.
discovered found_source() { return found(source_description()); }

// Discovery found no instance.
discovered gone() { return {"i-0source", std::nullopt}; }

// Provides a launch that succeeds at the first look. SetUp adds the answers and the source's ID
// and region, so a test body adds only the arguments it is about.
struct launch_fixture : ::testing::Test {
  phase_timeline t;
  step_context s;  // after t: its operator works on t's seams
  void SetUp() override {
    launches_running(t);
    for_source(s.args);
  }
};

TEST_F(launch_fixture, clone_with_tags_and_no_options_copies_the_source) {
  const auto target = provision_target(s.on(t.ec2), found_source());

  // ID, volumes and zone come from the description of the new instance; the source's us-east-1a
  // and vol-0srcroot must not show up here.
  EXPECT_EQ(target.instance_id, "i-0clone");
  EXPECT_THAT(target.volume_ids, ElementsAre("vol-0launchroot", "vol-0launchdata"));
  EXPECT_EQ(target.zone, "us-east-1c");
  ASSERT_EQ(t.ec2.run_instances_op.calls(), 1u);
  expect_same_request(t.ec2.run_instances_op.requests[0], clone_request());
  // The look asks for the ID that RunInstances returned, not for the source.
  EXPECT_THAT(t.ec2.describe_instances_op.requests[0].InstanceIds, ElementsAre("i-0clone"));
  // The launch wait sleeps before its first look, unlike the waits of the swap, so even an
  // instance that runs at once costs one interval of 10 s.
  EXPECT_THAT(t.events(),
              ElementsAre("call RunInstances", "INFO Created new instance with id : i-0clone",
                          launch_status,
                          "INFO Checking instance state again in 10 seconds, waiting for "
                          "instance to be in <running> state...",
                          "wait 10s", "call DescribeInstances",
                          "DEBUG Availability Zone of new instance : us-east-1c"));
}

// The request provision_target sends is the one clone_launch_request
// builds, which the dry run and the plan show.
TEST_F(launch_fixture, the_launch_sent_is_the_launch_request_shown_beforehand) {
  // An option that differs from the source makes the comparison worth something: a builder that
  // ignored the arguments would still give m5.large.
  s.args.instance_type = "t3.micro";
  const auto source = found_source();

  provision_target(s.on(t.ec2), source);

  ASSERT_EQ(t.ec2.run_instances_op.calls(), 1u);
  auto want = clone_request();
  want.InstanceType = "t3.micro";
  // Both requests are held against the same hand-written one, not just against each other, so an
  // error common to both shows up as well.
  expect_same_request(clone_launch_request(s.args, source), want);
  expect_same_request(t.ec2.run_instances_op.requests[0], want);
}

TEST_F(launch_fixture, options_take_precedence_over_the_source) {
  // `give` sets the options and `expect` changes the plain clone request in the same way, so a row
  // states just the difference. The row with empty options changes nothing in the request: empty
  // text must fall back to the source and not be sent as an empty value.
  struct {
    const char* name;
    std::function<void(cli_args&)> give;
    std::function<void(cloud::run_instances_request&)> expect;
  } cases[] = {
      {"instance type and subnet",
       [](cli_args& a) {
         a.instance_type = "t3.micro";
         a.subnet_id = "subnet-0other";
       },
       [](cloud::run_instances_request& r) {
         r.InstanceType = "t3.micro";
         r.SubnetId = "subnet-0other";
       }},
      {"options given as empty text count as not given",
       [](cli_args& a) {
         a.instance_type = "";
         a.subnet_id = "";
         a.security_group_id = "";
         a.iam_role_arn = "";
       },
       [](cloud::run_instances_request&) {}},
      {"image", [](cli_args& a) { a.ami_id = "ami-0custom"; },
       [](cloud::run_instances_request& r) { r.ImageId = "ami-0custom"; }},
      {"key pair", [](cli_args& a) { a.ssh_key_name = "other-key"; },
       [](cloud::run_instances_request& r) { r.KeyName = "other-key"; }},
      {"one security group replaces all of the source's",
       [](cli_args& a) { a.security_group_id = "sg-0only"; },
       [](cloud::run_instances_request& r) { r.SecurityGroupIds = {"sg-0only"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These locals hide the fixture's t and s, so each row has its own queued launch answer and
    // starts from default options.
    phase_timeline t;
    launches_running(t);
    step_context s;
    for_source(s.args);
    c.give(s.args);

    provision_target(s.on(t.ec2), found_source());

    auto want = clone_request();
    c.expect(want);
    ASSERT_EQ(t.ec2.run_instances_op.calls(), 1u);
    expect_same_request(t.ec2.run_instances_op.requests[0], want);
  }
}

TEST_F(launch_fixture, source_gone_builds_the_instance_from_the_six_options) {
  ::testing::give_launch_options(
      s.args, {"rescue-key", "arn:aws:iam::111122223333:instance-profile/rescue", "ami-0rescue",
               "c5.xlarge", "subnet-0rescue", "sg-0rescue"});

  // With no source there is nothing to copy, so the request has to be built from the options
  // alone.
  const auto target = provision_target(s.on(t.ec2), gone());

  cloud::run_instances_request want;
  want.ImageId = "ami-0rescue";
  want.InstanceType = "c5.xlarge";
  want.KeyName = "rescue-key";
  want.SecurityGroupIds = {"sg-0rescue"};
  want.SubnetId = "subnet-0rescue";
  // The Name tag is derived from the ID that was asked for, here i-0source, because the tags of a
  // missing source cannot be read. The marker follows it as it does for a clone.
  want.TagSpecifications = {{"instance", {{"Name", "restore_of_instance_i-0source"}, marker}}};
  want.IamInstanceProfile = cloud::iam_instance_profile_specification{
      "arn:aws:iam::111122223333:instance-profile/rescue", {}};
  ASSERT_EQ(t.ec2.run_instances_op.calls(), 1u);
  expect_same_request(t.ec2.run_instances_op.requests[0], want);
  EXPECT_EQ(target.instance_id, "i-0clone");
  EXPECT_EQ(target.zone, "us-east-1c");
}

TEST_F(launch_fixture, source_gone_without_subnet_lets_the_service_choose) {
  // Five of the six options are given, and the subnet is the one that may be missing.
  s.args.ssh_key_name = "k";
  s.args.iam_role_arn = "arn:aws:iam::111122223333:instance-profile/p";
  s.args.ami_id = "ami-0x";
  s.args.instance_type = "t3.micro";
  s.args.security_group_id = "sg-0x";

  provision_target(s.on(t.ec2), gone());

  ASSERT_EQ(t.ec2.run_instances_op.calls(), 1u);
  // The member must be unset, not empty text, so that the request names no subnet at all.
  EXPECT_FALSE(t.ec2.run_instances_op.requests[0].SubnetId);
}

TEST_F(launch_fixture, reserved_aws_tags_and_an_old_marker_are_not_copied) {
  auto source = source_description();
  // The filter looks at the key: both aws: keys are dropped, but {"team", "aws:platform"} stays
  // because the prefix is in its value. The old marker goes too, or the new one would make the key
  // a duplicate. Six tags become three, plus the marker.
  source.Tags = std::vector<cloud::tag>{
      {"aws:cloudformation:stack-name", "shop"}, {"Name", "web"}, {"RestoredByOstrel", "True"},
      {"aws:autoscaling:groupName", "shop-asg"}, {"env", "prod"}, {"team", "aws:platform"}};

  provision_target(s.on(t.ec2), found(source));

  ASSERT_EQ(t.ec2.run_instances_op.calls(), 1u);
  EXPECT_THAT(t.ec2.run_instances_op.requests[0].TagSpecifications[0].Tags,
              ElementsAre(cloud::tag{"Name", "web"}, cloud::tag{"env", "prod"},
                          cloud::tag{"team", "aws:platform"}, marker));
}

TEST_F(launch_fixture, source_without_tags_still_launches_with_the_marker_only) {
  auto source = source_description();
  // An empty list is a valid description of an untagged instance. It is not the same as Tags being
  // unset, which makes the launch fail before any call.
  source.Tags = std::vector<cloud::tag>{};

  provision_target(s.on(t.ec2), found(source));

  ASSERT_EQ(t.ec2.run_instances_op.calls(), 1u);
  EXPECT_THAT(t.ec2.run_instances_op.requests[0].TagSpecifications[0].Tags, ElementsAre(marker));
}

TEST(instance_profile, the_given_role_wins_and_is_attached_even_without_a_base_profile) {
  const std::string base_arn = "arn:aws:iam::111122223333:instance-profile/base";
  const std::string given_arn = "arn:aws:iam::111122223333:instance-profile/given";
  // All four combinations of a profile on the source and a role in the options; `sent` is the Arn
  // that must reach RunInstances, or nothing.
  struct {
    const char* name;
    bool base_has_profile;
    std::optional<std::string> option;
    std::optional<std::string> sent;
  } cases[] = {
      {"neither", false, std::nullopt, std::nullopt},
      {"base only", true, std::nullopt, base_arn},
      {"both: the option wins", true, given_arn, given_arn},
      {"option only", false, given_arn, given_arn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phase_timeline t;
    launches_running(t);
    auto source = source_description();
    // The profile has an ID besides its Arn, and the request must carry over the Arn alone.
    if (c.base_has_profile)
      source.IamInstanceProfile = cloud::iam_instance_profile{base_arn, "AIPA1"};
    step_context s;
    for_source(s.args);
    s.args.iam_role_arn = c.option;

    provision_target(s.on(t.ec2), found(source));

    ASSERT_EQ(t.ec2.run_instances_op.calls(), 1u);
    const auto& profile = t.ec2.run_instances_op.requests[0].IamInstanceProfile;
    // Stops the test when the presence differs, because the branch below dereferences the profile
    // wherever `sent` is set.
    ASSERT_EQ(profile.has_value(), c.sent.has_value());
    // The debug line belongs to a launch with a profile; without one it must be missing, not print
    // an empty value.
    const auto debug = t.events_starting("DEBUG IamInstanceProfile");
    if (c.sent) {
      EXPECT_EQ(profile->Arn, c.sent);
      EXPECT_FALSE(profile->Name);
      EXPECT_THAT(debug, ElementsAre("DEBUG IamInstanceProfile : {'Arn': '" + *c.sent + "'}"));
    } else {
      EXPECT_TRUE(debug.empty());
    }
  }
}

TEST(launch_wait, polls_every_ten_seconds_until_running_and_reads_the_last_description) {
  phase_timeline t;
  t.ec2.run_instances_op.then_return(launched());
  // Three looks, each with another zone: empty, us-east-1b and us-east-1d. The zone of the last
  // one must win, as the earlier ones are read before the instance runs. "Pending" and "RUNNING"
  // show that the case of the state does not matter.
  t.ec2.describe_instances_op.then_return(describe(new_instance("pending", "")))
      .then_return(describe(new_instance("Pending", "us-east-1b")))
      .then_return(describe(new_instance("RUNNING", "us-east-1d")));
  step_context s;
  for_source(s.args);

  const auto target = provision_target(s.on(t.ec2), found_source());

  const std::string check =
      "INFO Checking instance state again in 10 seconds, waiting for instance to be in "
      "<running> state...";
  // Each round is message, wait, look, so three looks take three waits, or 30 s. The status line
  // appears once, before the first round.
  EXPECT_THAT(
      t.events(),
      ElementsAre("call RunInstances", "INFO Created new instance with id : i-0clone",
                  launch_status, check, "wait 10s", "call DescribeInstances", check, "wait 10s",
                  "call DescribeInstances", check, "wait 10s", "call DescribeInstances",
                  "DEBUG Availability Zone of new instance : us-east-1d"));
  EXPECT_EQ(target.zone, "us-east-1d");
  EXPECT_EQ(target.instance_id, "i-0clone");
}

TEST(launch_wait, with_poll_waits_the_launch_is_checked_every_two_seconds) {
  phase_timeline t;
  t.ec2.run_instances_op.then_return(launched());
  t.ec2.describe_instances_op.then_return(describe(new_instance("pending", "")))
      .then_return(describe(new_instance("running", "us-east-1d")));
  step_context s;
  for_source(s.args);
  // Changes the interval and the number in the message from 10 to 2 seconds. The order stays as it
  // is: the first wait still comes before the first look.
  s.args.poll_waits = true;

  provision_target(s.on(t.ec2), found_source());

  const std::string check =
      "INFO Checking instance state again in 2 seconds, waiting for instance to be in "
      "<running> state...";
  EXPECT_THAT(t.events(),
              ElementsAre("call RunInstances", "INFO Created new instance with id : i-0clone",
                          launch_status, check, "wait 2s", "call DescribeInstances", check,
                          "wait 2s", "call DescribeInstances",
                          "DEBUG Availability Zone of new instance : us-east-1d"));
}

TEST(launch_wait, a_new_instance_not_yet_known_to_ec2_is_polled_again) {
  phase_timeline t;
  t.ec2.run_instances_op.then_return(launched());
  // The first look fails with the code for an unknown ID and the second finds the instance
  // running. The error must be taken as "not yet" and cost one more round, or a launch that
  // succeeded would be reported as failed.
  t.ec2.describe_instances_op
      .then_fail(cloud::service_error("InvalidInstanceID.NotFound",
                                      "The instance ID 'i-0clone' does not exist",
                                      "DescribeInstances"))
      .then_return(describe(new_instance("running", "us-east-1a")));
  step_context s;
  for_source(s.args);

  const auto target = provision_target(s.on(t.ec2), found_source());

  EXPECT_EQ(t.ec2.describe_instances_op.calls(), 2u);
  EXPECT_EQ(target.instance_id, "i-0clone");
  EXPECT_EQ(target.zone, "us-east-1a");
}

TEST(launch_wait, other_errors_while_polling_fail_the_attempt) {
  phase_timeline t;
  t.ec2.run_instances_op.then_return(launched());
  // Just the not-found code is tolerated while polling. Another code ends the wait and reaches the
  // caller as a service_error, so a missing permission is not polled on.
  t.ec2.describe_instances_op.then_fail(
      cloud::service_error("UnauthorizedOperation", "not allowed", "DescribeInstances", 403));
  step_context s;
  for_source(s.args);
  EXPECT_THROW(provision_target(s.on(t.ec2), found_source()), cloud::service_error);
}

// Without a zone at all the reply is refused by its reader (ec2_wire_test).
TEST(launch_wait, a_running_instance_with_an_empty_zone_leaves_empty_text) {
  phase_timeline t;
  t.ec2.run_instances_op.then_return(launched());
  // The state alone decides when the wait ends, so an empty zone neither prolongs it nor raises an
  // error here.
  t.ec2.describe_instances_op.then_return(describe(new_instance("running", "")));
  step_context s;
  for_source(s.args);

  const auto target = provision_target(s.on(t.ec2), found_source());

  EXPECT_EQ(target.zone, "");
}

TEST(launch_failure, an_answer_without_the_new_instance_fails_with_its_text) {
  // Without an ID there is nothing to poll for. No Instances and an empty Instances give the same
  // message, while an instance with an empty ID gets a message of its own.
  struct {
    const char* name;
    cloud::run_instances_response answer;
    const char* message;
  } cases[] = {
      {"no Instances",
       {"r-2", std::nullopt},
       "Failed to create new instance - no instance data returned"},
      {"empty Instances",
       {"r-2", std::vector<cloud::instance>{}},
       "Failed to create new instance - no instance data returned"},
      {"empty InstanceId", launched(""), "Failed to get InstanceId from newly created instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phase_timeline t;
    t.ec2.run_instances_op.then_return(c.answer);
    step_context s;
    for_source(s.args);
    try {
      provision_target(s.on(t.ec2), found_source());
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // No DescribeInstances may follow, since a look with an empty or missing ID could not be about
    // the new instance.
    EXPECT_THAT(t.ec2.operation_names(), ElementsAre("RunInstances"));
  }
}

TEST(launch_failure, a_required_member_missing_from_base_and_options_is_named) {
  // `strip` takes one member from an otherwise complete source, and `named` is the text the error
  // must contain. No options are given, so nothing can fill the gap. In the last row the profile
  // is present but has no Arn, which is an error; a source with no profile at all launches
  // normally.
  struct {
    const char* name;
    std::function<void(cloud::instance&)> strip;
    const char* named;
  } cases[] = {
      {"tags", [](cloud::instance& s) { s.Tags.reset(); }, "Tags"},
      {"image", [](cloud::instance& s) { s.ImageId.reset(); }, "ImageId"},
      {"type", [](cloud::instance& s) { s.InstanceType.reset(); }, "InstanceType"},
      {"key pair", [](cloud::instance& s) { s.KeyName.reset(); }, "KeyName"},
      {"security groups", [](cloud::instance& s) { s.SecurityGroups.reset(); }, "SecurityGroups"},
      {"profile without Arn",
       [](cloud::instance& s) { s.IamInstanceProfile = cloud::iam_instance_profile{}; }, "Arn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phase_timeline t;
    auto source = source_description();
    c.strip(source);
    step_context s;
    for_source(s.args);
    try {
      provision_target(s.on(t.ec2), found(source));
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
    // The request must be complete before RunInstances is sent, so a missing member costs no call
    // and leaves no instance behind.
    EXPECT_TRUE(t.ec2.journal.empty()) << "nothing may be launched";
  }
}

TEST(launch_failure, a_refused_launch_reaches_the_caller_unchanged) {
  phase_timeline t;
  t.ec2.run_instances_op.then_fail(testing::fake_ec2::error(
      "InvalidParameterValue", "Tag keys starting with 'aws:' are reserved for internal use",
      "RunInstances"));
  step_context s;
  for_source(s.args);
  EXPECT_THROW(provision_target(s.on(t.ec2), found_source()), cloud::service_error);
  // The launch is sent once: provision_target neither repeats a refused launch nor goes on to the
  // wait.
  EXPECT_THAT(t.ec2.operation_names(), ElementsAre("RunInstances"));
}

TEST(existing_target, another_zone_is_the_target_zone_and_nothing_is_launched) {
  phase_timeline t;
  cloud::instance target;
  // The zone differs from the source's us-east-1a, so the result shows that new volumes are to be
  // created where the target is. The middle mapping has no Ebs part.
  target.InstanceId = "i-0existing";
  target.State = cloud::instance_state{16, "running"};
  target.Placement = cloud::placement{"eu-west-1b"};
  target.BlockDeviceMappings =
      std::vector{mapping("/dev/xvda", "vol-0t1"), mapping("/dev/sdz", std::nullopt),
                  mapping("/dev/sdf", "vol-0t2")};
  t.ec2.describe_instances_op.then_return(describe(target));
  step_context s;
  for_source(s.args);
  s.args.mode = restore_mode::existing_target;
  s.args.restore_to_instance_id = "i-0existing";
  // A launch option with no meaning for an instance that already exists; it must neither cause a
  // launch nor an error.
  s.args.instance_type = "ignored.large";

  const auto result = provision_target(s.on(t.ec2), found_source());

  EXPECT_EQ(result.instance_id, "i-0existing");
  // A mapping without a volume becomes empty text and keeps its place, so the list matches the
  // mappings one to one. detach_volumes skips such entries.
  EXPECT_THAT(result.volume_ids, ElementsAre("vol-0t1", "", "vol-0t2"));
  EXPECT_EQ(result.zone, "eu-west-1b");
  EXPECT_THAT(t.ec2.describe_instances_op.requests[0].InstanceIds, ElementsAre("i-0existing"));
  // One look and no wait: an existing target is not polled until it runs.
  EXPECT_THAT(t.events(), ElementsAre("call DescribeInstances",
                                      "DEBUG Availability Zone of target instance : eu-west-1b"));
}

// A target described without a zone is refused by the reader
// (ec2_wire_test: an_item_without_its_id_is_refused_by_name).

TEST(existing_target, an_answer_without_the_instance_fails_the_attempt) {
  // The two shapes of an answer without an instance: no reservation, and a reservation that holds
  // none. Both must give the same error, and neither may be indexed blindly.
  const cloud::describe_instances_response answers[] = {
      {std::vector<cloud::reservation>{}},
      {std::vector<cloud::reservation>{{"r-1", std::vector<cloud::instance>{}}}},
  };
  for (const auto& answer : answers) {
    // Reservations is set in both answers, so it can be dereferenced; its being empty tells the
    // two apart.
    SCOPED_TRACE(answer.Reservations->empty() ? "no reservation" : "no instance");
    phase_timeline t;
    t.ec2.describe_instances_op.then_return(answer);
    step_context s;
    for_source(s.args);
    s.args.mode = restore_mode::existing_target;
    s.args.restore_to_instance_id = "i-0missing";

    try {
      provision_target(s.on(t.ec2), found_source());
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Target instance i-0missing: DescribeInstances returned no instance");
    }
    EXPECT_THAT(t.ec2.operation_names(), ElementsAre("DescribeInstances"));
  }
}

// In place the source receives the volumes: what the swap takes off it are
// the volumes discovery found, and EC2 is not asked again.
TEST(in_place_target, is_the_source_with_its_current_volumes_in_mapping_order) {
  phase_timeline t;
  step_context s;
  for_source(s.args);
  s.args.mode = restore_mode::in_place;
  auto source = source_description();
  // Three volumes instead of the usual one, so that the order of the mappings can be seen in the
  // result.
  source.BlockDeviceMappings =
      std::vector{mapping("/dev/xvda", "vol-0srcroot"), mapping("/dev/sdf", "vol-0srcdata"),
                  mapping("/dev/sdh", "vol-0srcscratch")};

  const auto result = provision_target(s.on(t.ec2), found(source));

  EXPECT_EQ(result.instance_id, "i-0source");
  EXPECT_EQ(result.zone, "us-east-1a");
  EXPECT_THAT(result.volume_ids, ElementsAre("vol-0srcroot", "vol-0srcdata", "vol-0srcscratch"));
  // Neither a call nor a log line: ID, zone and volumes are all taken from what discovery handed
  // on.
  EXPECT_THAT(t.events(), IsEmpty());
}

// Detaching a volume without an ID, or from an instance that is gone, cannot
// be done; failing before any call leaves the source as it was.
TEST(in_place_target, fails_before_any_call_when_it_cannot_be_swapped) {
  // The entry without an ID is added to the source's volumes but not to its attached IDs. The
  // check therefore has to go through the volumes; the attached list alone would look complete and
  // the volume would be left on the instance.
  auto unnamed = found_source();
  unnamed.source->volumes.push_back({std::nullopt, "/dev/sdf", true, false});
  // Without a device name either, the message prints None in its place, so reading the unset name
  // must not fail.
  auto unnamed_nowhere = found_source();
  unnamed_nowhere.source->volumes.push_back({std::nullopt, std::nullopt, true, false});
  struct {
    const char* name;
    discovered source;
    const char* message;
  } cases[] = {
      {"source gone", gone(),
       "Instance i-0source was not found, so it cannot be restored in place"},
      {"a volume without ID", unnamed,
       "The volume at /dev/sdf of instance i-0source has no VolumeId"},
      {"nor a device", unnamed_nowhere, "The volume at None of instance i-0source has no VolumeId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phase_timeline t;
    step_context s;
    for_source(s.args);
    s.args.mode = restore_mode::in_place;
    try {
      provision_target(s.on(t.ec2), c.source);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The errors come before anything is stopped or detached, so the journal of EC2 calls has to
    // be empty.
    EXPECT_TRUE(t.ec2.journal.empty());
  }
}

}  // namespace
}  // namespace restore

namespace restore {
namespace {

// States from which a launched instance never runs end the wait at once,
// naming it, its state and EC2's reason; a state that may still lead to
// running keeps the polling going.
TEST(launch_wait, states_that_never_reach_running_end_the_wait_with_the_reason) {
  // `state` and `reason` describe the first look at the new instance; `expected` is the whole
  // error text, compared exactly.
  struct row {
    const char* state;
    std::optional<cloud::state_reason> reason;
    const char* expected;  // empty: keeps polling, then runs
  };
  // The reason is taken from its message if there is one, else from its code, as for
  // Client.VolumeLimitExceeded, else the text says that EC2 gives none. "Stopped" appears in lower
  // case in the error, so the state is normalised before it is printed.
  const row rows[] = {
      {"terminated",
       cloud::state_reason{"Server.InsufficientInstanceCapacity", "Insufficient capacity."},
       "New instance i-0clone is terminated and will not reach running: Insufficient capacity."},
      {"shutting-down", cloud::state_reason{"Client.VolumeLimitExceeded", std::nullopt},
       "New instance i-0clone is shutting-down and will not reach running: "
       "Client.VolumeLimitExceeded"},
      {"Stopped", std::nullopt,
       "New instance i-0clone is stopped and will not reach running: EC2 gives no reason"},
      {"pending", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.state);
    phase_timeline t;
    t.ec2.run_instances_op.then_return(launched());
    auto gone = new_instance(r.state);
    gone.StateReason = r.reason;
    // Later looks would find the instance running. A wait that wrongly goes on past a final state
    // would then return normally and reach ADD_FAILURE instead of hanging.
    t.ec2.describe_instances_op.then_return(describe(gone)).always([](const auto&) {
      return describe(new_instance("running"));
    });
    step_context s;
    for_source(s.args);
    const auto launch = [&] { return provision_target(s.on(t.ec2), found_source()); };
    // For "pending" the first look keeps the wait going and the second finds the instance running,
    // hence two looks.
    if (*r.expected == '\0') {
      EXPECT_EQ(launch().instance_id, "i-0clone");
      EXPECT_EQ(t.ec2.describe_instances_op.calls(), 2u);
      continue;
    }
    try {
      launch();
      ADD_FAILURE() << "the wait went on";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.expected);
    }
    // The error must come from the first look, with no second one to confirm the state.
    EXPECT_EQ(t.ec2.describe_instances_op.calls(), 1u);
  }
}

// Unknown to EC2 for the first polls is eventual consistency; unknown for
// five minutes of polling is an instance that is not coming.
TEST(launch_wait, an_instance_unknown_for_five_minutes_ends_the_wait) {
  // The same code that one failed look may bring without harm; here it is the number of looks in a
  // row that decides.
  const cloud::service_error not_found("InvalidInstanceID.NotFound",
                                       "The instance ID 'i-0clone' does not exist",
                                       "DescribeInstances");
  // The two sides of the limit: at 10 s for each look, 30 looks make 300 s. After 29 failures the
  // 30th look finds the instance and the launch succeeds; with 30 failures that same look ends the
  // wait.
  for (const int unknown_polls : {29, 30}) {
    SCOPED_TRACE(unknown_polls);
    phase_timeline t;
    t.ec2.run_instances_op.then_return(launched());
    // Queues one failure for each unknown look; the running description answers whatever comes
    // after them.
    for (int i = 0; i < unknown_polls; ++i) t.ec2.describe_instances_op.then_fail(not_found);
    t.ec2.describe_instances_op.always(
        [](const auto&) { return describe(new_instance("running")); });
    step_context s;
    for_source(s.args);
    const auto launch = [&] { return provision_target(s.on(t.ec2), found_source()); };
    if (unknown_polls < 30) {
      EXPECT_EQ(launch().instance_id, "i-0clone");
    } else {
      try {
        launch();
        ADD_FAILURE() << "the wait went on";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("New instance i-0clone is still unknown to EC2 after 5 "
                                        "minutes"));
      }
      // The 30th failure itself ends the wait, so the running description that would have come
      // next is not asked for.
      EXPECT_EQ(t.ec2.describe_instances_op.calls(), 30u);
    }
  }
}

}  // namespace
}  // namespace restore
