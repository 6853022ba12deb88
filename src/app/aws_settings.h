// The profile and the region a run works with, chosen as the AWS CLI
// chooses them, and where each came from, for the start message.
#pragma once

#include <optional>
#include <string>

#include "restore/cli_args.h"

namespace app {

struct aws_setting {
  std::string value;
  std::string origin;  // "-p", "AWS_PROFILE", "profile ops in /home/o/.aws/config", ...
  bool named = true;   // false: nothing named it and the default stands
};

// AWS_PROFILE, else AWS_DEFAULT_PROFILE; nothing when both are unset.
std::optional<aws_setting> environment_profile();

// -p, else the environment's, else the record's default, "default" (not
// named).
aws_setting choose_profile(const restore::cli_args& args);

// -r, else AWS_REGION, else AWS_DEFAULT_REGION, else the `region` of
// `profile` in the shared files; nothing when none of them names one.
std::optional<aws_setting> choose_region(const restore::cli_args& args, const std::string& profile);

// The usage error of a run with no region anywhere: names the places it
// was looked for.
std::string no_region_error(const std::string& profile);

}  // namespace app
