// Lifecycles and refusals of the emulated operations, run in-process as
// sequences of calls. Each step names the request, then either the error
// EC2 answers with or values the response must hold (XPath over the
// response; "count(...)" compares a node count). Values captured from one
// step (${name}) can be used in later requests and expectations.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "sandbox/operations.h"
#include "sandbox/state.h"
#include "test_world.h"

namespace {

using sandbox::params;
using pairs = std::vector<std::pair<std::string, std::string>>;

// One call and what must come of it. The runner reads error_code first: when it is set, only the
// error is compared and expect and capture are not looked at.
struct step {
  // Values may hold ${name} placeholders, but parameter names are sent as written. The runner adds
  // Version itself.
  params request;
  std::string error_code;     // empty: the call must succeed
  std::string error_message;  // a part of the message, when given
  pairs expect;               // XPath -> text (or number for count())
  pairs capture;              // name -> XPath
};

// Leaves error_code empty, which is how the runner knows that the call must succeed. With no
// expectations the step still checks that the response parses and has the right root.
step ok(params request, pairs expect = {}, pairs capture = {}) {
  return {std::move(request), "", "", std::move(expect), std::move(capture)};
}

// A refused call returns no response to query, so there is nothing to expect or capture. An empty
// message accepts whatever text comes with the code, because searching for an empty string always
// succeeds.
step refused(params request, std::string code, std::string message = "") {
  return {std::move(request), std::move(code), std::move(message), {}, {}};
}

// The steps of a case run in order against one world and share their captured values, so inserting
// or removing a step can change what later ones see. Nothing carries over between cases.
struct lifecycle_case {
  const char* name;
  std::vector<step> steps;
  // Replaces the whole "lifecycle" value of the scenario, so settings not named here are absent
  // from it rather than inherited from the test world.
  const char* knobs = "{}";  // the scenario's "lifecycle"
};

// Kept as std::string so that the case table can join them to literals with +, as in the expected
// error messages.
const std::string I1 = sandbox_test::running_instance;
const std::string I2 = sandbox_test::stopped_instance;
const std::string root1 = sandbox_test::running_root;
const std::string data1 = sandbox_test::running_data;
const std::string root2 = sandbox_test::stopped_root;
const std::string spare_a = sandbox_test::spare_zone_a;
const std::string spare_b = sandbox_test::spare_zone_b;

// Without an index, evaluate() reads the first matching instance, while count() covers those of
// all reservations. An index put straight after this path would count within each reservation, not
// over the whole response.
const std::string inst = "/DescribeInstancesResponse/reservationSet/item/instancesSet/item";
const std::string vol = "/DescribeVolumesResponse/volumeSet/item";
// All snapshots sit under one snapshotSet, so [1] and [2] appended to this path pick the first and
// second of the response.
const std::string snaps = "/DescribeSnapshotsResponse/snapshotSet/item";

// Describing is not a neutral read here: it can use up a transitional state, such as pending on
// the first describe and running on the next. An extra describe in a case therefore shifts the
// states that follow.
params describe_instance(const std::string& id) {
  return {{"Action", "DescribeInstances"}, {"InstanceId.1", id}};
}
// Describing a volume can also move it on: with the default knobs a new volume is creating on the
// first describe and available on the second.
params describe_volume(const std::string& id) {
  return {{"Action", "DescribeVolumes"}, {"VolumeId.1", id}};
}
params stop(const std::string& id) { return {{"Action", "StopInstances"}, {"InstanceId.1", id}}; }
params start(const std::string& id) { return {{"Action", "StartInstances"}, {"InstanceId.1", id}}; }
// Names only the volume; the expected response shows that the operation finds the instance and
// device from the attachment.
params detach(const std::string& id) { return {{"Action", "DetachVolume"}, {"VolumeId", id}}; }
// The arguments are volume, instance, device. All three are plain strings, so the compiler will
// not notice a swapped pair.
params attach(const std::string& vol_id, const std::string& instance_id,
              const std::string& device) {
  return {{"Action", "AttachVolume"},
          {"VolumeId", vol_id},
          {"InstanceId", instance_id},
          {"Device", device}};
}

// A complete launch request that cases vary through with(). It names a subnet and no zone, and the
// first case expects us-east-1b to follow from that subnet. The two tag specifications differ, so
// the case can tell the tags of the instance (Name, RestoredByOstrel) from those of its root
// volume (team).
params run_request(const std::string& token = "") {
  params p = {{"Action", "RunInstances"},
              {"ImageId", "ami-00000000000000001"},
              {"InstanceType", "t3.micro"},
              {"KeyName", "k1"},
              {"MaxCount", "1"},
              {"MinCount", "1"},
              {"SecurityGroupId.1", "sg-00000000000000001"},
              {"SubnetId", "subnet-0000000000000000b"},
              {"TagSpecification.1.ResourceType", "instance"},
              {"TagSpecification.1.Tag.1.Key", "Name"},
              {"TagSpecification.1.Tag.1.Value", "clone"},
              {"TagSpecification.1.Tag.2.Key", "RestoredByOstrel"},
              {"TagSpecification.1.Tag.2.Value", "True"},
              {"TagSpecification.2.ResourceType", "volume"},
              {"TagSpecification.2.Tag.1.Key", "team"},
              {"TagSpecification.2.Tag.1.Value", "db"},
              {"IamInstanceProfile.Arn", "arn:aws:iam::111122223333:instance-profile/app"}};
  // An empty token leaves the parameter out altogether, so two plain run requests launch two
  // instances. With the same token the second call must return the first instance.
  if (!token.empty()) p["ClientToken"] = token;
  return p;
}

// The defaults fit snapshot snap-00000000000000001, whose minimum size is 8: 10 is accepted and 4
// is refused. Snapshot snap-00000000000000002 is 20 in size, so the case that restores it raises
// Size to 20. The default zone is the one in which the result can be attached to I1.
params create_volume(const std::string& snapshot, const std::string& zone = "us-east-1a") {
  return {{"Action", "CreateVolume"},
          {"AvailabilityZone", zone},
          {"SnapshotId", snapshot},
          {"VolumeType", "gp3"},
          {"Size", "10"},
          {"Iops", "3000"},
          {"Throughput", "125"},
          {"TagSpecification.1.ResourceType", "volume"},
          {"TagSpecification.1.Tag.1.Key", "Name"},
          {"TagSpecification.1.Tag.1.Value", "restored"}};
}

// Overwrites a parameter that is present and adds one that is not; it cannot remove any. The
// request is taken by value, so the change stays in the copy that is returned. For example,
// {"Size", "4"} replaces the 10 from create_volume, while {"DryRun", "true"} is added to a stop
// request.
params with(params p, const pairs& more) {
  for (const auto& [k, v] : more) p[k] = v;
  return p;
}

// Serves both to capture the ID of a launched instance and, in the token case, to check that the
// repeated call returns the same one.
const std::string new_instance = "/RunInstancesResponse/instancesSet/item/instanceId";

// Transitions are measured in calls, not in time, so the position of each step matters. With
// instance_pending_describes at 3, three describes answer pending and the fourth running; without
// the knob, one answers pending and the second running. With volume_detaching_calls at 1, a single
// call after the detach still finds the volume attached: in one case that is a describe, in
// another a refused attach, after which the same attach succeeds.
std::vector<lifecycle_case> cases() {
  // The test world starts with two instances and five volumes. The tag refusals must leave exactly
  // those counts, while the token cases expect three instances or six volumes: the first call
  // creates one, the repeat creates none and the mismatched call is refused. The dry-run case
  // shows an order of checks too: a permitted stop answers DryRunOperation, but detaching the root
  // volume of a running instance still answers IncorrectInstanceState.
  return {
      {"run_instances_launches_pending_then_running_with_root_volume",
       {ok(run_request(),
           {{"/RunInstancesResponse/instancesSet/item/instanceState/name", "pending"},
            {"/RunInstancesResponse/instancesSet/item/instanceState/code", "0"},
            {"/RunInstancesResponse/instancesSet/item/placement/availabilityZone", "us-east-1b"},
            {"count(/RunInstancesResponse/instancesSet/item/blockDeviceMapping/item)", "0"}},
           {{"id", new_instance}}),
        ok(describe_instance("${id}"), {{inst + "/instanceState/name", "pending"}}),
        ok(describe_instance("${id}"),
           {{inst + "/instanceState/name", "running"},
            {inst + "/instanceState/code", "16"},
            {inst + "/imageId", "ami-00000000000000001"},
            {inst + "/keyName", "k1"},
            {inst + "/subnetId", "subnet-0000000000000000b"},
            {inst + "/groupSet/item/groupId", "sg-00000000000000001"},
            {inst + "/groupSet/item/groupName", "web"},
            {inst + "/iamInstanceProfile/arn", "arn:aws:iam::111122223333:instance-profile/app"},
            {inst + "/rootDeviceName", "/dev/xvda"},
            {inst + "/blockDeviceMapping/item/deviceName", "/dev/xvda"},
            {inst + "/blockDeviceMapping/item/ebs/status", "attached"},
            {inst + "/blockDeviceMapping/item/ebs/deleteOnTermination", "true"},
            {inst + "/tagSet/item[1]/key", "Name"},
            {inst + "/tagSet/item[2]/value", "True"}},
           {{"root", inst + "/blockDeviceMapping/item/ebs/volumeId"}}),
        ok(describe_volume("${root}"), {{vol + "/availabilityZone", "us-east-1b"},
                                        {vol + "/snapshotId", "snap-000000000000000f0"},
                                        {vol + "/size", "8"},
                                        {vol + "/status", "in-use"},
                                        {vol + "/attachmentSet/item/instanceId", "${id}"},
                                        {vol + "/tagSet/item/key", "team"}})}},
      {"pending_lasts_as_many_describes_as_the_knob_says",
       {ok(run_request(), {}, {{"id", new_instance}}),
        ok(describe_instance("${id}"), {{inst + "/instanceState/name", "pending"}}),
        ok(describe_instance("${id}"), {{inst + "/instanceState/name", "pending"}}),
        ok(describe_instance("${id}"), {{inst + "/instanceState/name", "pending"}}),
        ok(describe_instance("${id}"), {{inst + "/instanceState/name", "running"}})},
       R"({"instance_pending_describes": 3})"},
      {"a_new_instance_may_be_unknown_for_a_few_describes",
       {ok(run_request(), {}, {{"id", new_instance}}),
        refused(describe_instance("${id}"), "InvalidInstanceID.NotFound",
                "The instance ID '${id}' does not exist"),
        refused(describe_instance("${id}"), "InvalidInstanceID.NotFound"),
        ok(describe_instance("${id}"), {{inst + "/instanceState/name", "pending"}}),
        ok(describe_instance("${id}"), {{inst + "/instanceState/name", "running"}})},
       R"({"new_instance_not_found_describes": 2})"},
      {"stop_goes_through_stopping_and_stays_stopped",
       {ok(stop(I1), {{"/StopInstancesResponse/instancesSet/item/currentState/name", "stopping"},
                      {"/StopInstancesResponse/instancesSet/item/currentState/code", "64"},
                      {"/StopInstancesResponse/instancesSet/item/previousState/name", "running"}}),
        ok(describe_instance(I1), {{inst + "/instanceState/name", "stopping"}}),
        ok(describe_instance(I1),
           {{inst + "/instanceState/name", "stopped"}, {inst + "/instanceState/code", "80"}}),
        ok(stop(I1), {{"/StopInstancesResponse/instancesSet/item/currentState/name", "stopped"},
                      {"/StopInstancesResponse/instancesSet/item/previousState/name", "stopped"}}),
        ok(describe_instance(I1), {{inst + "/instanceState/name", "stopped"}})}},
      {"start_goes_from_stopped_through_pending_to_running",
       {ok(start(I2),
           {{"/StartInstancesResponse/instancesSet/item/currentState/name", "pending"},
            {"/StartInstancesResponse/instancesSet/item/previousState/name", "stopped"}}),
        ok(describe_instance(I2), {{inst + "/instanceState/name", "pending"}}),
        ok(describe_instance(I2), {{inst + "/instanceState/name", "running"}})}},
      {"state_refusals",
       {ok(stop(I1)),
        refused(start(I1), "IncorrectInstanceState",
                "is not in a state from which it can be started"),
        ok(run_request(), {}, {{"id", new_instance}}),
        refused(stop("${id}"), "IncorrectInstanceState",
                "is not in a state from which it can be stopped"),
        refused(attach(spare_b, "${id}", "/dev/sdg"), "IncorrectInstanceState")}},
      {"detach_root_of_running_instance_is_refused",
       {refused(detach(root1), "IncorrectInstanceState",
                "Unable to detach root volume '" + root1 + "' from instance '" + I1 + "'"),
        ok(describe_volume(root1), {{vol + "/attachmentSet/item/status", "attached"}})}},
      {"detach_data_volume_goes_detaching_then_available",
       {ok(detach(data1), {{"/DetachVolumeResponse/status", "detaching"},
                           {"/DetachVolumeResponse/instanceId", I1},
                           {"/DetachVolumeResponse/device", "/dev/sdf"}}),
        ok(describe_instance(I1), {{inst + "/blockDeviceMapping/item[2]/deviceName", "/dev/sdf"},
                                   {inst + "/blockDeviceMapping/item[2]/ebs/status", "detaching"}}),
        ok(describe_volume(data1),
           {{vol + "/status", "available"}, {"count(" + vol + "/attachmentSet/item)", "0"}}),
        ok(describe_instance(I1), {{"count(" + inst + "/blockDeviceMapping/item)", "1"}}),
        refused(detach(data1), "IncorrectState",
                "Volume '" + data1 + "' is in the 'available' state.")},
       R"({"volume_detaching_calls": 1})"},
      {"detach_root_of_stopped_instance_then_start_is_refused",
       {ok(detach(root2)), ok(describe_volume(root2), {{vol + "/status", "available"}}),
        refused(start(I2), "InvalidParameterValue",
                "Instance does not have a volume attached at root (/dev/xvda)"),
        ok(attach(root2, I2, "/dev/xvda")), ok(start(I2))}},
      {"attach_goes_attaching_then_attached",
       {ok(attach(spare_a, I1, "/dev/sdg"), {{"/AttachVolumeResponse/status", "attaching"},
                                             {"/AttachVolumeResponse/device", "/dev/sdg"}}),
        ok(describe_volume(spare_a),
           {{vol + "/status", "in-use"}, {vol + "/attachmentSet/item/status", "attaching"}}),
        ok(describe_instance(I1),
           {{inst + "/blockDeviceMapping/item[3]/deviceName", "/dev/sdg"},
            {inst + "/blockDeviceMapping/item[3]/ebs/status", "attached"},
            {inst + "/blockDeviceMapping/item[3]/ebs/deleteOnTermination", "false"}})}},
      {"attach_refusals",
       {refused(attach(spare_b, I1, "/dev/sdg"), "InvalidVolume.ZoneMismatch",
                "is not in the same availability zone as instance"),
        refused(attach(data1, I2, "/dev/sdg"), "VolumeInUse"),
        refused(attach(spare_a, I1, "/dev/sdf"), "InvalidParameterValue",
                "Attachment point /dev/sdf is already in use"),
        refused(attach(spare_a, I1, "sdf!"), "InvalidParameterValue"),
        ok(create_volume("snap-00000000000000001"), {},
           {{"new", "/CreateVolumeResponse/volumeId"}}),
        refused(attach("${new}", I1, "/dev/sdh"), "IncorrectState", "'creating'"),
        refused(attach(spare_a, "i-0000000000000dead", "/dev/sdh"), "InvalidInstanceID.NotFound"),
        refused(attach("vol-0000000000000dead", I1, "/dev/sdh"), "InvalidVolume.NotFound")}},
      {"attach_in_place_of_a_detaching_volume_waits_for_the_detach",
       {ok(stop(I1)), ok(describe_instance(I1)),
        ok(describe_instance(I1), {{inst + "/instanceState/name", "stopped"}}), ok(detach(root1)),
        refused(attach(spare_a, I1, "/dev/xvda"), "InvalidParameterValue", "already in use"),
        ok(attach(spare_a, I1, "/dev/xvda")), ok(start(I1))},
       R"({"volume_detaching_calls": 1})"},
      {"create_volume_from_snapshot_goes_creating_then_available",
       {ok(create_volume("snap-00000000000000001"),
           {{"/CreateVolumeResponse/status", "creating"},
            {"/CreateVolumeResponse/snapshotId", "snap-00000000000000001"},
            {"/CreateVolumeResponse/size", "10"},
            {"/CreateVolumeResponse/iops", "3000"},
            {"/CreateVolumeResponse/throughput", "125"},
            {"/CreateVolumeResponse/tagSet/item/value", "restored"}},
           {{"new", "/CreateVolumeResponse/volumeId"}}),
        ok(describe_volume("${new}"), {{vol + "/status", "creating"}}),
        ok(describe_volume("${new}"), {{vol + "/status", "available"},
                                       {vol + "/volumeType", "gp3"},
                                       {vol + "/availabilityZone", "us-east-1a"}}),
        ok(attach("${new}", I1, "/dev/sdh"))}},
      {"create_volume_refusals",
       {refused(create_volume("snap-00000000000000002"), "IncorrectState", "pending"),
        refused(with(create_volume("snap-00000000000000001"), {{"Size", "4"}}),
                "InvalidParameterValue", "expect size >= 8GB"),
        refused(with(create_volume("snap-00000000000000001"), {{"VolumeType", "gp2"}}),
                "InvalidParameterCombination", "iops"),
        refused(create_volume("snap-0000000000000dead"), "InvalidSnapshot.NotFound",
                "The snapshot 'snap-0000000000000dead' does not exist."),
        refused(create_volume("snap-00000000000000004"), "InvalidSnapshot.NotFound"),
        refused(create_volume("snap-00000000000000001", "us-east-1z"), "InvalidParameterValue",
                "us-east-1z"),
        refused(with(create_volume("snap-00000000000000001"), {{"Iops", "2000"}}),
                "InvalidParameterValue", "minimum is 3000")}},
      {"tag_refusals_change_nothing",
       {refused(with(run_request(), {{"TagSpecification.1.Tag.2.Key", "Name"}}),
                "InvalidParameterValue", "Duplicate tag key 'Name' specified"),
        refused(with(run_request(),
                     {{"TagSpecification.1.Tag.3.Key", "aws:cloudformation:stack-name"}}),
                "InvalidParameterValue",
                "Tag keys starting with 'aws:' are reserved for internal use"),
        refused(with(create_volume("snap-00000000000000001"),
                     {{"TagSpecification.1.Tag.2.Key", "Name"}}),
                "InvalidParameterValue", "Duplicate tag key 'Name' specified"),
        refused(with(create_volume("snap-00000000000000001"),
                     {{"TagSpecification.1.ResourceType", "instance"}}),
                "InvalidParameterValue", "not a valid taggable resource type"),
        ok({{"Action", "DescribeInstances"}}, {{"count(" + inst + ")", "2"}}),
        ok({{"Action", "DescribeVolumes"}}, {{"count(" + vol + ")", "5"}})}},
      {"unknown_and_malformed_ids",
       {refused(describe_instance("i-0000000000000dead"), "InvalidInstanceID.NotFound",
                "The instance ID 'i-0000000000000dead' does not exist"),
        refused(with(describe_instance(I1), {{"InstanceId.2", "i-0000000000000dead"},
                                             {"InstanceId.3", "i-0000000000000beef"}}),
                "InvalidInstanceID.NotFound",
                "The instance IDs 'i-0000000000000dead, i-0000000000000beef' do not exist"),
        refused(describe_instance("i-123"), "InvalidInstanceID.Malformed", "Invalid id: \"i-123\""),
        refused(stop("web-1"), "InvalidInstanceID.Malformed"),
        refused(describe_volume("vol-0000000000000dead"), "InvalidVolume.NotFound"),
        refused({{"Action", "DescribeSnapshots"}, {"SnapshotId.1", "snap-0000000000000dead"}},
                "InvalidSnapshot.NotFound"),
        refused({{"Action", "RebootInstances"}}, "InvalidAction"),
        refused(with(run_request(), {{"ImageId", "ami-0000000000000dead"}}),
                "InvalidAMIID.NotFound"),
        refused(with(run_request(), {{"SubnetId", "subnet-0000000000000dead"}}),
                "InvalidSubnetID.NotFound"),
        refused(with(run_request(), {{"KeyName", "nobody"}}), "InvalidKeyPair.NotFound")}},
      {"run_instances_client_token_is_idempotent",
       {ok(run_request("tok-1"), {}, {{"id", new_instance}}),
        ok(run_request("tok-1"),
           {{new_instance, "${id}"},
            {"/RunInstancesResponse/instancesSet/item/clientToken", "tok-1"}}),
        refused(with(run_request("tok-1"), {{"InstanceType", "t3.large"}}),
                "IdempotentParameterMismatch"),
        ok({{"Action", "DescribeInstances"}}, {{"count(" + inst + ")", "3"}})}},
      {"create_volume_client_token_is_idempotent",
       {ok(with(create_volume("snap-00000000000000001"), {{"ClientToken", "v-1"}}), {},
           {{"new", "/CreateVolumeResponse/volumeId"}}),
        ok(with(create_volume("snap-00000000000000001"), {{"ClientToken", "v-1"}}),
           {{"/CreateVolumeResponse/volumeId", "${new}"}}),
        refused(
            with(create_volume("snap-00000000000000001"), {{"ClientToken", "v-1"}, {"Size", "12"}}),
            "IdempotentParameterMismatch"),
        ok({{"Action", "DescribeVolumes"}}, {{"count(" + vol + ")", "6"}})}},
      {"modify_instance_attribute_sets_delete_on_termination",
       {ok({{"Action", "ModifyInstanceAttribute"},
            {"InstanceId", I1},
            {"Attribute", "blockDeviceMapping"},
            {"BlockDeviceMapping.1.DeviceName", "/dev/sdf"},
            {"BlockDeviceMapping.1.Ebs.DeleteOnTermination", "true"},
            {"BlockDeviceMapping.1.Ebs.VolumeId", data1}},
           {{"/ModifyInstanceAttributeResponse/return", "true"}}),
        ok(describe_instance(I1),
           {{inst + "/blockDeviceMapping/item[2]/ebs/deleteOnTermination", "true"},
            {inst + "/blockDeviceMapping/item[1]/ebs/deleteOnTermination", "true"}}),
        ok(describe_volume(data1), {{vol + "/attachmentSet/item/deleteOnTermination", "true"}}),
        refused({{"Action", "ModifyInstanceAttribute"},
                 {"InstanceId", I1},
                 {"BlockDeviceMapping.1.DeviceName", "/dev/sdz"},
                 {"BlockDeviceMapping.1.Ebs.DeleteOnTermination", "true"}},
                "InvalidInstanceAttributeValue", "/dev/sdz")}},
      {"describe_snapshots_filters_and_owners",
       {ok({{"Action", "DescribeSnapshots"},
            {"Filter.1.Name", "volume-id"},
            {"Filter.1.Value.1", root1},
            {"Filter.1.Value.2", data1}},
           {{"count(" + snaps + ")", "2"},
            {snaps + "[1]/snapshotId", "snap-00000000000000001"},
            {snaps + "[2]/status", "pending"},
            {snaps + "[2]/volumeSize", "20"}}),
        ok({{"Action", "DescribeSnapshots"},
            {"Filter.1.Name", "description"},
            {"Filter.1.Value.1", "Created by CreateImage(" + I1 + ") for*"}},
           {{"count(" + snaps + ")", "1"}, {snaps + "/snapshotId", "snap-00000000000000001"}}),
        ok({{"Action", "DescribeSnapshots"},
            {"Filter.1.Name", "tag:instance-id"},
            {"Filter.1.Value.1", I1}},
           {{"count(" + snaps + ")", "1"}, {snaps + "/tagSet/item/value", I1}}),
        ok({{"Action", "DescribeSnapshots"}}, {{"count(" + snaps + ")", "4"}}),
        ok({{"Action", "DescribeSnapshots"}, {"Owner.1", "self"}}, {{"count(" + snaps + ")", "3"}}),
        ok({{"Action", "DescribeSnapshots"}, {"Owner.1", "099720109477"}},
           {{"count(" + snaps + ")", "1"}, {snaps + "/snapshotId", "snap-00000000000000003"}}),
        ok({{"Action", "DescribeSnapshots"}, {"Filter.1.Name", "volume-id"}},
           {{"count(" + snaps + ")", "0"}}),
        refused({{"Action", "DescribeSnapshots"},
                 {"Filter.1.Name", "colour"},
                 {"Filter.1.Value.1", "x"}},
                "InvalidParameterValue", "The filter 'colour' is invalid"),
        refused({{"Action", "DescribeSnapshots"},
                 {"SnapshotId.1", "snap-00000000000000001"},
                 {"MaxResults", "5"}},
                "InvalidParameterCombination")}},
      {"pending_snapshot_completes_after_its_describes",
       {ok({{"Action", "DescribeSnapshots"}, {"SnapshotId.1", "snap-00000000000000002"}},
           {{snaps + "/status", "pending"}}),
        refused(create_volume("snap-00000000000000002"), "IncorrectState"),
        ok({{"Action", "DescribeSnapshots"}, {"SnapshotId.1", "snap-00000000000000002"}},
           {{snaps + "/status", "pending"}}),
        ok({{"Action", "DescribeSnapshots"}, {"SnapshotId.1", "snap-00000000000000002"}},
           {{snaps + "/status", "completed"}, {snaps + "/progress", "100%"}}),
        ok(with(create_volume("snap-00000000000000002"), {{"Size", "20"}}))}},
      {"dry_run_answers_412_and_changes_nothing",
       {refused(with(stop(I1), {{"DryRun", "true"}}), "DryRunOperation"),
        refused(with(detach(root1), {{"DryRun", "true"}}), "IncorrectInstanceState"),
        ok(describe_instance(I1), {{inst + "/instanceState/name", "running"}})}},
  };
}

// Fills in captured values. With id captured as i-0123abcd, "The instance ID '${id}' does not
// exist" becomes "The instance ID 'i-0123abcd' does not exist". A name that was not captured stays
// as written and so shows up in the failing comparison.
std::string substitute(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    std::string key = "${" + name + "}";
    // Searches again from the start after each replacement until no placeholder is left, so a text
    // may use a name several times. This relies on a value not containing its own placeholder.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
      text.replace(at, key.size(), value);
  }
  return text;
}

// Reduces both kinds of query to a string, so that the runner can compare node counts and element
// texts in the same way.
std::string evaluate(const pugi::xml_document& doc, const std::string& xpath) {
  // A count yields a number rather than a node, so it has to be evaluated separately; select_node
  // accepts only expressions that give a node set.
  if (xpath.rfind("count(", 0) == 0) {
    double n = pugi::xpath_query(xpath.c_str()).evaluate_number(doc);
    // Cutting the double to a whole number makes two nodes read "2", as the case table writes it,
    // and not "2.000000".
    return std::to_string(static_cast<long>(n));
  }
  // Takes the first match in document order when several nodes fit the path.
  pugi::xpath_node node = doc.select_node(xpath.c_str());
  // The marker keeps a missing element apart from an empty one, which gives "". The runner also
  // looks for it after a capture.
  if (!node) return "<missing " + xpath + ">";
  return node.node().text().get();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// lifecycle_case. Without it, a failing case would be printed as raw bytes.
void PrintTo(const lifecycle_case& c, std::ostream* os) { *os << c.name; }

// The fixture holds nothing, because the test body builds its own world from the case.
class lifecycle : public ::testing::TestWithParam<lifecycle_case> {};

TEST_P(lifecycle, runs_as_ec2_does) {
  const lifecycle_case& c = GetParam();
  // A copy for this case alone, so that setting the knobs does not reach other cases.
  nlohmann::json scenario = sandbox_test::test_world();
  // Knobs that are not valid JSON throw here, before a step has run.
  scenario["lifecycle"] = nlohmann::json::parse(c.knobs);
  // The operations are called directly on this world, with no server, signature or HTTP reply in
  // between. It lives through all steps of the case.
  sandbox::world w = sandbox::world_from_json(scenario);
  // Grows as steps capture values. A step's requests and expectations are filled in before its own
  // captures are taken, so they can use only names from earlier steps.
  std::map<std::string, std::string> vars;
  int n = 0;
  for (const step& s : c.steps) {
    ++n;
    params p;
    for (const auto& [k, v] : s.request) p[k] = substitute(v, vars);
    // Set after the copy, so it overrides a Version that a case might give. The same date must
    // appear in the response's namespace.
    p["Version"] = "2016-11-15";
    // Adds the step number, counted from 1, and the action to each failure reported in this round
    // of the loop.
    SCOPED_TRACE("step " + std::to_string(n) + ": " + p["Action"]);
    std::string body;
    // Stays empty when the call returns normally, so an unexpected success shows up as an empty
    // code against the expected one.
    std::string code;
    std::string message;
    int status = 200;
    try {
      // Refusals arrive as ec2_error. Another type of exception is not caught here and fails the
      // test through GoogleTest.
      body = sandbox::perform(w, p, "req-1");
    } catch (const sandbox::ec2_error& e) {
      code = e.code;
      message = e.what();
      status = e.status;
    }
    if (!s.error_code.empty()) {
      EXPECT_EQ(code, s.error_code) << message;
      // Only a part of the message has to match, and placeholders in it are filled in first, so a
      // case can expect the ID of an instance that it has just launched.
      EXPECT_NE(message.find(substitute(s.error_message, vars)), std::string::npos) << message;
      // A dry run that would have succeeded is reported as an error with status 412; the other
      // refusals in the table answer 400.
      EXPECT_EQ(status, s.error_code == "DryRunOperation" ? 412 : 400);
      // There is no response to parse after a refusal. The checks above are not fatal, so later
      // steps still run and can confirm that nothing changed.
      continue;
    }
    // Fatal, since an unexpected refusal leaves no body to query and later steps build on this
    // one.
    ASSERT_EQ(code, "") << message;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(body.c_str())) << body;
    // The request ID must come first under the root, ahead of the operation's own elements.
    EXPECT_STREQ(doc.document_element().first_child().name(), "requestId");
    // pugixml does not resolve namespaces, so the plain element names in the XPaths match despite
    // this declaration. The attribute therefore needs a check of its own.
    EXPECT_STREQ(doc.document_element().attribute("xmlns").value(),
                 "http://ec2.amazonaws.com/doc/2016-11-15/");
    // Only the expected text is filled in; the path is used as written. The body is printed on a
    // mismatch because the path alone rarely shows what the response held instead.
    for (const auto& [xpath, expected] : s.expect)
      EXPECT_EQ(evaluate(doc, xpath), substitute(expected, vars)) << xpath << "\n" << body;
    // Runs after the expectations. Capturing a name again replaces its earlier value for the steps
    // that follow.
    for (const auto& [name, xpath] : s.capture) {
      vars[name] = evaluate(doc, xpath);
      // Stops the case here, because later steps would otherwise send the "<missing ...>" marker
      // as an ID and fail for a misleading reason.
      ASSERT_EQ(vars[name].find("<missing"), std::string::npos) << body;
    }
  }
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(operations, lifecycle, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The lifecycle cases see errors as exceptions, so the XML form of an error is checked here by
// calling error_xml directly.
TEST(error_envelope, has_ec2s_shape) {
  pugi::xml_document doc;
  // The message holds characters that are special in XML. If they were copied in raw, the
  // ampersand and the <b> would spoil the document.
  ASSERT_TRUE(
      doc.load_string(sandbox::error_xml("IncorrectState", "a <b> & 'c'", "rid-7").c_str()));
  EXPECT_EQ(evaluate(doc, "/Response/Errors/Error/Code"), "IncorrectState");
  // Reading the text back decodes the escapes, so equality with the original message shows that it
  // was escaped once and not twice.
  EXPECT_EQ(evaluate(doc, "/Response/Errors/Error/Message"), "a <b> & 'c'");
  // The error form spells this element RequestID, unlike the requestId that leads a successful
  // response, and XPath names are case-sensitive.
  EXPECT_EQ(evaluate(doc, "/Response/RequestID"), "rid-7");
}

}  // namespace
