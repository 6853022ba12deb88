// Discovery: the source instance, its zone and its attached volumes. A
// source that is gone is not an error: the restore can still build a new
// instance, but only from the full set of launch options.
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "restore/phases.h"
#include "restore/render.h"
#include "base/log.h"
#include "ui/safe_text.h"

namespace restore {

namespace {

bool given(const std::optional<std::string>& option) { return option && !option->empty(); }

bool launch_options_complete(const cli_args& args) {
  return given(args.subnet_id) && given(args.security_group_id) && given(args.ssh_key_name) &&
         given(args.iam_role_arn) && given(args.ami_id) && given(args.instance_type);
}

// EC2 answers an unknown instance ID with this error rather than an empty
// listing; both mean the source is gone.
std::optional<cloud::describe_instances_response> describe_source(cloud::ec2_api& ec2,
                                                                  const std::string& instance_id) {
  try {
    return ec2.describe_instances({{instance_id}});
  } catch (const cloud::service_error& e) {
    if (e.code == "InvalidInstanceID.NotFound") return std::nullopt;
    throw;
  }
}

std::string or_none(const std::optional<std::string>& text) { return text.value_or("None"); }

}  // namespace

discovery_result get_orignal_instance_data(cloud::ec2_api& ec2, const std::string& instance_id,
                                           const cli_args& args) {
  auto response = describe_source(ec2, instance_id);
  if (!response || !response->Reservations || response->Reservations->empty()) {
    if (!launch_options_complete(args)) {
      // A mistyped ID, the wrong region or the wrong account all look like a
      // terminated instance from here.
      LOG_WARNING(
          "Instance {} was not found in {} with these credentials: check the ID, the region and "
          "the profile.",
          ui::safe_text(instance_id), ui::safe_text(args.region));
      LOG_WARNING(
          "Instance with id {} not found, the following arguments are required to create "
          "a new instance:",
          instance_id);
      LOG_WARNING(
          "    ssh-key-name, iam-role-arn, ami-id, instance-type, subnet-id, "
          "security-group-id");
      end_process(1, "the source is gone and launch options are missing");
    }
    return {std::nullopt, volumes_data{}};
  }

  const auto& instances = response->Reservations->front().Instances;
  if (!instances || instances->empty())
    throw std::runtime_error(fmt::format(
        "DescribeInstances for {} returned a reservation without instances", instance_id));
  const cloud::instance& source = instances->front();
  if (!source.BlockDeviceMappings)
    throw std::runtime_error(fmt::format("Instance {} has no BlockDeviceMappings", instance_id));

  volumes_data plan;
  plan.az = source.Placement.AvailabilityZone;
  LOG_DEBUG("Availability Zone : {}", or_none(plan.az));

  const auto& root_device_name = source.RootDeviceName;
  LOG_DEBUG("Current instance volumes are:");
  plan.current_volumes.emplace();
  for (const auto& mapping : *source.BlockDeviceMappings) {
    if (!mapping.Ebs)
      throw std::runtime_error(fmt::format("Block device mapping {} of instance {} has no Ebs part",
                                           or_none(mapping.DeviceName), instance_id));
    auto entry = std::make_shared<volume_entry>();
    entry->current_volume_id = mapping.Ebs->VolumeId;
    entry->device_name = mapping.DeviceName;
    entry->DeleteOnTermination = mapping.Ebs->DeleteOnTermination;
    entry->IsRootVolume = mapping.DeviceName == root_device_name;
    plan.current_volumes->push_back(entry);
    LOG_DEBUG("Current volume: {}", *entry);
  }
  return {std::move(response), std::move(plan)};
}

}  // namespace restore
