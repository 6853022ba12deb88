/*
 * Shows the operator what a restore would do, and rehearses it without changing anything.
 * dry_run_attempt ties the parts together: it checks the snapshots, completes the plan, shows it,
 * and then runs the restore phases through a dry_run_ec2 wrapper that collects one check per call
 * to report. The phases share the plan and the target, so their order matters. list_restore_points
 * stands apart and only reads.
 */
#include "app/trust_steps.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "restore/dry_run.h"
#include "restore/plan_block.h"
#include "restore/restore_point.h"
#include "restore/runbook.h"
#include "ui/user_interface.h"
#include "ui/safe_text.h"
#include "ui/env.h"

namespace app {

namespace {

// Takes the first instance of the first reservation, and yields nothing when the description, the
// reservations or the instances are missing or empty.
std::optional<cloud::instance> source_instance(const restore::source_description& source) {
  if (!source || !source->Reservations || source->Reservations->empty()) return std::nullopt;
  const auto& instances = source->Reservations->front().Instances;
  if (!instances || instances->empty()) return std::nullopt;
  return instances->front();
}

// A snapshot without a state counts as not completed.
bool completed(const cloud::snapshot& snap) {
  return base::to_lower(snap.State.value_or("")) == "completed";
}

// While the dry run walks the swap against placeholders, its own log lines
// and countdowns would only tell of things that did not happen: the console
// is silent and every wait ends at once. Put back however the walk ends.
class silent_walk {
 public:
  // Members are initialized in declaration order, so the level is saved before the silent
  // environment is installed; the logger is switched off last.
  silent_walk() : level_(ui::logger()->level()), env_(silent()) {
    ui::logger()->set_level(spdlog::level::off);
  }
  // The body runs before env_ is destroyed, so the level goes back first and the environment after
  // it.
  ~silent_walk() { ui::logger()->set_level(level_); }
  silent_walk(const silent_walk&) = delete;
  silent_walk& operator=(const silent_walk&) = delete;

 private:
  // Starts from a copy of the current environment, so everything but the console and the sleeps
  // behaves as before.
  static ui::env silent() {
    ui::env e = ui::current_env();
    e.console_silent = true;
    e.sleep = [](std::chrono::duration<double>) {};
    return e;
  }

  spdlog::level::level_enum level_;
  ui::scoped_env env_;
};

}  // namespace

// For a clone the launch request is built from the command line and the source, and `target` is
// not read. That lets dry_run_attempt show the plan before a clone target has been worked out.
void show_plan(const restore::cli_args& cli_args, bool create_new_instance,
               const restore::source_description& source, const restore::volumes_data& plan,
               const restore::target_instance& target) {
  restore::plan_target t;
  if (!create_new_instance) {
    t.how = restore::plan_target::kind::in_place;
    t.instance_id = cli_args.instance_id;
  } else if (cli_args.restore_to_instance_id) {
    t.how = restore::plan_target::kind::existing;
    t.instance_id = target.instance_id;
    t.volume_ids = target.volume_ids;
  } else {
    t.how = restore::plan_target::kind::clone;
    t.launch = restore::clone_launch_request(cli_args, source);
  }
  // The block escapes the values it shows; its line breaks are its own.
  LOG_INFO(restore::render_plan_block(t, plan));
}

void warn_volumes_left_unattached(const restore::volumes_data& plan) {
  for (const auto& entry : restore::volumes_without_snapshot(plan))
    LOG_WARNING(
        "Volume {} ({}) has no snapshot in this restore point: it will be detached and left "
        "unattached",
        ui::safe_text(entry->current_volume_id.value_or("None")),
        ui::safe_text(entry->device_name.value_or("None")));
}

// `root_asked` is the result of add_volumes_data, so this can only run after the plan has been
// completed.
void warn_unused_root_answers(const restore::cli_args& cli_args, bool root_asked) {
  if (root_asked) return;
  if (cli_args.root_snapshot)
    LOG_WARNING("--root-snapshot is not needed: every volume matches a current one; ignored");
  if (cli_args.root_device)
    LOG_WARNING("--root-device is not needed: every volume matches a current one; ignored");
}

int list_restore_points(cloud::ec2_api& ec2, const restore::cli_args& cli_args,
                        const restore::volumes_data& plan) {
  const auto listing = restore::list_instance_snapshots(ec2, cli_args.instance_id, plan);
  const auto& snapshots = *listing.Snapshots;
  const auto points = restore::group_restore_points(snapshots);
  std::string out;
  if (cli_args.output == "json") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : points) {
      nlohmann::json snaps = nlohmann::json::array();
      // A restore point holds indexes into `snapshots`, which itself refers into `listing`; both
      // must outlive the loops.
      for (const std::size_t i : p.snapshots)
        snaps.push_back({{"snapshot_id", snapshots[i].SnapshotId},
                         {"volume_id", snapshots[i].VolumeId},
                         {"state", snapshots[i].State.value_or("")}});
      list.push_back({{"key", p.key}, {"snapshots", std::move(snaps)}});
    }
    // The JSON writer escapes the values itself, so safe_text is needed only in the text form.
    // Without restore points this prints "[]", while the text form prints nothing.
    out = list.dump(2) + "\n";
  } else {
    for (const auto& p : points) {
      // This space and the one that opens each item put two spaces after the key: "KEY
      // snap-1(vol-1) snap-2(vol-2)".
      out += p.key + " ";
      for (const std::size_t i : p.snapshots)
        out += fmt::format(" {}({})", ui::safe_text(snapshots[i].SnapshotId),
                           ui::safe_text(snapshots[i].VolumeId));
      out += "\n";
    }
  }
  ui::print_data(out);
  return 0;
}

int dry_run_attempt(cloud::ec2_api& ec2, const restore::cli_args& cli_args,
                    bool create_new_instance, const restore::source_description& source,
                    restore::volumes_data& plan) {
  restore::dry_run_ec2 dry(ec2, source_instance(source));
  // Readiness: one listing, no waiting. Through the dry run, which learns
  // from it which volume each snapshot was taken of.
  cloud::describe_snapshots_request request;
  if (plan.to_create)
    for (const auto& entry : *plan.to_create)
      if (entry->snapshot_id) request.SnapshotIds.push_back(*entry->snapshot_id);
  // Starts as an empty list and stays so when the plan names no snapshots. The call is skipped
  // then, because a DescribeSnapshots request without IDs is not limited to the plan's snapshots.
  cloud::describe_snapshots_response snapshots{std::vector<cloud::snapshot>{}};
  if (!request.SnapshotIds.empty()) snapshots = dry.describe_snapshots(request);
  if (snapshots.Snapshots)
    for (const auto& snap : *snapshots.Snapshots)
      if (!completed(snap))
        LOG_INFO("Snapshot {} of volume {} is still being taken ({}): a restore would wait for it",
                 ui::safe_text(snap.SnapshotId), ui::safe_text(snap.VolumeId),
                 ui::safe_text(snap.Progress.value_or("no progress given")));

  LOG_INFO("Preparing relevant snapshot data in order to create volumes from it");
  // Completes the plan, so it must precede show_plan and the walk below. The result tells whether
  // the root question came up.
  const bool root_asked = ui::run_task_with_spinner(
      "", [&] { return restore::add_volumes_data(ec2, plan, restore::given_answers(cli_args)); });
  warn_unused_root_answers(cli_args, root_asked);

  // An existing target is looked up before the plan is shown, since show_plan reads its instance
  // and volume IDs. A clone target waits for the silent walk.
  restore::target_instance target;
  if (create_new_instance && cli_args.restore_to_instance_id)
    target = restore::create_or_get_restored_instance(dry, cli_args, source, plan);
  show_plan(cli_args, create_new_instance, source, plan, target);

  {
    // The enclosing braces end the silence before the results are logged; otherwise the final
    // block would be swallowed too.
    silent_walk quiet;
    if (create_new_instance && !cli_args.restore_to_instance_id)
      target = restore::create_or_get_restored_instance(dry, cli_args, source, plan);
    const std::string target_id = create_new_instance ? target.instance_id : cli_args.instance_id;
    // The order is that of a restore: new volumes first, then stop, detach, attach and start.
    // Detaching comes before attaching because EC2 refuses a device name that is still in use.
    restore::create_volumes_from_snapshots(dry, plan, snapshots);
    restore::stop_instance_and_wait_for_state(dry, target_id);
    if (create_new_instance)
      restore::detach_volumes_from_cloned(dry, target.volume_ids, target_id);
    else
      restore::detach_volumes_from_orig(dry, plan, cli_args.instance_id);
    restore::attach_new_volumes(dry, target_id, plan, cli_args.delete_on_termination);
    dry.start_instances({{target_id}});
  }

  std::string block = "Dry run: every change checked with EC2's DryRun, nothing was changed:";
  // Appended in two steps: "\n" + text trips a GCC 12 -Wrestrict false
  // positive at -O3.
  for (const auto& check : dry.checks()) {
    block += '\n';
    block += restore::render_check(check);
  }
  // A single refused check is enough to log the block as an error and return 1.
  if (dry.all_allowed()) {
    LOG_INFO(block);
    return 0;
  }
  LOG_ERROR(block);
  return 1;
}

}  // namespace app
