// The steps of one restore attempt, in the order app::run_attempt calls
// them; each has its file of the same name. Earlier results go in (see
// restore/attempt.h), a step's own result comes out. Service failures and
// the operator's interrupt pass through; a step that cannot go on throws
// restore::orderly_stop.
#pragma once

#include <string>
#include <vector>

#include "cloud/ec2_api.h"
#include "restore/attempt.h"
#include "restore/orderly_stop.h"
#include "restore/runbook.h"
#include "restore/verification.h"
#include "restore/wait.h"

namespace restore {

// discover_source.cc: looks up the source and its attached volumes. When
// the source is gone, insists on the six launch options (status 1).
discovered discover_source(const attempt_context& ctx);

// choose_restore_point.cc: the instance's own snapshots, by its current
// volumes, else by the image description, else by the instance-id tag.
// None at all ends the attempt (status 1) after saying so.
cloud::describe_snapshots_response list_instance_snapshots(const attempt_context& ctx,
                                                           const discovered& source);
// Groups them into hourly restore points and takes the operator's choice
// (or the one given on the command line).
chosen_point choose_restore_point(const attempt_context& ctx, const discovered& source);
// The same from a listing already read.
chosen_point choose_restore_point(const attempt_context& ctx, const discovered& source,
                                  const cloud::describe_snapshots_response& listing);

// wait_for_snapshots.cc: polls once a minute until every chosen snapshot
// is completed; a snapshot in error ends the attempt.
ready_point wait_for_snapshots(const attempt_context& ctx, chosen_point point);

// plan_volumes.cc: type, IOPS, throughput and device of every volume,
// asking for the root volume and root device when nothing matched.
volume_plan plan_volumes(const attempt_context& ctx, const discovered& source,
                         const ready_point& ready);

// provision_target.cc: the existing target, the clone launched (and
// waited for until it runs), or in place the source itself.
target provision_target(const attempt_context& ctx, const discovered& source);
// The RunInstances request that launches the clone.
cloud::run_instances_request clone_launch_request(const cli_args& args, const discovered& source);

// create_volumes.cc: one volume per planned one, in the target's zone.
created create_volumes(const attempt_context& ctx, const ready_point& ready,
                       const volume_plan& plan, const target& to);

// swap_volumes.cc: stops the target, detaches what it has, attaches the
// new volumes (marking them delete-on-termination when asked), starts it.
void swap_volumes(const attempt_context& ctx, const target& to, const created& made);
// Its parts, in that order.
void stop_target(const attempt_context& ctx, const std::string& instance_id);
void detach_volumes(const attempt_context& ctx, const target& to);
void attach_volumes(const attempt_context& ctx, const target& to, const created& made);
void set_delete_on_termination(const attempt_context& ctx, const target& to, const created& made);
void start_target(const attempt_context& ctx, const target& to);

// verify_target.cc (--verify): waits until the started target runs and its
// status checks (instance, system and, where EC2 reports it, attached EBS)
// are ok. One that fails or does not pass in --verify-timeout ends in an
// ERROR line naming the check; the record says which way it went.
verification verify_target(const attempt_context& ctx, const target& to);

}  // namespace restore
