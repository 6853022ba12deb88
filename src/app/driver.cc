/*
 * Runs one restore attempt from the discovery of the source instance to the start call on the
 * target. run_attempt calls the steps in a fixed order, and each relies on what earlier ones left
 * behind: the plan in volumes_data is passed by reference from step to step, the snapshots waited
 * for feed volume creation, and the target decides where the volumes go. Listing restore points
 * and a dry run leave early, before the wait for snapshots. All cloud calls go through one client,
 * made by a factory the caller supplies; default_client_factory makes the usual one and ties its
 * hooks to the terminal interface.
 */
#include "app/driver.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/trust_steps.h"
#include "cloud/ec2_client.h"
#include "restore/orderly_stop.h"
#include "restore/phases.h"
#include "ui/change_hold.h"
#include "restore/runbook.h"
#include "ui/safe_text.h"
#include "ui/user_interface.h"

namespace app {

namespace {

// In-place mode logs no target line, because source and target are then the same instance.
void announce(const restore::cli_args& cli_args, bool create_new_instance) {
  const std::string& instance_id = cli_args.instance_id;
  const std::string_view bullet = ui::glyphs().bullet;
  LOG_INFO(
      "Starting Ostrel Restore:\n"
      "  {} Source Instance: {}\n"
      "  {} Region:         {}\n"
      "  {} AWS Profile:    {}",
      bullet, instance_id, bullet, cli_args.region, bullet, cli_args.aws_profile);
  if (create_new_instance) {
    if (cli_args.restore_to_instance_id)
      LOG_INFO("Restoring instance {} to target instance {}", instance_id,
               *cli_args.restore_to_instance_id);
    else
      LOG_INFO("Restoring instance {} to a new instance", instance_id);
  }
  LOG_DEBUG("Using AWS profile : {}", cli_args.aws_profile);
}

// One client for the attempt, for the region and profile asked for; with a
// ledger every change goes through it, so the report can name it.
class attempt_client {
 public:
  // A null ledger is allowed: recorded_ then stays empty and ec2() hands out the plain client.
  attempt_client(const restore::cli_args& cli_args, const client_factory& make_client,
                 restore::change_ledger* ledger)
      : client_(make_client(cli_args.region, cli_args.aws_profile)) {
    // A factory may return null. Everything after this block dereferences client_, so it relies on
    // end_process not returning.
    if (!client_) {
      LOG_ERROR("Failed to create connection for region {}", cli_args.region);
      restore::end_process(1, "no client for the region");
    }
    if (ledger) recorded_.emplace(*client_, *ledger);
  }
  // Declaring these also suppresses the implicit moves, so the object stays put while run_attempt
  // holds the reference from ec2(), which may point into recorded_.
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

restore::discovery_result discover_source(cloud::ec2_api& ec2, const restore::cli_args& cli_args) {
  LOG_DEBUG("Going to gather original instance data");
  return restore::get_orignal_instance_data(ec2, cli_args.instance_id, cli_args);
}

cloud::describe_snapshots_response wait_for_snapshots(cloud::ec2_api& ec2,
                                                      const restore::volumes_data& volumes_data) {
  LOG_DEBUG("Making sure all the relevant snapshots are ready");
  return restore::wait_for_snaps_to_be_available(ec2, volumes_data);
}

// Types, settings and devices; may ask for the root volume.
void plan_volumes(cloud::ec2_api& ec2, const restore::cli_args& cli_args,
                  restore::volumes_data& volumes_data) {
  LOG_INFO("Preparing relevant snapshot data in order to create volumes from it");
  const bool root_asked = ui::run_task_with_spinner("", [&] {
    return restore::add_volumes_data(ec2, volumes_data, restore::given_answers(cli_args));
  });
  // This has to follow the planning task, whose result tells whether the root question came up.
  warn_unused_root_answers(cli_args, root_asked);
}

// The target comes before the volumes: they are created in its zone. The
// plan is shown before the first change: the launch, or else the first new
// volume. Returns the ID of the instance that receives the volumes.
std::string provision_target(cloud::ec2_api& ec2, const restore::cli_args& cli_args,
                             bool create_new_instance, const restore::source_description& source,
                             restore::volumes_data& volumes_data,
                             restore::target_instance& target) {
  // The two show_plan conditions are exact opposites, so the plan appears once per call. For a
  // fresh launch it comes before the launch, with target still empty. With restore_to_instance_id
  // set, the target is fetched first, so the plan can use it. In place, nothing is fetched and
  // target stays default.
  if (create_new_instance && !cli_args.restore_to_instance_id)
    show_plan(cli_args, create_new_instance, source, volumes_data, target);
  if (create_new_instance)
    target = restore::create_or_get_restored_instance(ec2, cli_args, source, volumes_data);
  if (!create_new_instance || cli_args.restore_to_instance_id)
    show_plan(cli_args, create_new_instance, source, volumes_data, target);
  return create_new_instance ? target.instance_id : cli_args.instance_id;
}

// The first volume is the first change in in-place mode.
void create_volumes(cloud::ec2_api& ec2, restore::volumes_data& volumes_data,
                    const cloud::describe_snapshots_response& snapshots) {
  LOG_INFO("Creating new volumes from the chosen snapshots");
  restore::create_volumes_from_snapshots(ec2, volumes_data, snapshots);
}

// Stop the target, take its volumes off (another instance's, or the
// source's own in place), put the restored ones on.
void swap_volumes(cloud::ec2_api& ec2, const restore::cli_args& cli_args, bool create_new_instance,
                  const restore::target_instance& target,
                  const restore::volumes_data& volumes_data) {
  // In place, target was never filled in, so the ID must come from the arguments, as in
  // provision_target.
  const std::string& target_id = create_new_instance ? target.instance_id : cli_args.instance_id;
  const auto waits = cli_args.poll_waits ? restore::wait_mode::poll : restore::wait_mode::fixed;
  LOG_INFO("Going to stop the target instance to attached the restored volumes");
  restore::stop_instance_and_wait_for_state(ec2, target_id, waits);
  LOG_INFO("Going to detach original volumes from target instance");
  // The volumes to take off come from different places: the target's own list when it is another
  // instance, the restore plan when the source is restored in place.
  if (create_new_instance)
    restore::detach_volumes_from_cloned(ec2, target.volume_ids, target_id, waits);
  else
    restore::detach_volumes_from_orig(ec2, volumes_data, cli_args.instance_id, waits);
  LOG_INFO("Going to attach the restored volumes to target instance");
  restore::attach_new_volumes(ec2, target_id, volumes_data, cli_args.delete_on_termination, waits);
}

// The tool does not wait for the target to run.
void start_target(cloud::ec2_api& ec2, const std::string& target_id) {
  LOG_INFO("Going to start the target instance after all new volumes were attached");
  ui::run_task_with_spinner(fmt::format("Starting instance {}", target_id),
                            [&] { ec2.start_instances({{target_id}}); });
}

void report_success(const std::string& instance_id, const std::string& target_id,
                    const std::string& restore_point) {
  LOG_INFO(
      "{} Ostrel EBS Restore Tool completed successfully!\n"
      "   Instance {} has been restored to instance {} from {}",
      ui::glyphs().check, instance_id, target_id, restore_point);
}

}  // namespace

client_factory default_client_factory(bool explicit_profile) {
  // explicit_profile is captured by value, so the factory can outlive this call; region and
  // profile arrive with each call.
  return [explicit_profile](const std::string& region,
                            const std::string& profile) -> std::unique_ptr<cloud::ec2_api> {
    cloud::client_config config;
    config.region = region;
    config.profile = profile;
    config.explicit_profile = explicit_profile;
    config.hooks.check_interrupt = [] { ui::throw_if_interrupted(); };
    // Dividing by 1000.0 keeps fractions of a second: 250 ms becomes 0.25, where integer division
    // would give 0.
    config.hooks.sleep = [](std::chrono::milliseconds d) { ui::sleep(d.count() / 1000.0); };
    config.hooks.ask = [](const std::string& prompt) { return ui::prompt_text(prompt, true); };
    config.hooks.hold_interrupt = ui::hold_interrupt;
    config.hooks.end_hold = ui::end_hold;
    config.hooks.credentials_found = [](const std::string& source) {
      LOG_INFO("Credentials: {}", ui::safe_text(source));
    };
    return cloud::make_ec2_client(config);
  };
}

// Returns 0 after a full restore; the listing and dry-run exits pass on their own result. A
// failure that throws is not caught here.
int run_attempt(const restore::cli_args& cli_args, bool create_new_instance,
                const client_factory& make_client, restore::change_ledger* ledger) {
  announce(cli_args, create_new_instance);
  attempt_client client(cli_args, make_client, ledger);
  cloud::ec2_api& ec2 = client.ec2();
  restore::discovery_result discovery = discover_source(ec2, cli_args);
  // source and volumes_data refer into discovery, which must therefore stay alive and in place
  // until the end of the attempt.
  const restore::source_description& source = discovery.source;
  restore::volumes_data& volumes_data = discovery.plan;

  // The operator picks a restore point; nothing has changed yet.
  LOG_DEBUG(
      "Going to get snapshots data and let the user to choose the relevant snapshot to restore");
  // Placed before get_snapshots_data, so that listing never asks for a choice.
  if (cli_args.list_restore_points) return list_restore_points(ec2, cli_args, volumes_data);
  const std::string restore_point = restore::get_snapshots_data(
      ec2, cli_args.instance_id, volumes_data, restore::given_answers(cli_args));
  // Only in-place mode gets this warning, and it needs the restore point chosen just above.
  if (!create_new_instance) warn_volumes_left_unattached(volumes_data);
  if (cli_args.dry_run)
    return dry_run_attempt(ec2, cli_args, create_new_instance, source, volumes_data);

  // Waiting here, ahead of provision_target, means that a wait that fails by throwing leaves no
  // launched instance or new volume behind.
  const cloud::describe_snapshots_response snapshots = wait_for_snapshots(ec2, volumes_data);
  plan_volumes(ec2, cli_args, volumes_data);
  restore::target_instance target;
  const std::string target_id =
      provision_target(ec2, cli_args, create_new_instance, source, volumes_data, target);
  create_volumes(ec2, volumes_data, snapshots);
  // Needs the volumes made by create_volumes, and must finish before start_target, since it stops
  // the target to exchange them.
  swap_volumes(ec2, cli_args, create_new_instance, target, volumes_data);
  start_target(ec2, target_id);
  report_success(cli_args.instance_id, target_id, restore_point);
  return 0;
}

}  // namespace app
