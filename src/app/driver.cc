#include "app/driver.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/aws_settings.h"
#include "base/env.h"
#include "cloud/ec2_client.h"
#include "restore/dry_run.h"
#include "restore/initialization.h"
#include "restore/phases.h"
#include "restore/plan_block.h"
#include "restore/rehearsal_operator.h"
#include "restore/restore_point.h"
#include "base/safe_text.h"
#include "ui/change_hold.h"
#include "ui/user_interface.h"

namespace app {

namespace {

void announce(ui::operator_io& io, const restore::cli_args& args) {
  // The profile the client will use, as the AWS CLI would choose it; both
  // say where they came from, so that a profile or region exported long ago
  // is seen before it is acted on.
  const aws_setting chosen = choose_profile(args);
  const std::string& profile = chosen.value;
  IO_INFO(io,
          "Starting Ostrel Restore:\n"
          "  \u2022 Source Instance: {}\n"
          "  \u2022 Region:         {} (from {})\n"
          "  \u2022 AWS Profile:    {} ({}{})",
          args.instance_id, args.region, args.region_origin, profile, chosen.named ? "from " : "",
          chosen.origin);
  if (args.mode == restore::restore_mode::existing_target)
    IO_INFO(io, "Restoring instance {} to target instance {}", args.instance_id,
            *args.restore_to_instance_id);
  else if (args.mode == restore::restore_mode::new_clone)
    IO_INFO(io, "Restoring instance {} to a new instance", args.instance_id);
  IO_DEBUG(io, "Using AWS profile : {}", profile);
}

// One client for the attempt, for the region and profile asked for; with a
// ledger every change goes through it, so the report can name it.
class attempt_client {
 public:
  attempt_client(const restore::cli_args& args, const client_factory& make_client,
                 ui::operator_io& io, restore::change_ledger* ledger)
      : client_(make_client(args.region, args.aws_profile)) {
    if (!client_) {
      IO_ERROR(io, "Failed to create connection for region {}", args.region);
      restore::end_process(1, "no client for the region");
    }
    if (ledger) recorded_.emplace(*client_, *ledger);
  }
  attempt_client(const attempt_client&) = delete;
  attempt_client& operator=(const attempt_client&) = delete;

  cloud::ec2_api& ec2() { return recorded_ ? static_cast<cloud::ec2_api&>(*recorded_) : *client_; }

 private:
  std::unique_ptr<cloud::ec2_api> client_;
  std::optional<restore::ledger_ec2> recorded_;
};

// --list-restore-points: the listing on standard output, as data.
int print_restore_points(const restore::cli_args& args,
                         const cloud::describe_snapshots_response& listing) {
  const auto& snapshots = *listing.Snapshots;
  const auto points = restore::group_restore_points(snapshots);
  std::string out;
  if (args.output == "json") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : points) {
      nlohmann::json snaps = nlohmann::json::array();
      for (const std::size_t i : p.snapshots)
        snaps.push_back({{"snapshot_id", snapshots[i].SnapshotId},
                         {"volume_id", snapshots[i].VolumeId},
                         {"state", snapshots[i].State.value_or("")}});
      list.push_back({{"key", p.key}, {"snapshots", std::move(snaps)}});
    }
    // An ID that is not UTF-8 is carried as U+FFFD rather than ending the listing.
    out = list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    for (const auto& p : points) {
      out += p.key + " ";
      for (const std::size_t i : p.snapshots)
        out += fmt::format(" {}({})", base::safe_text(snapshots[i].SnapshotId),
                           base::safe_text(snapshots[i].VolumeId));
      out += "\n";
    }
  }
  ui::print_data(out);
  return 0;
}

// In place, each current volume without a snapshot in the chosen restore
// point is detached and left unattached: one WARNING line each.
void warn_volumes_left_unattached(const restore::attempt_context& ctx,
                                  const restore::discovered& source,
                                  const restore::chosen_point& point) {
  for (const auto& volume : restore::volumes_without_snapshot(source, point))
    IO_WARNING(ctx.io,
               "Volume {} ({}) has no snapshot in this restore point: it will be detached and "
               "left unattached",
               volume.volume_id.value_or("None"), volume.device_name.value_or("None"));
}

// The zone the new volumes will be made in, where it is known before they
// are: the target's, or for a clone launched into the source's own subnet,
// the source's.
std::optional<std::string> volume_zone(const restore::discovered& source,
                                       const std::optional<cloud::run_instances_request>& launch,
                                       const restore::target* to) {
  if (to) return to->zone;
  if (launch && source.source && launch->SubnetId &&
      launch->SubnetId == source.source->description.SubnetId)
    return source.source->zone();
  return std::nullopt;
}

// The plan block escapes the values it shows; its line breaks are its own.
// The volumes whose snapshot has fast snapshot restore enabled where they
// will be made are marked in `plan`.
void show_plan(const restore::attempt_context& ctx, const restore::discovered& source,
               restore::volume_plan& plan, const restore::target* to) {
  std::optional<cloud::run_instances_request> launch;
  if (ctx.mode() == restore::restore_mode::new_clone)
    launch = restore::clone_launch_request(ctx.args, source);
  const restore::fast_restore_lookup loading =
      restore::look_up_fast_restores(ctx, plan, volume_zone(source, launch, to));
  if (!loading.unavailable.empty()) IO_INFO(ctx.io, "{}", loading.unavailable);
  restore::mark_fast_restores(plan, loading);
  IO_INFO(ctx.io, restore::render_plan_block(ctx.mode(), source, plan, launch, to, &loading,
                                             ctx.args.initialization_rate));
}

// Hands the dry run's checks to the ledger when the attempt ends, whichever
// way it ends.
struct dry_run_keeper {
  const restore::dry_run_ec2* dry;
  restore::change_ledger* ledger;
  ~dry_run_keeper() {
    if (dry && ledger) ledger->record_dry_run(dry->checks());
  }
};

int report_dry_run(ui::operator_io& io, const restore::dry_run_ec2& dry) {
  std::string block = "Dry run: every change checked with EC2's DryRun, nothing was changed:";
  // Appended in two steps: "\n" + text trips a GCC 12 -Wrestrict false
  // positive at -O3.
  for (const auto& check : dry.checks()) {
    block += '\n';
    block += restore::render_check(check);
  }
  if (dry.all_allowed()) {
    IO_INFO(io, block);
    return 0;
  }
  IO_ERROR(io, block);
  return 1;
}

void report_success(ui::operator_io& io, const std::string& instance_id,
                    const std::string& target_id, const std::string& restore_point) {
  IO_INFO(io,
          "\u2705 Ostrel EBS Restore Tool completed successfully!\n"
          "   Instance {} has been restored to instance {} from {}",
          instance_id, target_id, restore_point);
}

}  // namespace

client_factory default_client_factory(bool explicit_profile) {
  return [explicit_profile](const std::string& region,
                            const std::string& profile) -> std::unique_ptr<cloud::ec2_api> {
    cloud::client_config config;
    config.region = region;
    // Without -p, the environment names it as for the AWS CLI: AWS_PROFILE,
    // else AWS_DEFAULT_PROFILE, else the client's "default".
    if (explicit_profile)
      config.profile = profile;
    else if (const auto named = environment_profile())
      config.profile = named->value;
    config.explicit_profile = explicit_profile;
    config.hooks.check_interrupt = [] { ui::throw_if_interrupted(); };
    config.hooks.sleep = [](std::chrono::milliseconds d) { ui::sleep(d.count() / 1000.0); };
    config.hooks.ask = [](const std::string& prompt) { return ui::prompt_text(prompt, true); };
    config.hooks.hold_interrupt = ui::hold_interrupt;
    config.hooks.end_hold = ui::end_hold;
    config.hooks.credentials_found = [](const std::string& source) {
      LOG_INFO("Credentials: {}", source);
    };
    return cloud::make_ec2_client(config);
  };
}

int run_attempt(const restore::cli_args& args, const client_factory& make_client,
                ui::operator_io& io, restore::change_ledger* ledger) {
  announce(io, args);
  attempt_client client(args, make_client, io, ledger);
  const restore::attempt_context looking{client.ec2(), io, args, ledger};
  const restore::discovered source = restore::discover_source(looking);
  if (args.list_restore_points)
    return print_restore_points(args, restore::list_instance_snapshots(looking, source));

  // The operator picks a restore point; nothing has changed yet.
  const restore::chosen_point point = restore::choose_restore_point(looking, source);
  if (ledger) ledger->record_restore_point(point.key);
  if (args.mode == restore::restore_mode::in_place)
    warn_volumes_left_unattached(looking, source, point);

  // A dry run goes on through the same steps: every change is sent with
  // DryRun set, every wait looks once, and the walk through the changes is
  // quiet but for warnings and errors.
  std::optional<restore::dry_run_ec2> dry;
  std::optional<restore::rehearsal_operator> rehearsed, quiet;
  if (args.dry_run) {
    dry.emplace(client.ec2(),
                source.source ? std::optional(source.source->description) : std::nullopt);
    rehearsed.emplace(io, restore::rehearsal_operator::shown::everything);
    quiet.emplace(io, restore::rehearsal_operator::shown::warnings_only);
  }
  cloud::ec2_api& ec2 = dry ? *dry : client.ec2();
  // The report carries what the dry run checked, however far it got.
  const dry_run_keeper kept{dry ? &*dry : nullptr, ledger};
  const restore::attempt_context ctx{ec2, rehearsed ? *rehearsed : io, args, ledger};
  const restore::attempt_context changing{ec2, quiet ? *quiet : io, args, ledger};

  const restore::ready_point ready = restore::wait_for_snapshots(ctx, point);
  restore::volume_plan plan = restore::plan_volumes(ctx, source, ready);
  // The plan is shown before the first change: the launch of a clone, or
  // else the first new volume.
  const bool launches = args.mode == restore::restore_mode::new_clone;
  if (launches) show_plan(ctx, source, plan, nullptr);
  const restore::target to = restore::provision_target(launches ? changing : ctx, source);
  if (!launches) show_plan(ctx, source, plan, &to);
  restore::confirm_stop(ctx, to);
  const restore::created made = restore::create_volumes(changing, ready, plan, to);
  restore::swap_volumes(changing, to, made);
  if (args.verify) {
    // A dry run rehearses the wait against the started placeholder: one
    // look, nothing to report.
    const restore::verification checked = restore::verify_target(changing, to);
    if (!dry && ledger) ledger->record_verification(checked);
    // The restore stands; the change report that follows says how to go back.
    if (!dry && !checked.passed()) return restore::not_verified_status;
  }
  // The new volumes exist only as placeholders in a dry run. An operator who
  // pressed Ctrl-C while the start was under way wants out, and the restore
  // is done: how the volumes load is not worth asking to stay, unless the
  // wait for it was asked for.
  if (!dry && (args.wait_initialized || ui::interrupt_count() == 0)) {
    restore::initialization_record loading = restore::follow_initialization(changing, made);
    if (ledger) ledger->record_initialization(std::move(loading));
  }

  if (dry) return report_dry_run(io, *dry);
  report_success(io, args.instance_id, to.instance_id, point.key);
  return 0;
}

}  // namespace app
