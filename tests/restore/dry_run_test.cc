// The dry run's verdicts: only DryRunOperation means a call would succeed,
// and an objection to the present state is let through only where the run
// itself changes that state before the call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_ec2.h"
#include "restore/dry_run.h"

namespace restore {
namespace {

using testing::fake_ec2;
using verdict = permission_check::verdict;

// Every mutating call answers with `code`; each row sends one of them
// through the dry run and reads its one check.
struct verdict_row {
  // Chooses the branch in send and must equal the name recorded in the check.
  const char* operation;
  // The error code the fake throws for every mutating call of this row.
  const char* code;
  verdict expected;
};

// Sends the one request that matches the name. An unknown name sends nothing, and the caller then
// fails on the expected count of one check. The requests carry no DryRun flag; setting it is up to
// dry_run_ec2.
void send(dry_run_ec2& dry, std::string_view operation) {
  if (operation == "RunInstances") dry.run_instances({});
  if (operation == "CreateVolume")
    dry.create_volume({"us-east-1a", "snap-1", "gp3", 8, {}, {}, {}, {}});
  if (operation == "StopInstances") dry.stop_instances({{"i-0real"}});
  if (operation == "StartInstances") dry.start_instances({{"i-0real"}});
  if (operation == "DetachVolume") dry.detach_volume({"vol-0real"});
  if (operation == "AttachVolume") dry.attach_volume({"/dev/sdf", "i-0real", "vol-0real"});
  if (operation == "ModifyInstanceAttribute") {
    cloud::modify_instance_attribute_request r;
    r.InstanceId = "i-0real";
    r.Attribute = "blockDeviceMapping";
    r.BlockDeviceMappings.push_back(
        {"/dev/sdf", cloud::ebs_instance_block_device_specification{true, "vol-0real"}});
    dry.modify_instance_attribute(r);
  }
}

// Installs standing handlers, so the answer holds however often a call is made. The message is
// built from the code, as in "EC2 says VolumeInUse", which lets the tests look for it in the
// rendered line.
void answer_every_change_with(fake_ec2& ec2, const std::string& code) {
  // Makes a handler for the operations without a response. The generic parameter lets one lambda
  // fit each request type, and the return type is spelled out because a body that only throws
  // would be deduced as void, which does not convert to no_response.
  const auto fail = [code](const std::string& op) {
    return [code, op](const auto&) -> testing::no_response {
      throw fake_ec2::error(code, "EC2 says " + code, op);
    };
  };
  // RunInstances and CreateVolume have response types of their own, so the handler made by fail
  // does not fit them.
  ec2.run_instances_op.always([code](const auto&) -> cloud::run_instances_response {
    throw fake_ec2::error(code, "EC2 says " + code, "RunInstances");
  });
  ec2.create_volume_op.always([code](const auto&) -> cloud::create_volume_response {
    throw fake_ec2::error(code, "EC2 says " + code, "CreateVolume");
  });
  ec2.stop_instances_op.always(fail("StopInstances"));
  ec2.start_instances_op.always(fail("StartInstances"));
  ec2.detach_volume_op.always(fail("DetachVolume"));
  ec2.attach_volume_op.always(fail("AttachVolume"));
  ec2.modify_instance_attribute_op.always(fail("ModifyInstanceAttribute"));
}

// The verdict depends on operation and code together. IncorrectInstanceState is allowed for
// StartInstances, DetachVolume and AttachVolume, because the run changes the state before those
// calls, but refused for RunInstances and StopInstances. A new code needs a row for each operation
// it can concern.
TEST(dry_run_verdicts, only_dry_run_operation_and_states_the_run_resolves_are_allowed) {
  const verdict_row rows[] = {
      {"RunInstances", "DryRunOperation", verdict::allowed},
      {"RunInstances", "InvalidParameterValue", verdict::refused},
      {"RunInstances", "InvalidAMIID.NotFound", verdict::refused},
      {"RunInstances", "InvalidSubnetID.NotFound", verdict::refused},
      {"RunInstances", "InvalidGroup.NotFound", verdict::refused},
      {"RunInstances", "InvalidKeyPair.NotFound", verdict::refused},
      {"RunInstances", "UnauthorizedOperation", verdict::refused},
      {"RunInstances", "IncorrectInstanceState", verdict::refused},
      {"CreateVolume", "DryRunOperation", verdict::allowed},
      {"CreateVolume", "InvalidSnapshot.NotFound", verdict::refused},
      {"CreateVolume", "IncorrectState", verdict::allowed},
      {"CreateVolume", "InvalidParameterValue", verdict::refused},
      {"StopInstances", "DryRunOperation", verdict::allowed},
      // Nothing the run does first makes a stop possible.
      {"StopInstances", "IncorrectInstanceState", verdict::refused},
      {"StartInstances", "IncorrectInstanceState", verdict::allowed},
      {"StartInstances", "UnauthorizedOperation", verdict::refused},
      {"DetachVolume", "IncorrectInstanceState", verdict::allowed},
      {"DetachVolume", "IncorrectState", verdict::allowed},
      {"DetachVolume", "InvalidVolume.NotFound", verdict::refused},
      {"AttachVolume", "IncorrectInstanceState", verdict::allowed},
      {"AttachVolume", "VolumeInUse", verdict::allowed},
      {"AttachVolume", "IncorrectState", verdict::allowed},
      {"AttachVolume", "InvalidVolume.ZoneMismatch", verdict::refused},
      {"AttachVolume", "InvalidParameterValue", verdict::refused},
      {"ModifyInstanceAttribute", "InvalidInstanceAttributeValue", verdict::allowed},
      {"ModifyInstanceAttribute", "UnauthorizedOperation", verdict::refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.operation) + " answered " + row.code);
    // A new fake and a new dry run for each row, so checks() holds the verdict of this row only.
    fake_ec2 ec2;
    answer_every_change_with(ec2, row.code);
    dry_run_ec2 dry(ec2, std::nullopt);

    send(dry, row.operation);

    // Stops the test before the index below when no check was recorded.
    ASSERT_EQ(dry.checks().size(), 1u);
    const permission_check& check = dry.checks()[0];
    EXPECT_EQ(check.operation, row.operation);
    EXPECT_EQ(check.result, row.expected);
    // With a single check, all_allowed() has to agree with that one verdict.
    EXPECT_EQ(dry.all_allowed(), row.expected == verdict::allowed);
    const std::string line = render_check(check);
    // A clean yes ends right after "allowed". ends_with makes sure that no objection in
    // parentheses follows, which sets it apart from the next branch.
    if (std::string_view(row.code) == "DryRunOperation") {
      EXPECT_TRUE(line.ends_with(": allowed")) << line;
    } else if (row.expected == verdict::allowed) {
      // Let through, with what EC2 said and why the run will not meet it.
      EXPECT_THAT(line, ::testing::HasSubstr(": allowed ("));
      EXPECT_THAT(line, ::testing::HasSubstr("EC2 objects to the present state: " +
                                             std::string(row.code) + ": EC2 says " + row.code));
    } else {
      // A refusal shows code and message, for example ": REFUSED: UnauthorizedOperation: EC2 says
      // UnauthorizedOperation".
      EXPECT_THAT(line, ::testing::HasSubstr(": REFUSED: " + std::string(row.code) + ": EC2 says " +
                                             row.code));
    }
  }
}

// A dry run that would succeed is answered with the error DryRunOperation. A normal return
// therefore means that the call was carried out, and it counts as refused, not as allowed.
TEST(dry_run_verdicts, a_call_carried_out_despite_the_flag_is_refused) {
  fake_ec2 ec2;  // answers every call as done
  dry_run_ec2 dry(ec2, std::nullopt);
  dry.stop_instances({{"i-0real"}});
  ASSERT_EQ(dry.checks().size(), 1u);
  EXPECT_EQ(dry.checks()[0].result, verdict::refused);
  EXPECT_EQ(dry.checks()[0].message, "EC2 did not treat the call as a dry run");
  ASSERT_EQ(ec2.stop_instances_op.calls(), 1u);
  // The request above was built without the flag, so finding it set shows that dry_run_ec2 adds it
  // before passing the call on.
  EXPECT_TRUE(ec2.stop_instances_op.requests[0].DryRun);
}

}  // namespace
}  // namespace restore
