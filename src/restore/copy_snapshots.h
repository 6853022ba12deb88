// The restore into another region (--target-region): the chosen snapshots
// are copied there before anything else changes, and the later steps run in
// that region from the copies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "restore/attempt.h"

namespace restore {

// The tags every copy carries besides those of its source: where it came
// from ("REGION:snap-…") and which run made it.
inline constexpr std::string_view copy_source_tag_key = "OstrelCopyOf";
inline constexpr std::string_view run_tag_key = "OstrelRunId";

// This process's run identifier, the same for every attempt.
const std::string& run_identifier();

struct snapshot_copy {
  std::string source_snapshot_id;
  std::string copy_id;
  bool earlier = false;  // found by the run's tag, not made in this attempt
};

struct copied {
  std::vector<snapshot_copy> copies;  // in the order of the chosen snapshots
};

// A restore into another account (--target-profile): the source account
// shares each snapshot with the target account for the copy, and takes
// the share back once the copy is completed.
class dry_run_ec2;

struct sharing {
  cloud::ec2_api& source;      // the source account's client, in the source region
  std::string source_account;  // "" when STS did not say
  std::string target_account;
  // The target account's dry run, told which copies it cannot check.
  dry_run_ec2* target_dry = nullptr;
};

// What the key policy of an encrypted snapshot's KMS key must grant the
// account that copies it.
inline constexpr std::string_view copy_key_grants =
    "kms:DescribeKey, kms:CreateGrant, kms:Decrypt, kms:ReEncrypt* and "
    "kms:GenerateDataKeyWithoutPlaintext";

// One line per copy for the plan: source snapshot and region (and
// account), target region (and account), key.
std::vector<std::string> copy_plan_lines(const cli_args& args, const ready_point& ready,
                                         const sharing* share = nullptr);

// Copies every snapshot of `ready` from args.region into copy_region(args)
// (ctx is the target's) and waits until each copy is completed; a copy in
// error ends the attempt with EC2's reason. With `share`, each snapshot is
// shared with the target account first (unless it already is), and the
// shares this run added are removed once the copies are completed.
copied copy_snapshots(const attempt_context& ctx, const ready_point& ready,
                      const sharing* share = nullptr);

// The ready point and plan with each source snapshot replaced by its copy.
void use_copies(const copied& made, ready_point& ready, volume_plan& plan);

}  // namespace restore
