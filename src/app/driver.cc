#include "app/driver.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/aws_settings.h"
#include "base/env.h"
#include "cloud/ec2_client.h"
#include "restore/copy_snapshots.h"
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

  // The reference is valid only while this attempt_client lives.
  cloud::ec2_api& ec2() { return recorded_ ? static_cast<cloud::ec2_api&>(*recorded_) : *client_; }

 private:
  // Keep this order: recorded_ is built on *client_, and members are destroyed in reverse, so the
  // wrapper goes before the client it was given.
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
// Without `fast_restores` (the volumes come from new copies, which have
// none) nothing is looked up.
// The volumes whose snapshot has fast snapshot restore enabled where they
// will be made are marked in `plan`.
std::string show_plan(const restore::attempt_context& ctx, const restore::discovered& source,
                      restore::volume_plan& plan, const restore::target* to, bool fast_restores) {
  std::optional<cloud::run_instances_request> launch;
  if (ctx.mode() == restore::restore_mode::new_clone)
    launch = restore::clone_launch_request(ctx.args, source);
  const restore::fast_restore_lookup loading =
      fast_restores ? restore::look_up_fast_restores(ctx, plan, volume_zone(source, launch, to))
                    : restore::fast_restore_lookup{restore::copy_region(ctx.args), {}, {}};
  if (!loading.unavailable.empty()) IO_INFO(ctx.io, "{}", loading.unavailable);
  restore::mark_fast_restores(plan, loading);
  std::string block = restore::render_plan_block(ctx.mode(), source, plan, launch, to, &loading,
                                                 ctx.args.initialization_rate);
  IO_INFO(ctx.io, block);
  return block;
}

// The copies a restore into another region or account makes first, shown
// with the plan before any change.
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

int report_dry_run(ui::operator_io& io, const std::vector<const restore::dry_run_ec2*>& dries) {
  std::string block = "Dry run: every change checked with EC2's DryRun, nothing was changed:";
  // Appended in two steps: "\n" + text trips a GCC 12 -Wrestrict false
  // positive at -O3.
  bool allowed = true;
  for (const restore::dry_run_ec2* dry : dries) {
    for (const auto& check : dry->checks()) {
      block += '\n';
      block += restore::render_check(check);
    }
    allowed = allowed && dry->all_allowed();
  }
  if (allowed) {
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
    // Without -p, the environment names it as for the AWS CLI: AWS_PROFILE,
    // else AWS_DEFAULT_PROFILE, else the client's "default". The target
    // account's profile is always named, so its keys win over any in the
    // environment.
    const bool named = explicit_profile || (target_profile && profile == *target_profile);
    if (named)
      config.profile = profile;
    else if (const auto chosen = environment_profile())
      config.profile = chosen->value;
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

// One region and account the attempt works in: its client and, in a dry
// run, the wrapper that sends every change with DryRun and the operators
// that rehearse (every wait looks once; during the changes only warnings
// and errors are shown).
class side {
 public:
  side(const std::string& region, const std::string* profile, const restore::cli_args& args,
       const client_factory& make_client, ui::operator_io& io, restore::change_ledger* ledger)
      : client_(region, args, make_client, io, ledger, profile),
        args_(args),
        io_(io),
        ledger_(ledger) {}

  void rehearse(std::optional<cloud::instance> source) {
    dry_.emplace(client_.ec2(), std::move(source));
    rehearsed_.emplace(io_, restore::rehearsal_operator::shown::everything);
    quiet_.emplace(io_, restore::rehearsal_operator::shown::warnings_only);
  }
  // The client as it is, for the calls that change nothing.
  cloud::ec2_api& client() { return client_.ec2(); }
  restore::dry_run_ec2* dry() { return dry_ ? &*dry_ : nullptr; }
  // For the steps that look and show what they find...
  restore::attempt_context shown() {
    return {ec2(), rehearsed_ ? *rehearsed_ : io_, args_, ledger_};
  }
  // ... and for those that change.
  restore::attempt_context changing() { return {ec2(), quiet_ ? *quiet_ : io_, args_, ledger_}; }

 private:
  cloud::ec2_api& ec2() { return dry_ ? static_cast<cloud::ec2_api&>(*dry_) : client_.ec2(); }

  attempt_client client_;
  const restore::cli_args& args_;
  ui::operator_io& io_;
  restore::change_ledger* ledger_;
  std::optional<restore::dry_run_ec2> dry_;
  std::optional<restore::rehearsal_operator> rehearsed_, quiet_;
};

// Hands the dry runs' checks to the ledger when the attempt ends, whichever
// way it ends.
struct dry_run_keeper {
  std::vector<const restore::dry_run_ec2*> dries;
  restore::change_ledger* ledger;
  ~dry_run_keeper() {
    if (dries.empty() || !ledger) return;
    std::vector<restore::permission_check> checks;
    for (const restore::dry_run_ec2* dry : dries)
      checks.insert(checks.end(), dry->checks().begin(), dry->checks().end());
    ledger->record_dry_run(std::move(checks));
  }
};

// Into another account, the source shares each snapshot with it for the
// copy; both accounts are asked of STS, and --debug names them.
std::optional<restore::sharing> share_with_target(const restore::cli_args& args,
                                                  ui::operator_io& io, side& source, side& there) {
  if (!restore::given(args.target_profile)) return std::nullopt;
  const std::string& profile = *args.target_profile;
  const std::string target_account = there.client().account_id();
  if (target_account.empty()) {
    IO_ERROR(io, "Cannot tell the account of profile {}: STS named none", profile);
    restore::end_process(1, "no account for the target profile");
  }
  std::string source_account;
  try {
    source_account = source.client().account_id();
  } catch (const std::exception& e) {
    IO_DEBUG(io, "GetCallerIdentity for the source account failed: {}", e.what());
  }
  IO_DEBUG(io, "Source account {}, target account {} (profile {})",
           source_account.empty() ? "unknown" : source_account, target_account, profile);
  if (target_account == source_account) {
    IO_INFO(io, "Profile {} is in the source account {}: nothing to share", profile,
            source_account);
    return std::nullopt;
  }
  return restore::sharing{source.shown().ec2, source_account, target_account, there.dry()};
}

}  // namespace

int run_attempt(const restore::cli_args& args, const client_factory& make_client,
                ui::operator_io& io, restore::change_ledger* ledger) {
  announce(io, args);
  side source_side(args.region, nullptr, args, make_client, io, ledger);
  const restore::attempt_context looking{source_side.client(), io, args, ledger};
  const restore::discovered source = restore::discover_source(looking);
  if (args.list_restore_points)
    return print_restore_points(args, restore::list_instance_snapshots(looking, source));

  // The operator picks a restore point; nothing has changed yet.
  const restore::chosen_point point = restore::choose_restore_point(looking, source);
  if (ledger) ledger->record_restore_point(point.key);
  if (args.mode == restore::restore_mode::in_place)
    warn_volumes_left_unattached(looking, source, point);

  // A dry run goes on through the same steps, rehearsed.
  if (args.dry_run)
    source_side.rehearse(source.source ? std::optional(source.source->description) : std::nullopt);
  restore::ready_point ready = restore::wait_for_snapshots(source_side.shown(), point);
  restore::volume_plan plan = restore::plan_volumes(source_side.shown(), source, ready);

  // Into another region or account the target is reached there, and the
  // volumes are made there from copies of the chosen snapshots: the source
  // side only gives them.
  const bool from_copies = restore::restores_from_copies(args);
  std::optional<side> there;
  if (from_copies) {
    there.emplace(restore::copy_region(args),
                  restore::given(args.target_profile) ? &*args.target_profile : nullptr, args,
                  make_client, io, ledger);
    if (args.dry_run) there->rehearse(std::nullopt);
  }
  side& making = there ? *there : source_side;
  // The report carries what the dry runs checked, however far they got.
  dry_run_keeper kept{{}, ledger};
  if (source_side.dry()) kept.dries.push_back(source_side.dry());
  if (there && there->dry()) kept.dries.push_back(there->dry());
  const restore::attempt_context ctx = making.shown();
  const restore::attempt_context changing = making.changing();
  const std::optional<restore::sharing> share =
      there ? share_with_target(args, io, source_side, *there) : std::nullopt;

  // The plan is shown before the first change: the launch of a clone, the
  // first copy or else the first new volume. Copies are new snapshots:
  // their fast snapshot restore cannot be enabled yet.
  const bool launches = args.mode == restore::restore_mode::new_clone;
  std::optional<restore::target> existing;
  if (!launches) existing = restore::provision_target(ctx, source);
  const std::string shown =
      show_plan(ctx, source, plan, existing ? &*existing : nullptr, !from_copies);
  if (from_copies) show_copies(ctx, ready, share ? &*share : nullptr);
  if (existing) restore::confirm_stop(ctx, *existing, shown);
  if (from_copies) {
    const restore::copied copies =
        restore::copy_snapshots(changing, ready, share ? &*share : nullptr);
    if (ledger && !args.dry_run)
      for (const auto& c : copies.copies) {
        restore::change made;
        made.snapshot_id = c.copy_id;
        made.source_snapshot_id = c.source_snapshot_id;
        made.source_region = args.region;
        made.region = restore::copy_region(args);
        if (restore::given(args.target_profile)) made.profile = *args.target_profile;
        ledger->settle_copy(std::move(made));
      }
    restore::use_copies(copies, ready, plan);
  }
  const restore::target to = existing ? *existing : restore::provision_target(changing, source);
  const restore::created made = restore::create_volumes(changing, ready, plan, to);
  restore::swap_volumes(changing, to, made);
  if (args.verify) {
    // A dry run rehearses the wait against the started placeholder: one
    // look, nothing to report.
    const restore::verification checked = restore::verify_target(changing, to);
    if (!args.dry_run && ledger) ledger->record_verification(checked);
    // The restore stands; the change report that follows says how to go back.
    if (!args.dry_run && !checked.passed()) return restore::not_verified_status;
  }
  // The new volumes exist only as placeholders in a dry run. An operator who
  // pressed Ctrl-C while the start was under way wants out, and the restore
  // is done: how the volumes load is not worth asking to stay, unless the
  // wait for it was asked for.
  if (!args.dry_run && (args.wait_initialized || ui::interrupt_count() == 0)) {
    restore::initialization_record loading = restore::follow_initialization(changing, made);
    if (ledger) ledger->record_initialization(std::move(loading));
  }

  if (args.dry_run) return report_dry_run(io, kept.dries);
  report_success(io, args.instance_id, to.instance_id, point.key);
  return 0;
}

}  // namespace app
