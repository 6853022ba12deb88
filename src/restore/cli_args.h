// cli_args: the options record, one field per command-line option, fixed for
// the life of the process. The app parses it; the phases read it.
#pragma once

#include <optional>
#include <string>

#include "restore/restore_mode.h"

namespace restore {

struct cli_args {
  std::string instance_id;                            // -i, required
  std::string region;                                 // -r, else as the AWS CLI finds it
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
  bool aws_profile_given = false;               // -p was on the command line
  std::string region_origin = "-r";             // or AWS_REGION, ..., "profile p in FILE"
  restore_mode mode = restore_mode::new_clone;  // from -o and --restore-to-instance-id

  // Operator trust and runbooks.
  std::optional<std::string> report_file;    // --report-file, "-": stdout
  bool dry_run = false;                      // --dry-run
  std::optional<std::string> restore_point;  // --restore-point, normalized
  std::optional<std::string> root_snapshot;  // --root-snapshot
  std::optional<std::string> root_device;    // --root-device
  bool list_restore_points = false;          // --list-restore-points
  std::string output = "text";               // --output: text, json
  bool poll_waits = false;                   // --poll-waits
  bool verify = false;                       // --verify
  int verify_timeout_seconds = 900;          // --verify-timeout
  // Volume initialization.
  std::optional<int> initialization_rate;  // --initialization-rate, MiB/s (100 to 300)
  bool wait_initialized = false;           // --wait-initialized
  bool yes = false;                        // --yes: stop an existing instance unasked

  // Disaster recovery: the restore lands in another region from copies.
  std::optional<std::string> target_region;  // --target-region
  std::optional<std::string> kms_key_id;     // --kms-key-id, for the copies
  // ... or in another account: its credentials, the copies made there.
  std::optional<std::string> target_profile;  // --target-profile
};

// An option given as empty text counts as not given.
inline bool given(const std::optional<std::string>& option) { return option && !option->empty(); }

// The restore lands elsewhere than the source, from copies of its
// snapshots: another region, another account, or both.
inline bool restores_from_copies(const cli_args& args) {
  return given(args.target_region) || given(args.target_profile);
}
// The region the copies are made in.
inline const std::string& copy_region(const cli_args& args) {
  return given(args.target_region) ? *args.target_region : args.region;
}

// All six options a new instance needs when there is no source to copy.
inline bool launch_options_complete(const cli_args& args) {
  return given(args.subnet_id) && given(args.security_group_id) && given(args.ssh_key_name) &&
         given(args.iam_role_arn) && given(args.ami_id) && given(args.instance_type);
}

}  // namespace restore
