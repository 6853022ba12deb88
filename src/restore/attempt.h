// What one restore attempt carries from step to step. Each step takes what
// the earlier ones produced and returns its own record, so a step cannot
// run before its inputs exist:
//
//   discovered     source  = discover_source(ctx)
//   chosen_point   point   = choose_restore_point(ctx, source)
//   ready_point    ready   = wait_for_snapshots(ctx, point)
//   volume_plan    plan    = plan_volumes(ctx, source, ready)
//   target         target  = provision_target(ctx, source, plan)
//   created        made    = create_volumes(ctx, ready, plan, target)
//                            swap_volumes(ctx, target, made)
//   verification   checked = verify_target(ctx, target)   (--verify)
//
// A member is optional only where EC2 may leave the value out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ec2_api.h"
#include "restore/change_ledger.h"
#include "restore/cli_args.h"
#include "restore/restore_mode.h"
#include "ui/operator_io.h"

namespace restore {

// The EC2 client of the attempt (possibly wrapped by the ledger or the dry
// run), the operator, and the command line with its mode.
struct attempt_context {
  cloud::ec2_api& ec2;
  ui::operator_io& io;
  const cli_args& args;
  // What this run changed in earlier attempts (none: the first attempt).
  const change_ledger* ledger = nullptr;

  restore_mode mode() const { return args.mode; }
};

// A volume attached to the source now, as its block device mapping gives it.
struct current_volume {
  std::optional<std::string> volume_id;
  std::optional<std::string> device_name;
  std::optional<bool> delete_on_termination;
  bool is_root = false;
};

struct source_instance {
  cloud::instance description;
  // Its own volumes, in mapping order: after a restart, as the run found
  // them (see discover_source).
  std::vector<current_volume> volumes;
  // The volumes attached to it now, which a swap in place takes off.
  std::vector<std::string> attached;

  const std::string& zone() const { return description.Placement.AvailabilityZone; }
};

struct discovered {
  std::string instance_id;
  std::optional<source_instance> source;  // absent: the instance is gone
};

// One snapshot of the chosen restore point and the volume it replaces.
struct chosen_snapshot {
  std::string snapshot_id;
  std::string volume_id;             // the volume the snapshot was taken of
  std::optional<std::int64_t> size;  // GiB
  // The current volume of the source it was taken of; absent for a
  // snapshot of a volume the source no longer has.
  std::optional<std::size_t> current;
};

struct chosen_point {
  std::string key;                         // "YYYY-MM-DD HH:00:00", UTC
  std::vector<chosen_snapshot> snapshots;  // the order of every later call
};

struct ready_point {
  chosen_point point;
  // The last listing of the chosen snapshots: where the volume tags come
  // from.
  cloud::describe_snapshots_response listing;
};

struct planned_volume {
  chosen_snapshot snapshot;
  std::optional<std::string> volume_type;  // absent only when EC2 described none
  std::optional<std::int64_t> iops;
  std::optional<std::int64_t> throughput;  // MiB/s
  std::string device_name;
  // Fast snapshot restore is enabled for its snapshot in the zone it will
  // be made in: it is at full speed at once, and a provisioned rate would
  // only slow it down, so none is asked for.
  bool fast_snapshot_restore = false;
};

// Whether a new volume of this type (any case) takes Iops and Throughput:
// gp3, io1 and io2; EC2 refuses them for the others.
bool takes_performance_settings(std::string_view vol_type);

struct volume_plan {
  std::vector<planned_volume> volumes;
  bool root_asked = false;  // the root questions came up (asked or answered)
};

// The instance that receives the volumes.
struct target {
  std::string instance_id;
  std::string zone;
  // What the swap takes off it, in mapping order ("" where EC2 gave no
  // ID): the clone's launch volumes, the existing target's volumes, or in
  // place the source's.
  std::vector<std::string> volume_ids;
  // Its Name tag, for the question before an existing instance is stopped.
  std::optional<std::string> name = std::nullopt;
};

// The Name tag of an instance, if it has one.
std::optional<std::string> name_tag(const cloud::instance& inst);

struct created_volume {
  planned_volume planned;
  std::string volume_id;
};

struct created {
  std::vector<created_volume> volumes;
};

// The current volumes of the source for which the restore point holds no
// snapshot: in place they are detached and left unattached.
std::vector<current_volume> volumes_without_snapshot(const discovered& source,
                                                     const chosen_point& point);

// Whether the operator is asked before the swap stops the target: it is an
// instance that exists and may serve (in place, or given by ID), and this
// is no rehearsal. --yes answers it in advance.
bool stop_needs_consent(const cli_args& args);

// The question itself, after the plan block (`plan`, shown again where the
// log does not reach the operator) and before the first change: yes goes
// on; no ends the attempt (status 1) with nothing stopped.
void confirm_stop(const attempt_context& ctx, const target& to, std::string_view plan);

// The one instance of a DescribeInstances reply, or nullptr when it holds
// none.
const cloud::instance* only_instance(const cloud::describe_instances_response& reply);

// The volume `id` of a DescribeVolumes reply, or nullptr when it is not
// listed.
const cloud::volume* listed_volume(const cloud::describe_volumes_response& reply,
                                   const std::string& id);

}  // namespace restore
