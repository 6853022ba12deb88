// One restore attempt from start to finish: the start message, one EC2
// client for the region, the phases in order, the start of the target and
// the success line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/ec2_api.h"
#include "restore/change_ledger.h"
#include "restore/cli_args.h"

namespace app {

// Makes the attempt's client for a region and AWS profile; may yield nothing.
using client_factory = std::function<std::unique_ptr<cloud::ec2_api>(const std::string& region,
                                                                     const std::string& profile)>;

// The real client, with Ctrl-C, sleeps and prompts wired to the program's
// environment (ui/env.h). A profile the operator named (-p) wins over keys
// in the environment.
client_factory default_client_factory(bool explicit_profile = false);

// Runs one attempt and returns the exit status of a completed restore (0).
// Orderly stops throw restore::orderly_stop; failures and the operator's
// interrupt propagate to the run loop.
// With a ledger, every change the attempt makes is recorded in it.
int run_attempt(const restore::cli_args& cli_args, bool create_new_instance,
                const client_factory& make_client, restore::change_ledger* ledger = nullptr);

}  // namespace app
