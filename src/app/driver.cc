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

// Stop the target, take its volumes off (another instance's, or the
// source's own in place), put the restored ones on.
void swap_volumes(cloud::ec2_api& ec2, const restore::cli_args& cli_args, bool create_new_instance,
                  const restore::target_instance& target,
                  const restore::volumes_data& volumes_data) {
  const std::string& target_id = create_new_instance ? target.instance_id : cli_args.instance_id;
  const auto waits = cli_args.poll_waits ? restore::wait_mode::poll : restore::wait_mode::fixed;
  LOG_INFO("Going to stop the target instance to attached the restored volumes");
  restore::stop_instance_and_wait_for_state(ec2, target_id, waits);
  LOG_INFO("Going to detach original volumes from target instance");
  if (create_new_instance)
    restore::detach_volumes_from_cloned(ec2, target.volume_ids, target_id, waits);
  else
    restore::detach_volumes_from_orig(ec2, volumes_data, cli_args.instance_id, waits);
  LOG_INFO("Going to attach the restored volumes to target instance");
  restore::attach_new_volumes(ec2, target_id, volumes_data, cli_args.delete_on_termination, waits);
}

}  // namespace

void set_prompt_answers(const restore::cli_args& cli_args) {
  restore::answers() = {cli_args.restore_point, cli_args.root_snapshot, cli_args.root_device};
}

client_factory default_client_factory(bool explicit_profile) {
  return [explicit_profile](const std::string& region,
                            const std::string& profile) -> std::unique_ptr<cloud::ec2_api> {
    cloud::client_config config;
    config.region = region;
    config.profile = profile;
    config.explicit_profile = explicit_profile;
    config.hooks.check_interrupt = [] { ui::throw_if_interrupted(); };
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

int run_attempt(const restore::cli_args& cli_args, bool create_new_instance,
                const client_factory& make_client, restore::change_ledger* ledger) {
  const std::string& instance_id = cli_args.instance_id;

  // 1-3. Announce the run.
  announce(cli_args, create_new_instance);

  // 4. One client for the attempt, for the region and profile asked for.
  std::unique_ptr<cloud::ec2_api> client = make_client(cli_args.region, cli_args.aws_profile);
  if (!client) {
    LOG_ERROR("Failed to create connection for region {}", cli_args.region);
    restore::end_process(1, "no client for the region");
  }
  // Every change goes through the ledger, so the report can name it.
  std::optional<restore::ledger_ec2> recorded;
  if (ledger) recorded.emplace(*client, *ledger);
  cloud::ec2_api& ec2 = recorded ? static_cast<cloud::ec2_api&>(*recorded) : *client;

  // 5. Discovery.
  LOG_DEBUG("Going to gather original instance data");
  restore::discovery_result discovery =
      restore::get_orignal_instance_data(ec2, instance_id, cli_args);
  const restore::source_description& source = discovery.source;
  restore::volumes_data& volumes_data = discovery.plan;

  // 6. The operator picks a restore point; nothing has changed yet.
  LOG_DEBUG(
      "Going to get snapshots data and let the user to choose the relevant snapshot to restore");
  if (cli_args.list_restore_points) return list_restore_points(ec2, cli_args, volumes_data);
  const std::string restore_point = restore::get_snapshots_data(ec2, instance_id, volumes_data);
  if (!create_new_instance) warn_volumes_left_unattached(volumes_data);
  if (cli_args.dry_run)
    return dry_run_attempt(ec2, cli_args, create_new_instance, source, volumes_data);

  // 7. Wait until the chosen snapshots are complete.
  LOG_DEBUG("Making sure all the relevant snapshots are ready");
  const cloud::describe_snapshots_response snapshots =
      restore::wait_for_snaps_to_be_available(ec2, volumes_data);

  // 8. Plan types, settings and devices (may ask for the root volume).
  LOG_INFO("Preparing relevant snapshot data in order to create volumes from it");
  restore::reset_root_asked();
  ui::run_task_with_spinner("", [&] { restore::add_volumes_data(ec2, volumes_data); });
  warn_unused_root_answers(cli_args);

  // 9. The target comes before the volumes: they are created in its zone.
  // The plan is shown before the first change: the launch, or else the
  // first new volume.
  restore::target_instance target;
  if (create_new_instance && !cli_args.restore_to_instance_id)
    show_plan(cli_args, create_new_instance, source, volumes_data, target);
  if (create_new_instance)
    target = restore::create_or_get_restored_instance(ec2, cli_args, source, volumes_data);
  if (!create_new_instance || cli_args.restore_to_instance_id)
    show_plan(cli_args, create_new_instance, source, volumes_data, target);
  const std::string& target_id = create_new_instance ? target.instance_id : instance_id;

  // 10. The first volume is the first change in in-place mode.
  LOG_INFO("Creating new volumes from the chosen snapshots");
  restore::create_volumes_from_snapshots(ec2, volumes_data, snapshots);

  // 11-13. The swap.
  swap_volumes(ec2, cli_args, create_new_instance, target, volumes_data);

  // 14. Start it; the tool does not wait for it to run.
  LOG_INFO("Going to start the target instance after all new volumes were attached");
  ui::run_task_with_spinner(fmt::format("Starting instance {}", target_id),
                            [&] { ec2.start_instances({{target_id}}); });

  // 15.
  LOG_INFO(
      "{} Ostrel EBS Restore Tool completed successfully!\n"
      "   Instance {} has been restored to instance {} from {}",
      ui::glyphs().check, instance_id, target_id, restore_point);
  return 0;
}

}  // namespace app
