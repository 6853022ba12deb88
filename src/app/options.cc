#include "app/options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "base/safe_text.h"
#include "base/text.h"
#include "app/version.h"
#include "restore/change_report.h"
#include "restore/runbook.h"
#include "ui/console.h"

namespace app {

namespace {

// Exit status of a rejected command line, as for any Unix usage error.
constexpr int usage_error_status = 2;

std::unique_ptr<CLI::App> build_parser(restore::cli_args& a) {
  auto app = std::make_unique<CLI::App>("Ostrel EBS Restore Tool", "ostrel-ebs-restore-tool");
  app->option_defaults()->always_capture_default(false);
  app->add_option("-i,--instance-id", a.instance_id, "AWS EC2 instance ID to restore")->required();
  app->add_option("-r,--region", a.region, "AWS region where the instance is located")->required();
  app->add_option("-p,--aws-profile", a.aws_profile,
                  "AWS credentials profile (default: 'default')");
  app->add_option("--restore-to-instance-id", a.restore_to_instance_id)->group("");
  app->add_option("-o,--override-instance", a.override_instance)->group("");
  app->add_flag("-d,--delete-on-termination", a.delete_on_termination,
                "Delete volumes when instance is terminated");
  app->add_option("--ssh-key-name", a.ssh_key_name, "SSH key name for the restored instance");
  app->add_option("--iam-role-arn", a.iam_role_arn, "IAM role ARN for the restored instance");
  app->add_option("--ami-id", a.ami_id, "Custom AMI ID for the restored instance");
  app->add_option("--instance-type", a.instance_type, "Instance type for the restored instance");
  app->add_option("--subnet-id", a.subnet_id, "Subnet ID for the restored instance");
  app->add_option("--security-group-id", a.security_group_id,
                  "Security group ID for the restored instance");
  app->add_flag("--debug", a.debug_mode);
  app->add_option("--report-file", a.report_file,
                  "Also write the change report as JSON to this file ('-': standard output)");
  app->add_flag("--dry-run", a.dry_run,
                "Plan the restore and check every change with EC2's DryRun; change nothing");
  app->add_option("--restore-point", a.restore_point,
                  "Restore point to use, 'YYYY-MM-DD HH:00:00' (UTC) or 'latest'; skips the menu")
      ->check([](const std::string& value) {
        return restore::normalize_restore_point_key(value)
                   ? std::string()
                   : std::string("expected 'YYYY-MM-DD HH:00:00', 'YYYY-MM-DD HH:00' or 'latest'");
      });
  app->add_option("--root-snapshot", a.root_snapshot,
                  "Snapshot of the root volume, when no current volume tells");
  app->add_option("--root-device", a.root_device,
                  "Root device name (/dev/xvda or /dev/sda1), when no current volume tells");
  app->add_flag("--list-restore-points", a.list_restore_points,
                "List the restore points and exit without changing anything");
  app->add_option("--output", a.output, "Format of --list-restore-points: text or json")
      ->check(CLI::IsMember({"text", "json"}));
  app->add_flag("--poll-waits", a.poll_waits,
                "Poll the instance and volume states every 2 seconds instead of the fixed waits");
  app->add_flag("--verify", a.verify,
                "Wait until the restored instance runs and passes its status checks");
  app->add_option("--verify-timeout", a.verify_timeout_seconds,
                  "How long --verify waits, in seconds (default: 900)")
      ->check([](const std::string& value) {
        // Digits only: CLI11 would take "1e3" or " 5" as numbers too.
        const bool digits = !value.empty() && value.size() <= 9 &&
                            std::all_of(value.begin(), value.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
        return digits && std::stol(value) > 0
                   ? std::string()
                   : std::string("expected a positive whole number of seconds");
      });
  app->add_option("--target-region", a.target_region,
                  "Restore into this region, from copies of the snapshots made there");
  app->add_option("--kms-key-id", a.kms_key_id,
                  "KMS key for the snapshot copies of --target-region or --target-profile");
  app->add_option("--target-profile", a.target_profile,
                  "Restore into the account of this AWS profile, from copies of the snapshots "
                  "shared with it");
  app->set_version_flag("--version", get_version());
  return app;
}

// The answer -o gives: in place (true), a new clone (false), or nothing when
// the value is none of the words an operator would use for either.
std::optional<bool> in_place_value(const std::string& value) {
  const std::string word = base::to_lower(value);
  for (const char* yes : {"yes", "true", "y", "1"})
    if (word == yes) return true;
  // The empty word counts as a no, so an explicitly empty value selects a new instance instead of
  // a usage error.
  for (const char* no : {"no", "false", "n", "0", ""})
    if (word == no) return false;
  // Kept apart from a no so that a typo such as "ye" is rejected by semantic_error and does not
  // quietly start a clone.
  return std::nullopt;
}

// A report file that cannot be written would only be found after the swap,
// when the account has already changed: it is refused before any call.
std::string report_file_error(const std::string& path) {
  if (path == "-") return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "--report-file: " + path + " is a folder";
  if (const std::string refusal = restore::report_file_refusal(path); !refusal.empty())
    return "--report-file: " + path + ": " + refusal;
  // A device or a pipe is written into, not replaced: its folder need not
  // be writable.
  if (fs::is_character_file(path, ec) || fs::is_fifo(path, ec) || fs::is_socket(path, ec)) {
    if (::access(path.c_str(), W_OK) != 0)
      return "--report-file: cannot write " + path + ": " + std::strerror(errno);
    return {};
  }
  const fs::path folder = fs::path(path).has_parent_path() ? fs::path(path).parent_path() : ".";
  if (!fs::is_directory(folder, ec))
    return "--report-file: the folder " + folder.string() + " does not exist";
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "--report-file: cannot write in " + folder.string() + ": " + std::strerror(errno);
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
    return "--report-file: cannot write " + path + ": " + std::strerror(errno);
  return {};
}

// A restore into another region lands on a new instance or on one named
// there; the source's launch settings belong to its own region.
std::string target_region_error(const restore::cli_args& a, bool in_place) {
  if (a.target_profile && a.target_profile->empty())
    return "--target-profile: the profile name is empty";
  if (a.kms_key_id && !restore::restores_from_copies(a))
    return "--kms-key-id: the key is for the snapshot copies that --target-region makes";
  if (a.kms_key_id && a.kms_key_id->empty()) return "--kms-key-id: the key ID is empty";
  if (!a.target_region && !a.target_profile) return {};
  if (a.target_region && a.target_region->empty()) return "--target-region: the region is empty";
  const std::string where = a.target_region ? "--target-region " + *a.target_region
                                            : "--target-profile " + *a.target_profile;
  if (in_place || a.restore_to_instance_id == a.instance_id)
    return (a.target_region ? std::string("--target-region restores into a new instance or "
                                          "--restore-to-instance-id in that region, not in place")
                            : std::string("--target-profile restores into a new instance or "
                                          "--restore-to-instance-id in that account, not in "
                                          "place"));
  if (a.restore_to_instance_id) return {};
  std::vector<std::string> missing;
  if (!restore::given(a.ami_id)) missing.push_back("--ami-id");
  if (!restore::given(a.subnet_id)) missing.push_back("--subnet-id");
  if (!restore::given(a.security_group_id)) missing.push_back("--security-group-id");
  if (!restore::given(a.instance_type)) missing.push_back("--instance-type");
  if (missing.empty()) return {};
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  return where +
         " with a new instance needs --ami-id, --subnet-id, --security-group-id and "
         "--instance-type of that " +
         (a.target_region ? "region" : "account") + " (missing: " + names + ")";
}

// The combinations the parser cannot see; empty when the line is sound.
std::string semantic_error(const restore::cli_args& a, bool in_place) {
  if (a.override_instance && !in_place_value(*a.override_instance))
    return "--override-instance: '" + *a.override_instance +
           "' is not one of yes, true, y, 1 (restore in place) or no, false, n, 0, '' (restore "
           "to a new instance), in any letter case";
  if (a.aws_profile_given && a.aws_profile.empty())
    return "--aws-profile: the profile name is empty";
  if (a.restore_to_instance_id && a.restore_to_instance_id->empty())
    return "--restore-to-instance-id: the instance ID is empty";
  if (in_place && a.restore_to_instance_id)
    return "--override-instance restores onto the source instance itself and cannot be combined "
           "with --restore-to-instance-id";
  if (const std::string error = target_region_error(a, in_place); !error.empty()) return error;
  if (a.report_file) return report_file_error(*a.report_file);
  return {};
}

}  // namespace

parsed_command_line get_cli_args(const std::vector<std::string>& argv) {
  parsed_command_line result;
  auto parser = build_parser(result.args);
  // CLI11 wants the arguments without the program name, last one first.
  std::vector<std::string> rest(argv.rbegin(), argv.rend());
  if (!rest.empty()) rest.pop_back();
  // Parsing prints nothing, so the version line printed after it still
  // stands above a help listing or a usage error. --version asks for that
  // line as its answer: alone, on standard output, like any tool's.
  try {
    parser->parse(rest);
  } catch (const CLI::CallForVersion&) {
    ui::print_data(get_version() + "\n");
    result.exit_status = 0;
    return result;
  } catch (const CLI::CallForHelp&) {
    ui::print(get_version());
    std::string help = parser->help();
    while (!help.empty() && help.back() == '\n') help.pop_back();
    ui::print(help);
    result.exit_status = 0;
    return result;
  } catch (const CLI::ParseError& e) {
    ui::print(get_version());
    std::fflush(stdout);
    // CLI11 quotes what the operator typed, which may hold anything, a line
    // break too; its messages are one line each.
    std::fprintf(stderr, "%s\nRun with --help for more information.\n",
                 base::safe_text(e.what()).c_str());
    std::fflush(stderr);
    result.exit_status = usage_error_status;
    return result;
  }
  ui::print(get_version());
  result.args.aws_profile_given = parser->count("--aws-profile") > 0;
  if (result.args.restore_point)
    result.args.restore_point = restore::normalize_restore_point_key(*result.args.restore_point);
  const bool in_place =
      result.args.override_instance && in_place_value(*result.args.override_instance) == true;
  if (const std::string error = semantic_error(result.args, in_place); !error.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\nRun with --help for more information.\n",
                 base::safe_text(error).c_str());
    std::fflush(stderr);
    result.exit_status = usage_error_status;
    return result;
  }
  // The source named as its own target is an in-place restore, with every
  // safeguard that has, not an existing target that happens to be it.
  const bool onto_itself = result.args.restore_to_instance_id == result.args.instance_id;
  result.args.mode = in_place || onto_itself              ? restore::restore_mode::in_place
                     : result.args.restore_to_instance_id ? restore::restore_mode::existing_target
                                                          : restore::restore_mode::new_clone;
  return result;
}

}  // namespace app
