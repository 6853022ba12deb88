// make_ec2_client: the environment and the shared files decide the endpoint,
// the attempts and the trust store; the credential chain decides the keys.
#include <cstdlib>
#include <stdexcept>

#include "cloud/aws_config.h"
#include "base/env.h"
#include "cloud/ec2_client_internal.h"
#include "cloud/sts_client.h"

namespace cloud {
namespace {

// Yields a value only when the whole text is a number of at least 1. "5" gives 5; "5x" is refused
// because stoi stops after one of two characters; "0" and "-2" fail the range test. Text with no
// number, or one too big for int, makes stoi throw, which also ends as nullopt, so the caller can
// try its next source.
std::optional<int> positive_int(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    int v = std::stoi(*text, &used);
    if (used == text->size() && v >= 1) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ec2_api> make_ec2_client(const client_config& config) {
  if (config.region.empty()) throw std::runtime_error("No AWS region given for the EC2 client");
  const std::string profile =
      config.profile ? *config.profile : base::env_value("AWS_PROFILE").value_or("default");
  const aws_shared_files files = load_shared_files();

  endpoint_sources sources;
  sources.env_ec2 = base::env_value("AWS_ENDPOINT_URL_EC2");
  sources.env_global = base::env_value("AWS_ENDPOINT_URL");
  sources.env_ignore = base::env_value("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  sources.profile_global = profile_setting(files, profile, "endpoint_url");
  sources.profile_ignore = profile_setting(files, profile, "ignore_configured_endpoint_urls");
  // The profile's services setting is only the name of a section, so this takes two lookups. A
  // missing section or key leaves services_ec2 unset.
  if (std::optional<std::string> services = profile_setting(files, profile, "services")) {
    if (auto it = files.services.find(*services); it != files.services.end()) {
      if (auto e = it->second.find("ec2.endpoint_url"); e != it->second.end())
        sources.services_ec2 = e->second;
    }
  }

  ec2_client_settings settings;
  settings.region = config.region;
  // Unlike profile above, this stays empty when nobody named one, so "default" is never recorded
  // as the operator's choice.
  settings.named_profile = config.profile ? config.profile : base::env_value("AWS_PROFILE");
  settings.endpoint = choose_ec2_endpoint(config.region, sources);
  // Captures sources by value, since the client keeps this function after the locals here are
  // gone.
  settings.endpoint_for_region = [sources](const std::string& region) {
    return choose_ec2_endpoint(region, sources);
  };
  const detail::sts_endpoint sts = detail::sts_endpoint_for(&files, profile, config.region);
  settings.sts_url = sts.url;
  settings.sts_region = sts.region;
  settings.hooks = config.hooks;
  // An unusable value counts as absent: AWS_MAX_ATTEMPTS=0 with max_attempts = 5 in the profile
  // gives 5, and with neither usable the result is 3.
  settings.max_attempts =
      positive_int(base::env_value("AWS_MAX_ATTEMPTS"))
          .value_or(positive_int(profile_setting(files, profile, "max_attempts")).value_or(3));
  // Parsed only to check it; the result is dropped. Doing so here reports a malformed URL before
  // credentials are resolved.
  try {
    parse_endpoint_url(settings.endpoint);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("Invalid EC2 endpoint: ") + e.what());
  }

  curl_transport_options transport;
  transport.check_interrupt = config.hooks.check_interrupt;
  transport.ca_bundle = base::env_value("AWS_CA_BUNDLE");
  // The profile's bundle counts only when the environment has none.
  if (!transport.ca_bundle) transport.ca_bundle = profile_setting(files, profile, "ca_bundle");

  std::unique_ptr<credential_provider> credentials =
      resolve_credentials(profile, config.region, config.hooks, config.explicit_profile);
  return make_ec2_client_from_parts(std::move(settings), std::move(credentials),
                                    make_curl_transport(transport));
}

}  // namespace cloud
