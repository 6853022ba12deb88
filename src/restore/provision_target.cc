// The instance that receives the restored volumes: an existing one named on
// the command line, a clone of the source launched here (built from the
// launch options alone when the source is gone), or in place the source
// itself.
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "restore/steps.h"
#include "restore/instance_state.h"
#include "restore/phases.h"
#include "restore/render.h"
#include "restore/restore_tags.h"

namespace restore {

namespace {

constexpr int launch_poll_seconds = 10;
// How long a launched instance may stay unknown to DescribeInstances before
// it counts as lost rather than not yet visible.
constexpr std::chrono::seconds unknown_instance_limit{5 * 60};

std::vector<std::string> attached_volume_ids(const cloud::instance& inst) {
  std::vector<std::string> ids;
  if (!inst.BlockDeviceMappings) return ids;
  for (const auto& mapping : *inst.BlockDeviceMappings)
    ids.push_back(mapping.Ebs && mapping.Ebs->VolumeId ? *mapping.Ebs->VolumeId : std::string());
  return ids;
}

// An option wins over the base instance; with neither the launch cannot be
// built.
std::string option_or_base(const std::optional<std::string>& option,
                           const std::optional<std::string>& base_value, const char* member,
                           const char* option_name) {
  if (given(option)) return *option;
  if (base_value) return *base_value;
  throw std::runtime_error(fmt::format(
      "Cannot launch the restored instance: the source instance has no {} and {} was not given",
      member, option_name));
}

std::vector<std::string> security_group_ids(const cli_args& args, const cloud::instance* base) {
  if (given(args.security_group_id)) return {*args.security_group_id};
  if (!base || !base->SecurityGroups)
    throw std::runtime_error(
        "Cannot launch the restored instance: the source instance has no SecurityGroups and "
        "--security-group-id was not given");
  std::vector<std::string> ids;
  for (const auto& group : *base->SecurityGroups) {
    if (!group.GroupId)
      throw std::runtime_error(
          "Cannot launch the restored instance: a SecurityGroups element of the source "
          "instance has no GroupId");
    ids.push_back(*group.GroupId);
  }
  return ids;
}

std::optional<cloud::iam_instance_profile_specification> instance_profile(
    const cli_args& args, const cloud::instance* base) {
  // The ARN given for the restored instance is attached whatever the base
  // has: without a source there is no base profile, yet the ARN is demanded.
  if (given(args.iam_role_arn))
    return cloud::iam_instance_profile_specification{args.iam_role_arn, {}};
  if (!base || !base->IamInstanceProfile) return std::nullopt;
  if (!base->IamInstanceProfile->Arn)
    throw std::runtime_error(
        "Cannot launch the restored instance: the source instance's IamInstanceProfile has no "
        "Arn");
  return cloud::iam_instance_profile_specification{base->IamInstanceProfile->Arn, {}};
}

cloud::run_instances_request launch_request(const cli_args& args, const cloud::instance* base) {
  std::vector<cloud::tag> tags;
  if (base) {
    if (!base->Tags)
      throw std::runtime_error(
          "Cannot launch the restored instance: the source instance has no Tags");
    tags = clone_instance_tags(*base->Tags);
  } else {
    tags = sourceless_instance_tags(args.instance_id);
  }

  cloud::run_instances_request req;
  req.ImageId =
      option_or_base(args.ami_id, base ? base->ImageId : std::nullopt, "ImageId", "--ami-id");
  req.InstanceType = option_or_base(args.instance_type, base ? base->InstanceType : std::nullopt,
                                    "InstanceType", "--instance-type");
  // A key pair is a region's and an account's own: elsewhere the source's
  // may not exist, and the clone goes without one unless --ssh-key-name
  // names it.
  if (restores_from_copies(args) && !given(args.ssh_key_name))
    req.KeyName = std::nullopt;
  else
    req.KeyName = option_or_base(args.ssh_key_name, base ? base->KeyName : std::nullopt, "KeyName",
                                 "--ssh-key-name");
  req.MaxCount = 1;
  req.MinCount = 1;
  req.SecurityGroupIds = security_group_ids(args, base);
  if (given(args.subnet_id))
    req.SubnetId = args.subnet_id;
  else if (base)
    req.SubnetId = base->SubnetId;
  req.TagSpecifications = {cloud::tag_specification{"instance", std::move(tags)}};
  req.InstanceMarketOptions = cloud::instance_market_options{};
  // The source's instance profile is its own account's.
  if (!given(args.target_profile) || given(args.iam_role_arn))
    req.IamInstanceProfile = instance_profile(args, base);
  return req;
}

// The one instance of a description; its absence ends the attempt.
const cloud::instance& required_instance(const cloud::describe_instances_response& description,
                                         const std::string& what) {
  const cloud::instance* found = only_instance(description);
  if (!found)
    throw std::runtime_error(fmt::format("{}: DescribeInstances returned no instance", what));
  return *found;
}

target existing_target(const attempt_context& ctx, const std::string& target_id) {
  const auto description = ctx.ec2.describe_instances({{target_id}});
  const auto& found = required_instance(description, fmt::format("Target instance {}", target_id));
  IO_DEBUG(ctx.io, "Availability Zone of target instance : {}", found.Placement.AvailabilityZone);
  return {target_id, found.Placement.AvailabilityZone, attached_volume_ids(found), name_tag(found)};
}

target in_place_target(const discovered& source) {
  if (!source.source)
    throw std::runtime_error(fmt::format(
        "Instance {} was not found, so it cannot be restored in place", source.instance_id));
  for (const auto& volume : source.source->volumes)
    if (!volume.volume_id)
      throw std::runtime_error(fmt::format("The volume at {} of instance {} has no VolumeId",
                                           volume.device_name.value_or("None"),
                                           source.instance_id));
  return {source.instance_id, source.source->zone(), source.source->attached,
          name_tag(source.source->description)};
}

// Waits until the launched instance runs. EC2 is eventually consistent: a
// just-launched instance can be unknown to DescribeInstances for a while.
// Failing then would abandon an instance that is already running up, so it
// counts as not running yet, for as long as such a delay plausibly lasts.
cloud::instance wait_for_launch(const attempt_context& ctx, const std::string& target_id) {
  auto& io = ctx.io;
  const int period = ctx.args.poll_waits ? poll_seconds : launch_poll_seconds;
  cloud::instance launched;
  std::chrono::seconds unknown_for{0};  // of polling in which EC2 did not know it
  wait_spec spec;
  spec.step =
      step_text(ctx.args, step::launch_clone, fmt::format("waiting for {} to run", target_id));
  spec.period = period;
  spec.pause_before_look = true;
  spec.before_each = [&] {
    IO_INFO(io,
            "Checking instance state again in {} seconds, waiting for instance to be in "
            "<running> state...",
            period);
  };
  spec.look = [&]() -> wait_look {
    cloud::describe_instances_response description;
    try {
      description = ctx.ec2.describe_instances({{target_id}});
    } catch (const cloud::service_error& e) {
      if (e.code != "InvalidInstanceID.NotFound") throw;
      unknown_for += std::chrono::seconds(period);
      if (unknown_for >= unknown_instance_limit)
        throw std::runtime_error(
            fmt::format("New instance {} is still unknown to EC2 after {} ({})", target_id,
                        duration_text(unknown_instance_limit), e.code));
      return {false, ""};
    }
    unknown_for = std::chrono::seconds(0);
    launched = required_instance(description, fmt::format("New instance {}", target_id));
    const std::string state = base::to_lower(
        launched.State && launched.State->Name ? *launched.State->Name : std::string());
    if (is_fail_state(wait_kind::launch, state))
      throw std::runtime_error(fmt::format("New instance {} is {} and will not reach running: {}",
                                           target_id, state, state_reason_text(launched)));
    return {state == "running", state};
  };
  wait_until(io, spec);
  return launched;
}

target launch_target(const attempt_context& ctx, const discovered& source) {
  const auto req = clone_launch_request(ctx.args, source);
  if (req.IamInstanceProfile)
    IO_DEBUG(ctx.io, "IamInstanceProfile : {}",
             render(render_record{{"Arn", req.IamInstanceProfile->Arn}}));

  const auto reply = ctx.ec2.run_instances(req);
  if (!reply.Instances || reply.Instances->empty())
    throw std::runtime_error("Failed to create new instance - no instance data returned");
  const std::string target_id = reply.Instances->front().InstanceId;
  if (target_id.empty())
    throw std::runtime_error("Failed to get InstanceId from newly created instance");
  IO_INFO(ctx.io, "Created new instance with id : {}", target_id);

  const cloud::instance launched = wait_for_launch(ctx, target_id);
  IO_DEBUG(ctx.io, "Availability Zone of new instance : {}", launched.Placement.AvailabilityZone);
  return {target_id, launched.Placement.AvailabilityZone, attached_volume_ids(launched)};
}

}  // namespace

cloud::run_instances_request clone_launch_request(const cli_args& args, const discovered& source) {
  return launch_request(args, source.source ? &source.source->description : nullptr);
}

target provision_target(const attempt_context& ctx, const discovered& source) {
  switch (ctx.mode()) {
    case restore_mode::existing_target:
      return existing_target(ctx, *ctx.args.restore_to_instance_id);
    case restore_mode::new_clone:
      return launch_target(ctx, source);
    case restore_mode::in_place:
      break;
  }
  return in_place_target(source);
}

}  // namespace restore
