// The operations perform() dispatches to, grouped by the resource they act
// on. Each runs on the world it is given and returns the reply body; a
// refusal throws ec2_error, and perform() then drops the world it was given
// (the describe calls refuse before they change anything).
#pragma once

#include <cstdint>
#include <string>

#include "sandbox/operations.h"
#include "sandbox/state.h"

namespace sandbox {

// instances.cc
std::string describe_instances(world& w, const params& p, const std::string& rid);
// Status checks per instance: initializing once it runs, then what the
// scenario has them come to; other states only with IncludeAllInstances.
std::string describe_instance_status(world& w, const params& p, const std::string& rid);
std::string run_instances(world& w, const params& p, const std::string& rid);
std::string stop_instances(world& w, const params& p, const std::string& rid);
std::string start_instances(world& w, const params& p, const std::string& rid);
std::string modify_instance_attribute(world& w, const params& p, const std::string& rid);
// A just-launched instance that EC2 does not yet show: each describe naming
// it counts down, and answers as for an unknown ID. Done on the world
// itself, since the call is refused.
void hide_new_instances(world& w, const params& p);

// volumes.cc
std::string describe_volumes(world& w, const params& p, const std::string& rid);
std::string create_volume(world& w, const params& p, const std::string& rid);
std::string attach_volume(world& w, const params& p, const std::string& rid);
std::string detach_volume(world& w, const params& p, const std::string& rid);
// Each volume's status, with how far its blocks are loaded
// (InitializationStatusDetails) on the sandbox's clock.
std::string describe_volume_status(world& w, const params& p, const std::string& rid);
// Every call is one step of the volumes' clock: a transitional state lasts
// `calls_left` further calls and settles before the next one.
void tick_volumes(world& w);
// The IOPS EC2 gives a volume of `type` when the request names none.
std::int64_t default_iops(const std::string& type, std::int64_t size);

// snapshots.cc: the list is written as it is sent (reply). A snapshot of
// another account (`peers`) that is shared with this one is listed when
// asked for by its ID.
reply describe_snapshots(world& w, const params& p, const std::string& rid,
                         const std::vector<const world*>& peers = {});
// createVolumePermission of the account's own snapshots: add or remove
// account IDs (UserId.N with OperationType, or CreateVolumePermission.Add.N
// / .Remove.N.UserId), and the list of them.
std::string modify_snapshot_attribute(world& w, const params& p, const std::string& rid);
std::string describe_snapshot_attribute(world& w, const params& p, const std::string& rid);
// A copy of a completed snapshot of the SourceRegion's world (`regions`
// finds it: the caller's own, or another account's that is shared with
// it), pending until the lifecycle lets it complete. Another account's
// encrypted snapshot needs its key shared with the caller (kms_key_shares).
std::string copy_snapshot(world& w, const params& p, const std::string& rid,
                          const region_lookup& regions);
// The fast snapshot restore state of the account's snapshots, per zone.
std::string describe_fast_snapshot_restores(world& w, const params& p, const std::string& rid);

}  // namespace sandbox
