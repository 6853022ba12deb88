// The steps an attempt adds for the operator's trust and for runbooks: the
// plan shown before the first change, the warnings about what the command
// line or the restore point leaves out, the restore-point listing and the
// dry run.
#pragma once

#include "cloud/ec2_api.h"
#include "restore/cli_args.h"
#include "restore/phases.h"

namespace app {

// Prints the plan block. `target` is used for an existing target; in place
// and clone need nothing more than the command line and the plan.
void show_plan(const restore::cli_args& cli_args, bool create_new_instance,
               const restore::source_description& source, const restore::volumes_data& plan,
               const restore::target_instance& target);

// In place, each current volume without a snapshot in the chosen restore
// point is detached and left unattached: one WARNING line each.
void warn_volumes_left_unattached(const restore::volumes_data& plan);

// --root-snapshot / --root-device given although no root question came up.
void warn_unused_root_answers(const restore::cli_args& cli_args, bool root_asked);

// --list-restore-points: the listing on standard output; status 0.
int list_restore_points(cloud::ec2_api& ec2, const restore::cli_args& cli_args,
                        const restore::volumes_data& plan);

// --dry-run after the restore point is chosen: the one-listing readiness
// check, planning, the plan, and every mutating call checked with DryRun.
// Status 0 when every check is allowed, 1 otherwise.
int dry_run_attempt(cloud::ec2_api& ec2, const restore::cli_args& cli_args,
                    bool create_new_instance, const restore::source_description& source,
                    restore::volumes_data& plan);

}  // namespace app
