#include "app/driver.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "cloud/ec2_client.h"
#include "restore/copy_snapshots.h"
#include "restore/dry_run.h"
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
  // The profile the client will use: without -p, the AWS CLI's rule.
  const std::string profile = args.aws_profile_given
                                  ? args.aws_profile
                                  : base::env_value("AWS_PROFILE").value_or(args.aws_profile);
  IO_INFO(io,
          "Starting Ostrel Restore:\n"
          "  \u2022 Source Instance: {}\n"
          "  \u2022 Region:         {}\n"
          "  \u2022 AWS Profile:    {}",
          args.instance_id, args.region, profile);
  if (args.mode == restore::restore_mode::existing_target)
    IO_INFO(io, "Restoring instance {} to target instance {}", args.instance_id,
            *args.restore_to_instance_id);
  else if (args.mode == restore::restore_mode::new_clone)
    IO_INFO(io, "Restoring instance {} to a new instance", args.instance_id);
  if (restore::given(args.target_region))
    IO_INFO(io, "Restoring into region {} from copies of the snapshots", *args.target_region);
  if (restore::given(args.target_profile))
    IO_INFO(io, "Restoring into the account of profile {} from copies of the snapshots",
            *args.target_profile);
  IO_DEBUG(io, "Using AWS profile : {}", profile);
}

// One client for the attempt, for the region and profile asked for; with a
// ledger every change goes through it, so the report can name it.
class attempt_client {
 public:
  attempt_client(const restore::cli_args& args, const client_factory& make_client,
                 ui::operator_io& io, restore::change_ledger* ledger)
      : attempt_client(args.region, args, make_client, io, ledger) {}
  // The same for another region (--target-region) or another account's
  // profile (--target-profile).
  attempt_client(const std::string& region, const restore::cli_args& args,
                 const client_factory& make_client, ui::operator_io& io,
                 restore::change_ledger* ledger, const std::string* profile = nullptr)
      : client_(make_client(region, profile ? *profile : args.aws_profile)) {
    if (!client_) {
      IO_ERROR(io, "Failed to create connection for region {}", region);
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

// The plan block escapes the values it shows; its line breaks are its own.
void show_plan(const restore::attempt_context& ctx, const restore::discovered& source,
               const restore::volume_plan& plan, const restore::target* to) {
  std::optional<cloud::run_instances_request> launch;
  if (ctx.mode() == restore::restore_mode::new_clone)
    launch = restore::clone_launch_request(ctx.args, source);
  IO_INFO(ctx.io, restore::render_plan_block(ctx.mode(), source, plan, launch, to));
}

// The copies a restore into another region makes first, shown with the
// plan before any change.
void show_copies(const restore::attempt_context& ctx, const restore::ready_point& ready,
                 const restore::sharing* share) {
  // The values are escaped here; the line breaks are the block's own.
  std::string block =
      share ? fmt::format("Snapshot copies into {}, account {}, made before anything else:",
                          base::safe_text(restore::copy_region(ctx.args)),
                          base::safe_text(share->target_account))
            : fmt::format("Snapshot copies into {}, made before anything else:",
                          base::safe_text(restore::copy_region(ctx.args)));
  for (const auto& line : restore::copy_plan_lines(ctx.args, ready, share)) {
    block += "\n  \u2022 ";
    block += base::safe_text(line);
  }
  IO_INFO(ctx.io, block);
}

int report_dry_run(ui::operator_io& io, const restore::dry_run_ec2& dry,
                   const restore::dry_run_ec2* in_target = nullptr) {
  std::string block = "Dry run: every change checked with EC2's DryRun, nothing was changed:";
  // Appended in two steps: "\n" + text trips a GCC 12 -Wrestrict false
  // positive at -O3.
  for (const auto& check : dry.checks()) {
    block += '\n';
    block += restore::render_check(check);
  }
  if (in_target)
    for (const auto& check : in_target->checks()) {
      block += '\n';
      block += restore::render_check(check);
    }
  if (dry.all_allowed() && (!in_target || in_target->all_allowed())) {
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

client_factory default_client_factory(bool explicit_profile,
                                      std::optional<std::string> target_profile) {
  return [explicit_profile, target_profile](
             const std::string& region,
             const std::string& profile) -> std::unique_ptr<cloud::ec2_api> {
    cloud::client_config config;
    config.region = region;
    // Without -p, the client's own rule decides, as the AWS CLI's does:
    // AWS_PROFILE, else "default". The target account's profile is always
    // named, so its keys win over any in the environment.
    const bool named = explicit_profile || (target_profile && profile == *target_profile);
    if (named) config.profile = profile;
    config.explicit_profile = named;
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

namespace {

// The rest of a restore into another region: the chosen snapshots are
// copied there first, then the target is reached, and the volumes are made
// and swapped, all in that region from the copies. The source region only
// gives its snapshots.
int restore_in_target_region(const restore::cli_args& args, const client_factory& make_client,
                             ui::operator_io& io, restore::change_ledger* ledger,
                             const restore::discovered& source, restore::ready_point ready,
                             restore::volume_plan plan, std::optional<restore::dry_run_ec2>& dry,
                             const restore::attempt_context& shown, cloud::ec2_api& source_ec2) {
  const std::string& region = restore::copy_region(args);
  const std::string* profile =
      restore::given(args.target_profile) ? &*args.target_profile : nullptr;
  attempt_client target_client(region, args, make_client, io, ledger, profile);
  std::optional<restore::dry_run_ec2> target_dry;
  std::optional<restore::rehearsal_operator> rehearsed, quiet;
  if (dry) {
    target_dry.emplace(target_client.ec2(), std::nullopt);
    rehearsed.emplace(io, restore::rehearsal_operator::shown::everything);
    quiet.emplace(io, restore::rehearsal_operator::shown::warnings_only);
  }
  cloud::ec2_api& ec2 = target_dry ? *target_dry : target_client.ec2();
  const restore::attempt_context ctx{ec2, rehearsed ? *rehearsed : io, args, ledger};
  const restore::attempt_context changing{ec2, quiet ? *quiet : io, args, ledger};

  // Into another account, the source shares each snapshot with it for the
  // copy; both accounts are asked of STS, and --debug names them per call.
  std::optional<restore::sharing> share;
  if (profile) {
    const std::string target_account = target_client.ec2().account_id();
    if (target_account.empty()) {
      IO_ERROR(io, "Cannot tell the account of profile {}: STS named none", *profile);
      restore::end_process(1, "no account for the target profile");
    }
    std::string source_account;
    try {
      source_account = source_ec2.account_id();
    } catch (const std::exception& e) {
      IO_DEBUG(io, "GetCallerIdentity for the source account failed: {}", e.what());
    }
    IO_DEBUG(io, "Source account {}, target account {} (profile {})",
             source_account.empty() ? "unknown" : source_account, target_account, *profile);
    if (target_account == source_account)
      IO_INFO(io, "Profile {} is in the source account {}: nothing to share", *profile,
              source_account);
    else
      share.emplace(restore::sharing{source_ec2, source_account, target_account,
                                     target_dry ? &*target_dry : nullptr});
  }

  const bool launches = args.mode == restore::restore_mode::new_clone;
  std::optional<restore::target> existing;
  if (launches) {
    show_plan(shown, source, plan, nullptr);
  } else {
    existing = restore::provision_target(ctx, source);
    show_plan(shown, source, plan, &*existing);
  }
  show_copies(shown, ready, share ? &*share : nullptr);
  const restore::copied copies =
      restore::copy_snapshots(changing, ready, share ? &*share : nullptr);
  if (ledger && !target_dry)
    for (const auto& c : copies.copies) {
      restore::change made;
      made.snapshot_id = c.copy_id;
      made.source_snapshot_id = c.source_snapshot_id;
      made.source_region = args.region;
      made.region = region;
      if (profile) made.profile = *profile;
      ledger->settle_copy(std::move(made));
    }
  restore::use_copies(copies, ready, plan);

  const restore::target to = existing ? *existing : restore::provision_target(changing, source);
  const restore::created made = restore::create_volumes(changing, ready, plan, to);
  restore::swap_volumes(changing, to, made);
  if (args.verify) {
    const restore::verification checked = restore::verify_target(changing, to);
    if (!target_dry && ledger) ledger->record_verification(checked);
    if (!target_dry && !checked.passed()) return restore::not_verified_status;
  }
  if (dry) return report_dry_run(io, *dry, &*target_dry);
  report_success(io, args.instance_id, to.instance_id, ready.point.key);
  return 0;
}

}  // namespace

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
  const restore::attempt_context ctx{ec2, rehearsed ? *rehearsed : io, args, ledger};
  const restore::attempt_context changing{ec2, quiet ? *quiet : io, args, ledger};

  const restore::ready_point ready = restore::wait_for_snapshots(ctx, point);
  const restore::volume_plan plan = restore::plan_volumes(ctx, source, ready);
  if (restore::restores_from_copies(args))
    return restore_in_target_region(args, make_client, io, ledger, source, ready, plan, dry, ctx,
                                    ec2);
  // The plan is shown before the first change: the launch of a clone, or
  // else the first new volume.
  const bool launches = args.mode == restore::restore_mode::new_clone;
  if (launches) show_plan(ctx, source, plan, nullptr);
  const restore::target to = restore::provision_target(launches ? changing : ctx, source);
  if (!launches) show_plan(ctx, source, plan, &to);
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

  if (dry) return report_dry_run(io, *dry);
  report_success(io, args.instance_id, to.instance_id, point.key);
  return 0;
}

}  // namespace app
