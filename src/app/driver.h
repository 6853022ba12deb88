// One restore attempt from start to finish: the start message, one EC2
// client for the region, the steps in order (restore/phases.h) and the
// success line. The real run, --dry-run and --list-restore-points all go
// through it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/ec2_api.h"
#include "restore/change_ledger.h"
#include "restore/cli_args.h"
#include "ui/operator_io.h"

namespace app {

// Makes the attempt's client for a region and AWS profile; may yield nothing.
using client_factory = std::function<std::unique_ptr<cloud::ec2_api>(const std::string& region,
                                                                     const std::string& profile)>;

// The real client, with Ctrl-C, sleeps and prompts wired to the program's
// environment (ui/env.h). A profile the operator named (-p, or
// --target-profile for the target account's client) wins over keys in the
// environment.
client_factory default_client_factory(bool explicit_profile = false,
                                      std::optional<std::string> target_profile = std::nullopt);

// Runs one attempt and returns the exit status it ends with: 0 for a
// completed restore or listing, and for a dry run whose every check was
// allowed (1 otherwise); 3 for a restore whose target did not pass --verify
// (after its ERROR line). Orderly stops throw restore::orderly_stop;
// failures and the operator's interrupt propagate to the run loop. With a
// ledger, every change the attempt makes is recorded in it.
int run_attempt(const restore::cli_args& cli_args, const client_factory& make_client,
                ui::operator_io& io, restore::change_ledger* ledger = nullptr);

}  // namespace app
