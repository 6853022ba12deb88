// The client over real sockets: a loopback endpoint that verifies each
// signature and answers with documents shaped like EC2's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "cloud/xml.h"
#include "ec2_fixture.h"
#include "ec2_samples.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::Pair;
using testing_support::fake_ec2_endpoint;
using testing_support::fixed_credentials;
using testing_support::test_keys;

// Sends requests from the client through the curl transport to a local endpoint, which queues
// replies, records what arrives and checks each signature. In ec2_client_test the client is
// assembled from given settings and keys; a test queues replies, makes its calls, then compares
// the recorded parameters, the parsed response or the error, and the backoff delays. In
// ec2_client_factory_test the client comes from make_ec2_client instead, so the endpoint, keys and
// attempt count are found through environment variables and profile files. Those tests change the
// process's environment, and scoped_env puts it back.
struct operator_interrupt {};

class ec2_client_test : public testing::Test {
 protected:
  // Copies total_timeout into the settings, so a test has to set that before calling. The
  // interrupt hook is looked up through the fixture at every check and may be installed after the
  // client exists.
  std::unique_ptr<ec2_api> client(int max_attempts = 3, aws_credentials keys = test_keys) {
    ec2_client_settings s;
    s.region = "us-east-1";
    s.endpoint = endpoint.url();
    s.max_attempts = max_attempts;
    s.total_timeout = total_timeout;
    // Notes the delay and returns at once, so retry tests run without waiting.
    s.hooks.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    s.hooks.check_interrupt = [this] {
      if (interrupt_hook) interrupt_hook();
    };
    // A fixed draw makes the backoff predictable: 500 ms before the first retry, then 1000, 2000
    // and so on.
    s.random = [] { return 0.5; };
    curl_transport_options t;
    // The transport gets the same check as the client so that a request already on the wire can be
    // interrupted as well. It has to be copied before the settings are moved away below.
    t.check_interrupt = s.hooks.check_interrupt;
    return make_ec2_client_from_parts(std::move(s),
                                      std::make_unique<fixed_credentials>(keys, &credential_calls),
                                      make_curl_transport(t));
  }

  // Every request the endpoint saw was signed correctly for us-east-1/ec2.
  void expect_signed() {
    // With no requests recorded the loop checks nothing, so tests also assert on the requests
    // themselves. The Host header must include the port, as the endpoint does not listen on the
    // default one.
    for (const auto& r : endpoint.requests()) {
      EXPECT_EQ(r.signature_problem, "") << r.param("Action");
      EXPECT_EQ(r.headers.find("Host")->second, "127.0.0.1:" + std::to_string(endpoint.port()));
      EXPECT_EQ(r.headers.find("Content-Type")->second,
                "application/x-www-form-urlencoded; charset=utf-8");
    }
  }

  fake_ec2_endpoint endpoint;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::milliseconds total_timeout{10'000};
  std::function<void()> interrupt_hook;
  int credential_calls = 0;
};

TEST_F(ec2_client_test, describe_instances_round_trip) {
  endpoint.reply(200, samples::describe_instances);
  // Parameters are compared as an ordered list throughout, so these expectations fix the order in
  // which the client writes them as well as their names and values.
  auto response = client()->describe_instances({{"i-1234567890abcdef0"}});

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].params,
              ElementsAre(Pair("Action", "DescribeInstances"), Pair("Version", "2016-11-15"),
                          Pair("InstanceId.1", "i-1234567890abcdef0")));
  expect_signed();

  ASSERT_TRUE(response.Reservations && response.Reservations->size() == 1);
  const auto& reservation = response.Reservations->front();
  EXPECT_EQ(reservation.ReservationId, "r-1234567890abcdef0");
  ASSERT_TRUE(reservation.Instances && reservation.Instances->size() == 1);
  const instance& i = reservation.Instances->front();
  EXPECT_EQ(i.InstanceId, "i-1234567890abcdef0");
  EXPECT_EQ(i.ImageId, "ami-bff32ccc");
  EXPECT_EQ(i.State->Name, "running");
  EXPECT_EQ(i.State->Code, 16);
  EXPECT_EQ(i.KeyName, "my_keypair");
  EXPECT_EQ(i.InstanceType, "t2.micro");
  EXPECT_EQ(i.Placement.AvailabilityZone, "eu-west-1c");
  EXPECT_EQ(i.SubnetId, "subnet-56f5f633");
  EXPECT_EQ(i.RootDeviceName, "/dev/xvda");
  // The instance's own groups, not the reservation's.
  ASSERT_EQ(i.SecurityGroups->size(), 2u);
  EXPECT_EQ((*i.SecurityGroups)[0].GroupId, "sg-e4076980");
  EXPECT_EQ((*i.SecurityGroups)[1].GroupId, "sg-0abcdef");
  ASSERT_EQ(i.BlockDeviceMappings->size(), 2u);
  EXPECT_EQ((*i.BlockDeviceMappings)[0].DeviceName, "/dev/xvda");
  EXPECT_EQ((*i.BlockDeviceMappings)[0].Ebs->VolumeId, "vol-1234567890abcdef0");
  EXPECT_EQ((*i.BlockDeviceMappings)[0].Ebs->DeleteOnTermination, true);
  EXPECT_EQ((*i.BlockDeviceMappings)[0].Ebs->Status, "attached");
  EXPECT_EQ((*i.BlockDeviceMappings)[1].Ebs->DeleteOnTermination, false);
  EXPECT_EQ(i.IamInstanceProfile->Arn, "arn:aws:iam::123456789012:instance-profile/app");
  // The first tag shows that XML entities are decoded in values. The second has an empty value and
  // must still be listed, not dropped.
  EXPECT_THAT(*i.Tags, ElementsAre(tag{"Name", "Server_1 & <co>"},
                                   tag{"aws:cloudformation:stack-name", ""}));
}

TEST_F(ec2_client_test, describe_instance_status_round_trip) {
  endpoint.reply(200, samples::describe_instance_status);
  // Only the ids are given here, yet IncludeAllInstances is sent: it is on unless the caller turns
  // it off. That is how the stopped instance can be part of the answer.
  auto response =
      client()->describe_instance_status({{"i-1234567890abcdef0", "i-0598c7d356eba48d7"}});
  EXPECT_THAT(endpoint.requests().at(0).params,
              ElementsAre(Pair("Action", "DescribeInstanceStatus"), Pair("Version", "2016-11-15"),
                          Pair("InstanceId.1", "i-1234567890abcdef0"),
                          Pair("InstanceId.2", "i-0598c7d356eba48d7"),
                          Pair("IncludeAllInstances", "true")));
  expect_signed();
  ASSERT_EQ(response.InstanceStatuses->size(), 3u);
  const instance_status& starting = (*response.InstanceStatuses)[0];
  EXPECT_EQ(starting.InstanceId, "i-1234567890abcdef0");
  EXPECT_EQ(starting.AvailabilityZone, "us-east-1d");
  EXPECT_EQ(starting.InstanceState->Code, 16);
  EXPECT_EQ(starting.InstanceState->Name, "running");
  EXPECT_EQ(starting.InstanceStatus->Status, "initializing");
  EXPECT_EQ(starting.SystemStatus->Status, "ok");
  ASSERT_EQ(starting.SystemStatus->Details->size(), 1u);
  EXPECT_EQ(starting.SystemStatus->Details->front().Name, "reachability");
  EXPECT_EQ(starting.SystemStatus->Details->front().Status, "passed");
  ASSERT_TRUE(starting.AttachedEbsStatus);
  EXPECT_EQ(starting.AttachedEbsStatus->Status, "initializing");
  EXPECT_EQ(starting.AttachedEbsStatus->Details->front().Status, "initializing");
  const instance_status& impaired = (*response.InstanceStatuses)[1];
  EXPECT_EQ(impaired.InstanceStatus->Status, "impaired");
  EXPECT_EQ(impaired.InstanceStatus->Details->front().Name, "reachability");
  EXPECT_EQ(impaired.InstanceStatus->Details->front().Status, "failed");
  EXPECT_EQ(impaired.AttachedEbsStatus, std::nullopt) << "not reported: absent, not empty";
  const instance_status& stopped = (*response.InstanceStatuses)[2];
  EXPECT_EQ(stopped.InstanceState->Name, "stopped");
  EXPECT_EQ(stopped.InstanceStatus->Status, "not-applicable");
  EXPECT_EQ(stopped.InstanceStatus->Details, std::nullopt);
}

TEST_F(ec2_client_test, describe_instance_status_follows_next_token_and_is_retried) {
  // The throttled reply belongs to the first page, so three requests make up two pages: the first
  // attempt, its retry, and the page asked for with the token.
  endpoint.reply(503, samples::request_limit_exceeded);
  endpoint.reply(200,
                 "<DescribeInstanceStatusResponse><instanceStatusSet><item><instanceId>i-1"
                 "</instanceId></item></instanceStatusSet><nextToken>page2</nextToken>"
                 "</DescribeInstanceStatusResponse>");
  endpoint.reply(200,
                 "<DescribeInstanceStatusResponse><instanceStatusSet><item><instanceId>i-2"
                 "</instanceId></item></instanceStatusSet></DescribeInstanceStatusResponse>");
  const auto response = client(3)->describe_instance_status({{}, false});
  ASSERT_EQ(endpoint.requests().size(), 3u);
  EXPECT_THAT(endpoint.requests().at(0).params,
              ElementsAre(Pair("Action", "DescribeInstanceStatus"), Pair("Version", "2016-11-15")))
      << "no IncludeAllInstances when not asked";
  EXPECT_THAT(endpoint.requests().at(2).params,
              ElementsAre(Pair("Action", "DescribeInstanceStatus"), Pair("Version", "2016-11-15"),
                          Pair("NextToken", "page2")));
  ASSERT_EQ(response.InstanceStatuses->size(), 2u);
  EXPECT_EQ(response.InstanceStatuses->at(1).InstanceId, "i-2");
}

TEST_F(ec2_client_test, describe_volumes_round_trip) {
  endpoint.reply(200, samples::describe_volumes);
  auto response = client()->describe_volumes({{"vol-1234567890abcdef0", "vol-0io1"}});
  EXPECT_THAT(
      endpoint.requests().at(0).params,
      ElementsAre(Pair("Action", "DescribeVolumes"), Pair("Version", "2016-11-15"),
                  Pair("VolumeId.1", "vol-1234567890abcdef0"), Pair("VolumeId.2", "vol-0io1")));
  expect_signed();
  ASSERT_EQ(response.Volumes->size(), 2u);
  const volume& gp3 = (*response.Volumes)[0];
  EXPECT_EQ(gp3.VolumeId, "vol-1234567890abcdef0");
  EXPECT_EQ(gp3.VolumeType, "gp3");
  EXPECT_EQ(gp3.Iops, 3000);
  EXPECT_EQ(gp3.Throughput, 125);
  EXPECT_EQ(gp3.Size, 80);
  EXPECT_EQ(gp3.State, "in-use");  // the volume's status, not its attachment's
  // An element that is present but empty reads as an empty string, while one that is missing reads
  // as nullopt. The same distinction holds for lists: this volume has no tag set at all, and the
  // next one has an empty set.
  EXPECT_EQ(gp3.SnapshotId, "");
  EXPECT_EQ(gp3.Tags, std::nullopt);
  ASSERT_TRUE(gp3.Attachments);
  ASSERT_EQ(gp3.Attachments->size(), 1u);
  EXPECT_EQ(gp3.Attachments->front().InstanceId, "i-1234567890abcdef0");
  EXPECT_EQ(gp3.Attachments->front().Device, "/dev/sdh");
  EXPECT_EQ(gp3.Attachments->front().State, "attached");
  const volume& standard = (*response.Volumes)[1];
  EXPECT_EQ(standard.Attachments, std::nullopt);
  EXPECT_EQ(standard.Iops, std::nullopt);
  EXPECT_EQ(standard.Throughput, std::nullopt);
  EXPECT_EQ(standard.Tags, std::vector<tag>{});
}

TEST_F(ec2_client_test, run_instances_round_trip_with_a_generated_client_token) {
  endpoint.reply(200, samples::run_instances);
  run_instances_request r;
  r.ImageId = "ami-0abcdef1234567890";
  r.InstanceType = "t3.micro";
  r.KeyName = "my key";
  r.SecurityGroupIds = {"sg-0123456789abcdef0"};
  r.SubnetId = "subnet-0123456789abcdef0";
  r.TagSpecifications = {{"instance", {{"Name", "web 1"}, {"RestoredByOstrel", "True"}}}};
  // Market options with nothing filled in must add no parameter to the request; the full list
  // below would show one.
  r.InstanceMarketOptions = instance_market_options{};
  r.IamInstanceProfile =
      iam_instance_profile_specification{"arn:aws:iam::123456789012:instance-profile/app", {}};
  auto response = client()->run_instances(r);

  auto sent = endpoint.requests().at(0);
  std::string token = sent.param("ClientToken");
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  // The value is random, so it is read back from the request and used in the expected list.
  EXPECT_THAT(token, testing::MatchesRegex(
                         "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(
      sent.params,
      ElementsAre(Pair("Action", "RunInstances"), Pair("Version", "2016-11-15"),
                  Pair("ImageId", "ami-0abcdef1234567890"), Pair("InstanceType", "t3.micro"),
                  Pair("KeyName", "my key"), Pair("MaxCount", "1"), Pair("MinCount", "1"),
                  Pair("SecurityGroupId.1", "sg-0123456789abcdef0"),
                  Pair("SubnetId", "subnet-0123456789abcdef0"), Pair("ClientToken", token),
                  Pair("IamInstanceProfile.Arn", "arn:aws:iam::123456789012:instance-profile/app"),
                  Pair("TagSpecification.1.ResourceType", "instance"),
                  Pair("TagSpecification.1.Tag.1.Key", "Name"),
                  Pair("TagSpecification.1.Tag.1.Value", "web 1"),
                  Pair("TagSpecification.1.Tag.2.Key", "RestoredByOstrel"),
                  Pair("TagSpecification.1.Tag.2.Value", "True")));
  expect_signed();
  EXPECT_EQ(response.ReservationId, "r-1234567890abcdef0");
  ASSERT_EQ(response.Instances->size(), 1u);
  EXPECT_EQ(response.Instances->front().InstanceId, "i-0newinstance000");
  EXPECT_EQ(response.Instances->front().State->Name, "pending");
}

TEST_F(ec2_client_test, create_volume_round_trip_keeps_a_given_client_token) {
  endpoint.reply(200, samples::create_volume);
  create_volume_request r;
  r.AvailabilityZone = "us-east-1a";
  r.SnapshotId = "snap-1234567890abcdef0";
  r.VolumeType = "gp3";
  r.Size = 8;
  r.Iops = 3000;
  r.Throughput = 125;
  r.TagSpecifications = {{"volume", {{"Name", "data"}}}};
  // A token set by the caller is sent unchanged. The client makes one up only when this field is
  // left empty, as in the RunInstances test above.
  r.ClientToken = "c0ffee00-0000-4000-8000-000000000001";
  auto response = client()->create_volume(r);
  EXPECT_THAT(
      endpoint.requests().at(0).params,
      ElementsAre(Pair("Action", "CreateVolume"), Pair("Version", "2016-11-15"),
                  Pair("AvailabilityZone", "us-east-1a"), Pair("Iops", "3000"), Pair("Size", "8"),
                  Pair("SnapshotId", "snap-1234567890abcdef0"), Pair("VolumeType", "gp3"),
                  Pair("TagSpecification.1.ResourceType", "volume"),
                  Pair("TagSpecification.1.Tag.1.Key", "Name"),
                  Pair("TagSpecification.1.Tag.1.Value", "data"), Pair("Throughput", "125"),
                  Pair("ClientToken", "c0ffee00-0000-4000-8000-000000000001")));
  expect_signed();
  EXPECT_EQ(response.VolumeId, "vol-0newvolnewvol000");
  EXPECT_EQ(response.State, "creating");
  EXPECT_EQ(response.AvailabilityZone, "us-east-1a");
}

// The volume initialization calls, with replies shaped as the EC2 API
// Reference gives them.
TEST_F(ec2_client_test, initialization_calls_round_trip) {
  // The three replies are queued up front and handed out in order, so the calls below must follow
  // the same sequence: snapshot restores, volume status, volume creation.
  endpoint.reply(200,
                 "<DescribeFastSnapshotRestoresResponse xmlns=\"http://ec2.amazonaws.com/doc/"
                 "2016-11-15/\"><requestId>r-1</requestId><fastSnapshotRestoreSet><item>"
                 "<snapshotId>snap-1</snapshotId><availabilityZone>us-east-1a</availabilityZone>"
                 "<availabilityZoneId>use1-az1</availabilityZoneId><state>enabled</state>"
                 "<stateTransitionReason>Client.UserInitiated - Lifecycle state transition"
                 "</stateTransitionReason><ownerId>123456789012</ownerId>"
                 "<enabledTime>2026-12-01T10:00:00.000Z</enabledTime></item>"
                 "</fastSnapshotRestoreSet></DescribeFastSnapshotRestoresResponse>");
  endpoint.reply(200,
                 "<DescribeVolumeStatusResponse xmlns=\"http://ec2.amazonaws.com/doc/"
                 "2016-11-15/\"><requestId>r-2</requestId><volumeStatusSet><item>"
                 "<volumeId>vol-1</volumeId><availabilityZone>us-east-1a</availabilityZone>"
                 "<volumeStatus><status>ok</status><details><item><name>io-enabled</name>"
                 "<status>passed</status></item></details></volumeStatus><eventsSet/>"
                 "<actionsSet/><initializationStatusDetails><initializationType>"
                 "provisioned-rate</initializationType><progress>35</progress>"
                 "<estimatedTimeToCompleteInSeconds>280</estimatedTimeToCompleteInSeconds>"
                 "</initializationStatusDetails></item><item><volumeId>vol-2</volumeId>"
                 "<volumeStatus><status>ok</status></volumeStatus></item></volumeStatusSet>"
                 "</DescribeVolumeStatusResponse>");
  endpoint.reply(200, samples::create_volume);
  auto ec2 = client();
  // Filters are numbered from 1, and so are the values within each: two snapshot ids become
  // Filter.1.Value.1 and Filter.1.Value.2, and the zone opens Filter.2.
  const auto fsr = ec2->describe_fast_snapshot_restores(
      {{{"snapshot-id", {"snap-1", "snap-2"}}, {"availability-zone", {"us-east-1a"}}}});
  EXPECT_THAT(
      endpoint.requests().at(0).params,
      ElementsAre(Pair("Action", "DescribeFastSnapshotRestores"), Pair("Version", "2016-11-15"),
                  Pair("Filter.1.Name", "snapshot-id"), Pair("Filter.1.Value.1", "snap-1"),
                  Pair("Filter.1.Value.2", "snap-2"), Pair("Filter.2.Name", "availability-zone"),
                  Pair("Filter.2.Value.1", "us-east-1a")));
  ASSERT_EQ(fsr.FastSnapshotRestores->size(), 1u);
  EXPECT_EQ(fsr.FastSnapshotRestores->front().SnapshotId, "snap-1");
  EXPECT_EQ(fsr.FastSnapshotRestores->front().AvailabilityZone, "us-east-1a");
  EXPECT_EQ(fsr.FastSnapshotRestores->front().State, "enabled");

  const auto status = ec2->describe_volume_status({{"vol-1", "vol-2"}});
  EXPECT_THAT(endpoint.requests().at(1).params,
              ElementsAre(Pair("Action", "DescribeVolumeStatus"), Pair("Version", "2016-11-15"),
                          Pair("VolumeId.1", "vol-1"), Pair("VolumeId.2", "vol-2")));
  ASSERT_EQ(status.VolumeStatuses->size(), 2u);
  const auto& loading = status.VolumeStatuses->front();
  EXPECT_EQ(loading.VolumeId, "vol-1");
  EXPECT_EQ(loading.VolumeStatus->Status, "ok");
  ASSERT_TRUE(loading.InitializationStatusDetails);
  EXPECT_EQ(loading.InitializationStatusDetails->InitializationType, "provisioned-rate");
  EXPECT_EQ(loading.InitializationStatusDetails->Progress, 35);
  EXPECT_EQ(loading.InitializationStatusDetails->EstimatedTimeToCompleteInSeconds, 280);
  // The second volume's item has no initialization details, which must come out as absent and not
  // as a record with zero progress.
  EXPECT_EQ((*status.VolumeStatuses)[1].InitializationStatusDetails, std::nullopt);

  create_volume_request r;
  r.AvailabilityZone = "us-east-1a";
  r.SnapshotId = "snap-1";
  r.ClientToken = "c0ffee00-0000-4000-8000-000000000001";
  // Sent as its own parameter at the end of the list. The CreateVolume test above leaves it unset
  // and expects no such parameter.
  r.VolumeInitializationRate = 300;
  ec2->create_volume(r);
  EXPECT_THAT(endpoint.requests().at(2).params,
              ElementsAre(Pair("Action", "CreateVolume"), Pair("Version", "2016-11-15"),
                          Pair("AvailabilityZone", "us-east-1a"), Pair("SnapshotId", "snap-1"),
                          Pair("ClientToken", "c0ffee00-0000-4000-8000-000000000001"),
                          Pair("VolumeInitializationRate", "300")));
}

TEST_F(ec2_client_test, state_changing_calls_round_trip) {
  endpoint.reply(200, samples::stop_instances);
  endpoint.reply(200, samples::detach_volume);
  endpoint.reply(200, samples::attach_volume);
  endpoint.reply(200, samples::modify_instance_attribute);
  endpoint.reply(200, samples::start_instances);
  auto ec2 = client();
  ec2->stop_instances({{"i-1234567890abcdef0"}});
  ec2->detach_volume({"vol-1234567890abcdef0"});
  ec2->attach_volume({"/dev/sdf", "i-1234567890abcdef0", "vol-0newvolnewvol000"});
  // The nested mapping is flattened into dotted names with a 1-based index, and the flag is
  // written as the word "true".
  ec2->modify_instance_attribute(
      {"i-1234567890abcdef0",
       "blockDeviceMapping",
       {{"/dev/sdf", ebs_instance_block_device_specification{true, "vol-0newvolnewvol000"}}}});
  ec2->start_instances({{"i-1234567890abcdef0"}});

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_THAT(requests[0].params,
              ElementsAre(Pair("Action", "StopInstances"), Pair("Version", "2016-11-15"),
                          Pair("InstanceId.1", "i-1234567890abcdef0")));
  EXPECT_THAT(requests[1].params,
              ElementsAre(Pair("Action", "DetachVolume"), Pair("Version", "2016-11-15"),
                          Pair("VolumeId", "vol-1234567890abcdef0")));
  EXPECT_THAT(requests[2].params,
              ElementsAre(Pair("Action", "AttachVolume"), Pair("Version", "2016-11-15"),
                          Pair("Device", "/dev/sdf"), Pair("InstanceId", "i-1234567890abcdef0"),
                          Pair("VolumeId", "vol-0newvolnewvol000")));
  EXPECT_THAT(requests[3].params,
              ElementsAre(Pair("Action", "ModifyInstanceAttribute"), Pair("Version", "2016-11-15"),
                          Pair("Attribute", "blockDeviceMapping"),
                          Pair("BlockDeviceMapping.1.DeviceName", "/dev/sdf"),
                          Pair("BlockDeviceMapping.1.Ebs.DeleteOnTermination", "true"),
                          Pair("BlockDeviceMapping.1.Ebs.VolumeId", "vol-0newvolnewvol000"),
                          Pair("InstanceId", "i-1234567890abcdef0")));
  EXPECT_THAT(requests[4].params,
              ElementsAre(Pair("Action", "StartInstances"), Pair("Version", "2016-11-15"),
                          Pair("InstanceId.1", "i-1234567890abcdef0")));
  expect_signed();
  // Credentials are asked for before every request, so refreshed keys are used.
  EXPECT_EQ(credential_calls, 5);
}

TEST_F(ec2_client_test, session_credentials_send_the_security_token) {
  aws_credentials temporary = test_keys;
  temporary.session_token = "AQoDYXdzEXAMPLESESSIONTOKEN";
  endpoint.reply(200, samples::detach_volume);
  client(3, temporary)->detach_volume({"vol-1"});
  auto r = endpoint.requests().at(0);
  EXPECT_EQ(r.headers.find("X-Amz-Security-Token")->second, "AQoDYXdzEXAMPLESESSIONTOKEN");
  // The token must be covered by the signature, not merely sent. The comma at the end of the match
  // shows that the list of signed headers ends with it.
  EXPECT_THAT(
      r.headers.find("Authorization")->second,
      testing::HasSubstr("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"));
  expect_signed();
}

TEST_F(ec2_client_test, a_rejected_call_throws_the_service_error_without_retrying) {
  // A 400 with this code is the service's final word, so a single reply is queued and no backoff
  // may take place.
  endpoint.reply(400, samples::instance_not_found);
  try {
    client()->describe_instances({{"i-0abc"}});
    FAIL() << "no error";
  } catch (const service_error& e) {
    // The whole text is compared, since the code, the operation and the service's message all have
    // to reach the operator. The same facts are also available as fields, for callers that act on
    // them.
    EXPECT_STREQ(e.what(),
                 "An error occurred (InvalidInstanceID.NotFound) when calling the "
                 "DescribeInstances operation: "
                 "The instance ID 'i-0abc' does not exist");
    EXPECT_EQ(e.code, "InvalidInstanceID.NotFound");
    EXPECT_EQ(e.operation, "DescribeInstances");
    EXPECT_EQ(e.http_status, 400);
  }
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ec2_client_test, throttling_is_retried_with_backoff_then_succeeds) {
  endpoint.reply(503, samples::request_limit_exceeded);
  // Throttling can also come with status 400, the status of ordinary refusals. The client must go
  // by the code here and not by the status alone.
  endpoint.reply(400,
                 "<Response><Errors><Error><Code>Throttling</Code><Message>Rate exceeded</Message>"
                 "</Error></Errors></Response>");
  endpoint.reply(200, samples::detach_volume);
  client()->detach_volume({"vol-1"});
  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  // A retry repeats the call exactly; nothing in the parameters may depend on the attempt.
  EXPECT_EQ(requests[2].params, requests[0].params);
  // min(rand * 2^(k-1), 20 s) with rand fixed at 0.5.
  EXPECT_THAT(sleeps, ElementsAre(500ms, 1000ms));
  expect_signed();
}

TEST_F(ec2_client_test, retries_are_logged_at_debug_without_secrets) {
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>(
      base::logger_name, std::make_shared<spdlog::sinks::ostream_sink_st>(log));
  // Lets debug lines through, as the retry message is logged at that level and a higher threshold
  // would leave the log empty.
  logger->set_level(spdlog::level::trace);
  logger->set_pattern("%l %v");
  spdlog::register_logger(logger);
  // Removes the logger however the test ends. The sink writes into the local stream above, so the
  // registered logger must be gone before that stream is; being declared last, this guard is
  // destroyed first.
  struct drop_logger {
    ~drop_logger() { spdlog::drop(base::logger_name); }
  } dropped;

  aws_credentials temporary = test_keys;
  temporary.session_token = "SESSIONTOKENSECRETPART";
  endpoint.reply(503, samples::request_limit_exceeded);
  endpoint.reply(200, samples::detach_volume);
  client(3, temporary)->detach_volume({"vol-1"});
  // Makes sure that everything logged has reached the stream before its text is examined.
  logger->flush();
  // The delay in the message is 0.5 times one second, printed with two decimals. The checks after
  // it look for the secret key and the session token, both of which the client held while it
  // logged.
  EXPECT_THAT(log.str(),
              testing::HasSubstr("debug DetachVolume attempt 1 of 3 failed, retrying in 0.50 s: "
                                 "An error occurred (RequestLimitExceeded)"));
  EXPECT_THAT(log.str(), testing::Not(testing::HasSubstr(temporary.secret_access_key)));
  EXPECT_THAT(log.str(), testing::Not(testing::HasSubstr("SESSIONTOKENSECRETPART")));
}

TEST_F(ec2_client_test, the_last_attempt_s_error_is_thrown_after_all_attempts) {
  for (int i = 0; i < 3; ++i) endpoint.reply(500, samples::internal_error);
  // The inner handler checks the code and then rethrows, because EXPECT_THROW has to see the
  // exception itself to judge its type.
  EXPECT_THROW(
      {
        try {
          client()->describe_volumes({{"vol-1"}});
        } catch (const service_error& e) {
          EXPECT_EQ(e.code, "InternalError");
          throw;
        }
      },
      service_error);
  EXPECT_EQ(endpoint.requests().size(), 3u);
  EXPECT_EQ(sleeps.size(), 2u);
}

TEST_F(ec2_client_test, max_attempts_bounds_the_retries) {
  for (int i = 0; i < 5; ++i) endpoint.reply(503, samples::request_limit_exceeded);
  EXPECT_THROW(client(5)->detach_volume({"vol-1"}), service_error);
  EXPECT_EQ(endpoint.requests().size(), 5u);
  // Five attempts leave four gaps, each twice as long as the one before.
  EXPECT_THAT(sleeps, ElementsAre(500ms, 1000ms, 2000ms, 4000ms));
}

TEST_F(ec2_client_test, run_instances_retried_after_a_500_carries_the_same_client_token) {
  endpoint.reply(500, samples::internal_error);
  endpoint.reply(200, samples::run_instances);
  endpoint.reply(200, samples::run_instances);
  auto ec2 = client();
  run_instances_request r;
  r.ImageId = "ami-1";
  // Called twice with the same request object, which has no token of its own. The client must not
  // write the generated token back into it, or the second launch would pass for a repeat of the
  // first and start nothing new.
  ec2->run_instances(r);
  ec2->run_instances(r);
  auto requests = endpoint.requests();
  // The first call takes two requests, the 500 and its retry, and the second call takes the third.
  // Tokens must therefore match between requests 0 and 1 and differ between 1 and 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].param("ClientToken"), requests[1].param("ClientToken"));
  EXPECT_NE(requests[1].param("ClientToken"), requests[2].param("ClientToken"))
      << "a new logical call must not reuse the previous call's token";
}

TEST_F(ec2_client_test, a_proxy_error_page_is_classified_by_its_status) {
  // The body is HTML, so there is no error code to read and the status stands in for it. Three
  // replies are needed because a 502 is retried up to the attempt limit.
  for (int i = 0; i < 3; ++i) {
    endpoint.reply({502, "<html><body>Bad gateway</body></html>", "text/html", {}});
  }
  try {
    client()->detach_volume({"vol-1"});
    FAIL() << "no error";
  } catch (const service_error& e) {
    EXPECT_EQ(e.code, "502");
    EXPECT_EQ(e.http_status, 502);
    // The page itself says "Bad gateway" with a small g, so this match shows that the text comes
    // from the status and not from the body.
    EXPECT_THAT(e.what(), testing::HasSubstr("Bad Gateway"));
  }
  EXPECT_EQ(endpoint.requests().size(), 3u);
}

TEST_F(ec2_client_test, unusable_success_replies_are_response_errors) {
  // The cases cover text that is not XML, a document cut off midway, an empty body, another
  // operation's root element, and a field of the wrong type. Where the operation's name is known
  // to matter, the expected text includes it.
  struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {"not xml at all", "DescribeVolumes: the reply is not a readable XML document"},
      {"<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1", "not a readable XML document"},
      {"", "not a readable XML document"},
      {"<DescribeInstancesResponse/>",
       "root element <DescribeInstancesResponse> instead of <DescribeVolumesResponse>"},
      {"<DescribeVolumesResponse><volumeSet><item><size>big</size></item></volumeSet></"
       "DescribeVolumesResponse>",
       "DescribeVolumes: element 'size' is not an integer: 'big'"},
  };
  auto ec2 = client();
  for (const auto& c : cases) {
    endpoint.reply(200, c.body);
    try {
      ec2->describe_volumes({{"vol-1"}});
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const response_error& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.expected)) << c.body;
    }
  }
  // Each case queues a single reply, so a count equal to the number of cases means that each call
  // sent exactly one request.
  EXPECT_EQ(endpoint.requests().size(), std::size(cases)) << "a bad reply is not retried";
}

TEST_F(ec2_client_test, a_time_out_is_retried_then_reported_as_a_transport_error) {
  // Shared with the endpoint's reply hooks, which may still be waiting when the client has given
  // up. The shared pointer keeps the gate alive for them.
  auto held = std::make_shared<testing_support::gate>();
  auto hold = [held] { held->wait(); };
  endpoint.reply({200, samples::detach_volume, "text/xml", hold});
  endpoint.reply({200, samples::detach_volume, "text/xml", hold});
  // Must come before client(), which copies the value. With two attempts the test waits about 0.3
  // seconds in all, since this limit is measured in real time.
  total_timeout = 150ms;
  EXPECT_THROW(client(2)->detach_volume({"vol-1"}), transport_error);
  // Lets the held replies finish. Without it the hooks would go on waiting after the client has
  // timed out.
  held->release();
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(ec2_client_test, an_interrupt_aborts_the_call_in_flight_and_is_not_retried) {
  auto held = std::make_shared<testing_support::gate>();
  // Set while the endpoint is serving the request and read by the client's interrupt check, hence
  // atomic.
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  endpoint.reply({200, samples::detach_volume, "text/xml", [held, arrived] {
                    *arrived = true;
                    held->wait();
                  }});
  auto ec2 = client();
  // The operator presses Ctrl-C while the server holds the request.
  interrupt_hook = [arrived] {
    if (*arrived) throw operator_interrupt{};
  };
  EXPECT_THROW(ec2->detach_volume({"vol-1"}), operator_interrupt);
  // The interrupted client no longer waits for the reply, but the endpoint's hook is still blocked
  // on the gate and has to be let go.
  held->release();
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ec2_client_test, describe_snapshots_follows_next_token_over_three_pages) {
  // The token contains "=", "/" and "+", which have a meaning of their own in a form body. It
  // comes back intact only if the client encodes it.
  endpoint.reply(200, samples::snapshots_page(samples::snapshot_item("snap-1", "vol-a") +
                                                  samples::snapshot_item("snap-2", "vol-b"),
                                              "<nextToken>eyJ2IjoxfQ==/+page2</nextToken>"));
  // A page without items but with a token is not the end of the listing. The last page carries an
  // empty nextToken element, which must count as no token.
  endpoint.reply(200, samples::snapshots_page("", "<nextToken>page3</nextToken>"));
  endpoint.reply(
      200, samples::snapshots_page(samples::snapshot_item("snap-3", "vol-a"), "<nextToken/>"));
  describe_snapshots_request r;
  r.Filters = {{"volume-id", {"vol-a", "vol-b"}}};
  auto response = client()->describe_snapshots(r);

  ASSERT_TRUE(response.Snapshots);
  std::vector<std::string> ids;
  for (const auto& s : *response.Snapshots) ids.push_back(s.SnapshotId);
  EXPECT_THAT(ids, ElementsAre("snap-1", "snap-2", "snap-3"));

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  query_params first{{"Action", "DescribeSnapshots"},
                     {"Version", "2016-11-15"},
                     {"Filter.1.Name", "volume-id"},
                     {"Filter.1.Value.1", "vol-a"},
                     {"Filter.1.Value.2", "vol-b"}};
  EXPECT_EQ(requests[0].params, first);
  // Later pages repeat the action and the filters and add the token at the end. Without the
  // filters the continued listing would not be the same query.
  query_params second = first;
  second.emplace_back("NextToken", "eyJ2IjoxfQ==/+page2");
  EXPECT_EQ(requests[1].params, second);
  EXPECT_EQ(requests[2].param("NextToken"), "page3");
  expect_signed();
}

TEST_F(ec2_client_test, a_token_that_comes_back_twice_in_a_row_ends_paging_with_an_error) {
  // The token in the second reply is the one that was just used to ask for it, so going on would
  // fetch the same page again. The error comes after two requests.
  endpoint.reply(200, samples::snapshots_page("", "<nextToken>t1</nextToken>"));
  endpoint.reply(200, samples::snapshots_page("", "<nextToken>t1</nextToken>"));
  EXPECT_THROW(client()->describe_snapshots({}), response_error);
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

}  // namespace
}  // namespace cloud

namespace cloud {
namespace {

TEST_F(ec2_client_test, backoff_doubles_up_to_twenty_seconds) {
  for (int i = 0; i < 8; ++i) endpoint.reply(503, samples::request_limit_exceeded);
  EXPECT_THROW(client(8)->detach_volume({"vol-1"}), service_error);
  // Seven delays for eight attempts. The seventh would be 0.5 times 64, or 32 seconds, and is cut
  // to 20.
  EXPECT_THAT(sleeps, ElementsAre(500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 20000ms));
}

// Sets environment variables for one test and puts the old values back.
class scoped_env {
 public:
  void set(const char* name, const std::string& value) {
    // The old value has to be saved before the change, or the destructor would put back the new
    // one.
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~scoped_env() {
    // Undone in reverse because a name may have been changed more than once. SetUp unsets
    // AWS_PROFILE and a test then sets it, which saves the original first and "unset" second;
    // going backwards, the original is written last and remains.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    // A variable that was not set is saved as nullopt and later unset again, which differs from
    // setting it to an empty string. The value is copied because the pointer from getenv may not
    // survive the change that follows.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Isolates client creation from the machine it runs on: the listed AWS variables are cleared, and
// both profile files are looked for in a temporary directory, where they do not exist until a test
// writes them.
class ec2_client_factory_test : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, as mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/ostrel-cloud-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    for (const char* name :
         {"AWS_ENDPOINT_URL_EC2", "AWS_ENDPOINT_URL", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
          "AWS_MAX_ATTEMPTS", "AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
          "AWS_SESSION_TOKEN", "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE",
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI"}) {
      env.unset(name);
    }
    env.set("AWS_CONFIG_FILE", dir + "/config");
    env.set("AWS_SHARED_CREDENTIALS_FILE", dir + "/credentials");
    // Keeps the search for credentials from turning to the instance metadata service when the test
    // runs on an EC2 machine.
    env.set("AWS_EC2_METADATA_DISABLED", "true");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the client reads the file.
    std::ofstream(dir + "/" + name) << text;
  }
  // The credentials file with the test keys under [restore].
  void write_restore_keys() {
    write("credentials", "[restore]\naws_access_key_id = " + test_keys.access_key_id +
                             "\naws_secret_access_key = " + test_keys.secret_access_key + "\n");
  }
  // The Authorization header of the first request the endpoint received.
  std::string first_authorization() {
    return endpoint.requests().at(0).headers.find("Authorization")->second;
  }

  scoped_env env;
  std::string dir;
  fake_ec2_endpoint endpoint;
  // Backoff without waiting, as the retry test here would otherwise sleep. The remaining hooks
  // stay as client_hooks leaves them.
  client_hooks hooks = [] {
    client_hooks h;
    h.sleep = [](std::chrono::milliseconds) {};
    return h;
  }();
};

TEST_F(ec2_client_factory_test, environment_overrides_choose_endpoint_keys_and_attempts) {
  env.set("AWS_ACCESS_KEY_ID", test_keys.access_key_id);
  env.set("AWS_SECRET_ACCESS_KEY", test_keys.secret_access_key);
  env.set("AWS_ENDPOINT_URL_EC2", endpoint.url());
  // Nothing is expected to listen on port 1, so a client that chose this address would not reach
  // the fake endpoint and the request count below would be wrong.
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:1/");  // the EC2-specific one wins
  env.set("AWS_MAX_ATTEMPTS", "2");
  // Two replies for the two attempts allowed by AWS_MAX_ATTEMPTS. Exactly two requests then show
  // that the variable was read and obeyed.
  endpoint.reply(503, samples::request_limit_exceeded);
  endpoint.reply(503, samples::request_limit_exceeded);
  auto ec2 = make_ec2_client({"us-east-1", hooks, {}});
  EXPECT_THROW(ec2->detach_volume({"vol-1"}), service_error);
  ASSERT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.requests()[0].signature_problem, "");
  EXPECT_THAT(first_authorization(), testing::HasSubstr("/us-east-1/ec2/aws4_request"));
}

TEST_F(ec2_client_factory_test, the_profile_in_aws_profile_gives_keys_and_endpoint) {
  env.set("AWS_PROFILE", "restore");
  // The config file heads the section with "profile restore", whereas the credentials file uses
  // plain "restore". Both must be found from the one name in AWS_PROFILE, giving the endpoint from
  // one file and the keys from the other.
  write("config", "[profile restore]\nregion = eu-west-1\nendpoint_url = " + endpoint.url() + "\n");
  write_restore_keys();
  endpoint.reply(200, samples::detach_volume);
  make_ec2_client({"eu-west-1", hooks, {}})->detach_volume({"vol-1"});
  ASSERT_EQ(endpoint.requests().size(), 1u);
  // An empty problem means that the signature matched, so the secret key was read from the file
  // correctly and not just the key id checked below.
  EXPECT_EQ(endpoint.requests()[0].signature_problem, "");
  EXPECT_THAT(first_authorization(), testing::HasSubstr("Credential=AKIDEXAMPLE/"));
}

// The driver names the profile in the configuration; the process's own
// AWS_PROFILE then plays no part.
TEST_F(ec2_client_factory_test, the_configured_profile_wins_over_aws_profile) {
  env.set("AWS_PROFILE", "elsewhere");
  // The profile named by AWS_PROFILE points at port 1 and has no keys, so the call can succeed
  // only through the profile passed to make_ec2_client.
  write("config", "[profile restore]\nendpoint_url = " + endpoint.url() +
                      "\n[profile elsewhere]\nendpoint_url = http://127.0.0.1:1/\n");
  write_restore_keys();
  endpoint.reply(200, samples::detach_volume);
  make_ec2_client({"eu-west-1", hooks, "restore"})->detach_volume({"vol-1"});
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_THAT(first_authorization(), testing::HasSubstr("Credential=AKIDEXAMPLE/"));
}

}  // namespace
}  // namespace cloud
