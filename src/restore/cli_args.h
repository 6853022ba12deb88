// cli_args: the options record, one field per command-line option, fixed for
// the life of the process. The app parses it; the phases read it.
#pragma once

#include <optional>
#include <string>

namespace restore {

struct cli_args {
  std::string instance_id;                            // -i, required
  std::string region;                                 // -r, required
  std::string aws_profile = "default";                // -p
  std::optional<std::string> restore_to_instance_id;  // hidden
  std::optional<std::string> override_instance;       // -o, hidden
  bool delete_on_termination = false;                 // -d
  std::optional<std::string> ssh_key_name;
  std::optional<std::string> iam_role_arn;
  std::optional<std::string> ami_id;
  std::optional<std::string> instance_type;
  std::optional<std::string> subnet_id;
  std::optional<std::string> security_group_id;
  bool debug_mode = false;
  bool aws_profile_given = false;  // -p was on the command line

  // Operator trust and runbooks.
  std::optional<std::string> report_file;    // --report-file, "-": stdout
  bool dry_run = false;                      // --dry-run
  std::optional<std::string> restore_point;  // --restore-point, normalized
  std::optional<std::string> root_snapshot;  // --root-snapshot
  std::optional<std::string> root_device;    // --root-device
  bool list_restore_points = false;          // --list-restore-points
  std::string output = "text";               // --output: text, json
  bool poll_waits = false;                   // --poll-waits
};

}  // namespace restore
