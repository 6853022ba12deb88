// The restore phases, in the order app::run_attempt calls them. The names
// are the tool's long-standing ones (typo included); the file of each says
// what it does:
//
//   get_orignal_instance_data         discover_source.cc       the source and its volumes
//   get_snapshots_data                select_restore_point.cc  the operator picks a point
//   wait_for_snaps_to_be_available    wait_for_snapshots.cc    until the snapshots complete
//   add_volumes_data                  plan_volumes.cc          types, settings, devices
//   create_or_get_restored_instance   provision_target.cc      only for another instance
//   create_volumes_from_snapshots     create_volumes.cc        in the target's zone
//   stop_instance_and_wait_for_state  swap_volumes.cc          the target
//   detach_volumes_from_cloned        swap_volumes.cc          another instance's volumes
//     or detach_volumes_from_orig                              or the source's (in place)
//   attach_new_volumes                swap_volumes.cc          onto the target
//
// Earlier results go in, a phase's own results come out. One phase calls
// another entry of this header: attach_new_volumes calls
// set_delete_on_termination when asked to. The helpers a phase uses (the
// readiness poll, the root volume question, the clone's launch) stay in its
// file. Service failures (cloud::service_error and friends) and
// ui::interrupted pass through; a phase that cannot go on throws
// restore::orderly_stop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/ec2_api.h"
#include "restore/cli_args.h"
#include "restore/orderly_stop.h"
#include "restore/restore_plan.h"
#include "restore/runbook.h"
#include "restore/state_poll.h"

namespace restore {

// The source instance as DescribeInstances returned it; absent when the
// instance was not found.
using source_description = std::optional<cloud::describe_instances_response>;

struct discovery_result {
  source_description source;
  volumes_data plan;  // empty when the source was not found
};

// Looks up the source and starts the plan with its zone and volumes. When
// the source is gone, insists on the six launch options (status 1).
discovery_result get_orignal_instance_data(cloud::ec2_api& ec2, const std::string& instance_id,
                                           const cli_args& args);

// The instance's own snapshots: by its current volumes, else by the image
// description, else by the instance-id tag. None at all ends the attempt
// (status 1) after saying so.
cloud::describe_snapshots_response list_instance_snapshots(
    cloud::ec2_api& ec2, const std::string& instance_id, const volumes_data& plan);

// Lists the instance's snapshots, groups them into hourly restore points,
// asks the operator for one and fills plan.to_create. Returns the chosen
// key ("YYYY-MM-DD HH:00:00", UTC).
// A restore point given in `answers` is taken without asking.
std::string get_snapshots_data(cloud::ec2_api& ec2, const std::string& instance_id,
                               volumes_data& plan, const prompt_answers& answers = {});

// Polls once a minute until every chosen snapshot is completed; returns the
// last listing (the source of the snapshot tags).
cloud::describe_snapshots_response wait_for_snaps_to_be_available(cloud::ec2_api& ec2,
                                                                  const volumes_data& plan);

// Settles type, IOPS, throughput and device name of every to_create entry,
// asking for the root volume and root device when nothing matched.
// Root answers in `answers` are taken without asking. Returns whether the
// root questions came up (asked or answered).
bool add_volumes_data(cloud::ec2_api& ec2, volumes_data& plan, const prompt_answers& answers = {});

struct target_instance {
  std::string instance_id;
  std::vector<std::string> volume_ids;  // in mapping order; "" where absent
};

// Resolves the existing target or launches the clone and waits until it
// runs; writes the target's zone into plan.az.
target_instance create_or_get_restored_instance(cloud::ec2_api& ec2, const cli_args& args,
                                                const source_description& restored_instance_data,
                                                volumes_data& plan);

// The RunInstances request that launches the clone, as the launch phase
// sends it.
cloud::run_instances_request clone_launch_request(const cli_args& args,
                                                  const source_description& restored_instance_data);

// Creates one volume per to_create entry in plan.az and records new_vol_id.
void create_volumes_from_snapshots(cloud::ec2_api& ec2, volumes_data& plan,
                                   const cloud::describe_snapshots_response& snapshots_data);

// The swap, on the target (the source itself in place). With
// wait_mode::poll each fixed wait becomes a poll of the state it stands for:
// the instance stopped, the detached volumes available, the new volumes'
// attachments attached.
//
// Stops the target and polls until it is stopped.
void stop_instance_and_wait_for_state(cloud::ec2_api& ec2, const std::string& instance_id,
                                      wait_mode waits = wait_mode::fixed);
// Detaches the volumes another target has now (create_or_get_restored_instance
// listed them), then waits.
void detach_volumes_from_cloned(cloud::ec2_api& ec2, const std::vector<std::string>& vol_ids,
                                const std::string& instance_id, wait_mode waits = wait_mode::fixed);
// In place: detaches the source's current volumes, then waits.
void detach_volumes_from_orig(cloud::ec2_api& ec2, const volumes_data& plan,
                              const std::string& instance_id, wait_mode waits = wait_mode::fixed);
// Attaches every new volume under its planned device, calls
// set_delete_on_termination when asked to, then waits.
void attach_new_volumes(cloud::ec2_api& ec2, const std::string& instance_id,
                        const volumes_data& plan, bool delete_on_termination,
                        wait_mode waits = wait_mode::fixed);
// Marks the new volumes delete-on-termination in one ModifyInstanceAttribute.
void set_delete_on_termination(cloud::ec2_api& ec2, const std::string& instance_id,
                               const volumes_data& plan);

}  // namespace restore
