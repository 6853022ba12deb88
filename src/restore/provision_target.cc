// The instance that receives the restored volumes: an existing one named on
// the command line, or a clone of the source launched here (built from the
// launch options alone when the source is gone).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "restore/instance_state.h"
#include "restore/phases.h"
#include "base/text.h"
#include "restore/render.h"
#include "restore/restore_tags.h"
#include "ui/clock.h"
#include "base/log.h"

namespace restore {

namespace {

constexpr double launch_poll_seconds = 10;
// How long a launched instance may stay unknown to DescribeInstances before
// it counts as lost rather than not yet visible.
constexpr double unknown_instance_limit_seconds = 300;

// The one instance of a description; its absence ends the attempt.
const cloud::instance& first_instance(const cloud::describe_instances_response& description,
                                      const std::string& what) {
  if (!description.Reservations || description.Reservations->empty())
    throw std::runtime_error(fmt::format("{}: DescribeInstances returned no Reservations", what));
  const auto& reservation = description.Reservations->front();
  if (!reservation.Instances || reservation.Instances->empty())
    throw std::runtime_error(
        fmt::format("{}: DescribeInstances returned no Instances in Reservations[0]", what));
  return reservation.Instances->front();
}

// An option given as empty text counts as not given, as discovery counts it.
bool given(const std::optional<std::string>& option) { return option && !option->empty(); }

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
  req.IamInstanceProfile = instance_profile(args, base);
  return req;
}

target_instance existing_target(cloud::ec2_api& ec2, const std::string& target_id,
                                volumes_data& plan) {
  const auto description = ec2.describe_instances({{target_id}});
  const auto& target = first_instance(description, fmt::format("Target instance {}", target_id));
  plan.az = target.Placement.AvailabilityZone;
  LOG_DEBUG("Availability Zone of target instance : {}", plan.az.value_or(""));
  return {target_id, attached_volume_ids(target)};
}

target_instance launch_target(cloud::ec2_api& ec2, const cli_args& args,
                              const source_description& restored_instance_data,
                              volumes_data& plan) {
  const cloud::instance* base = nullptr;
  if (restored_instance_data)
    base = &first_instance(*restored_instance_data,
                           fmt::format("Source instance {}", args.instance_id));

  const auto req = launch_request(args, base);
  if (req.IamInstanceProfile)
    LOG_DEBUG("IamInstanceProfile : {}",
              render(render_record{{"Arn", req.IamInstanceProfile->Arn}}));

  const auto launched = ec2.run_instances(req);
  if (!launched.Instances || launched.Instances->empty())
    throw std::runtime_error("Failed to create new instance - no instance data returned");
  const auto& new_id = launched.Instances->front().InstanceId;
  if (new_id.empty())
    throw std::runtime_error("Failed to get InstanceId from newly created instance");
  const std::string target_id = new_id;
  LOG_INFO("Created new instance with id : {}", target_id);

  cloud::describe_instances_response description;
  std::string state;
  double unknown_for = 0;  // seconds of polling in which EC2 did not know it
  // --poll-waits checks as often as the swap's polls do.
  const int period = args.poll_waits ? poll_seconds : static_cast<int>(launch_poll_seconds);
  ui::wait_loop waits;
  do {
    LOG_INFO(
        "Checking instance state again in {} seconds, waiting for instance to be in "
        "<running> state...",
        period);
    waits.sleep(period);
    // EC2 is eventually consistent: a just-launched instance can be unknown
    // to DescribeInstances for a while. Failing here would abandon an
    // instance that is already running up, so it counts as not running yet,
    // for as long as such a delay plausibly lasts.
    try {
      description = ec2.describe_instances({{target_id}});
    } catch (const cloud::service_error& e) {
      if (e.code != "InvalidInstanceID.NotFound") throw;
      state.clear();
      unknown_for += period;
      if (unknown_for >= unknown_instance_limit_seconds)
        throw std::runtime_error(fmt::format(
            "New instance {} is still unknown to EC2 after 5 minutes ({})", target_id, e.code));
      continue;
    }
    unknown_for = 0;
    const auto& inst = first_instance(description, fmt::format("New instance {}", target_id));
    state = base::to_lower(inst.State && inst.State->Name ? *inst.State->Name : std::string());
    // These states never lead to running; waiting on would never end.
    if (state == "shutting-down" || state == "terminated" || state == "stopped")
      throw std::runtime_error(fmt::format("New instance {} is {} and will not reach running: {}",
                                           target_id, state, state_reason_text(inst)));
  } while (state != "running");

  const auto& target = first_instance(description, fmt::format("New instance {}", target_id));
  plan.az = target.Placement.AvailabilityZone;
  LOG_DEBUG("Availability Zone of new instance : {}", *plan.az);
  return {target_id, attached_volume_ids(target)};
}

}  // namespace

cloud::run_instances_request clone_launch_request(
    const cli_args& args, const source_description& restored_instance_data) {
  const cloud::instance* base = nullptr;
  if (restored_instance_data)
    base = &first_instance(*restored_instance_data,
                           fmt::format("Source instance {}", args.instance_id));
  return launch_request(args, base);
}

target_instance create_or_get_restored_instance(cloud::ec2_api& ec2, const cli_args& args,
                                                const source_description& restored_instance_data,
                                                volumes_data& plan) {
  if (args.restore_to_instance_id) return existing_target(ec2, *args.restore_to_instance_id, plan);
  return launch_target(ec2, args, restored_instance_data, plan);
}

}  // namespace restore
