/*
 * Resolves the profile and region by trying sources in a fixed order and stopping at the first
 * hit, each result carrying a text that says where it was found. The region lookup takes the
 * profile name as an argument, so the profile has to be settled first. Nothing is cached: each
 * call reads the environment again, and the shared files when it gets that far.
 */
#include "app/aws_settings.h"

#include "base/env.h"
#include "cloud/aws_config.h"

namespace app {

namespace {

std::string config_file() { return base::env_path("AWS_CONFIG_FILE", "~/.aws/config"); }

}  // namespace

std::optional<aws_setting> environment_profile() {
  // The order of this list is the precedence, and the variable that matched becomes the origin
  // text.
  for (const char* variable : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"})
    if (auto name = base::env_value(variable)) return aws_setting{*name, variable, true};
  return std::nullopt;
}

aws_setting choose_profile(const restore::cli_args& args) {
  if (args.aws_profile_given) return {args.aws_profile, "-p", true};
  if (auto named = environment_profile()) return *named;
  return {args.aws_profile, "no -p, AWS_PROFILE or AWS_DEFAULT_PROFILE", false};
}

std::optional<aws_setting> choose_region(const restore::cli_args& args,
                                         const std::string& profile) {
  if (!args.region.empty()) return aws_setting{args.region, "-r", true};
  for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"})
    if (auto name = base::env_value(variable)) return aws_setting{*name, variable, true};
  // Reached only when neither the flag nor a variable gave a region, so those runs never load the
  // files here.
  const cloud::aws_shared_files files = cloud::load_shared_files();
  // As the AWS CLI merges them, the credentials file's keys of a profile
  // win over the config file's.
  const auto in = [&](const auto& sections) -> std::optional<std::string> {
    const auto section = sections.find(profile);
    if (section == sections.end()) return std::nullopt;
    const auto value = section->second.find("region");
    // An empty region counts as absent: with an empty one in the credentials file and eu-west-1 in
    // the config file, eu-west-1 is returned.
    if (value == section->second.end() || value->second.empty()) return std::nullopt;
    return value->second;
  };
  if (auto region = in(files.credentials))
    return aws_setting{*region,
                       "profile " + profile + " in " +
                           base::env_path("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials"),
                       true};
  if (auto region = in(files.profiles))
    return aws_setting{*region, "profile " + profile + " in " + config_file(), true};
  return std::nullopt;
}

std::string no_region_error(const std::string& profile) {
  return "No AWS region: give -r REGION, or set AWS_REGION or AWS_DEFAULT_REGION, or set region "
         "in profile " +
         profile + " of " + config_file();
}

}  // namespace app
