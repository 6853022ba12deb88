/*
 * Searches the places that can hold AWS keys in a fixed order and returns a provider for the first
 * that yields some: the environment, the chosen profile, the container endpoint, then instance
 * metadata. A source that is not configured returns nothing and the search moves on, while a
 * half-written or contradictory configuration throws and ends it. Role profiles recurse: each
 * role's provider holds the provider that supplies the keys to assume it. settle() fetches once
 * from the winner before handing it out. Providers that fetch share one chain_context through a
 * shared_ptr, so they can refresh long after resolve_credentials() has returned.
 */
#include "cloud/credentials.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cloud/aws_config.h"
#include "cloud/container_credentials.h"
#include "cloud/credential_process.h"
#include "cloud/credential_util.h"
#include "cloud/imds_credentials.h"
#include "cloud/sso_credentials.h"
#include "cloud/sts_client.h"
#include "cloud/transport.h"

namespace cloud {
namespace {

using namespace detail;

// Returns the same keys on each call and never refreshes them.
struct static_provider : credential_provider {
  explicit static_provider(aws_credentials c) : creds(std::move(c)) {}
  aws_credentials get() override { return creds; }
  aws_credentials creds;
};

// Everything one resolution shares. Providers keep it alive, since a
// refresh may need the transport, the files or the hooks long afterwards.
struct chain_context {
  // The profile the caller asked for. It stays the same while a role chain walks through other
  // profiles, which the functions below receive as their own profile argument.
  std::string profile;
  std::string region;
  client_hooks hooks;
  aws_shared_files files;
  std::unique_ptr<http_transport> transport;
};
using context = std::shared_ptr<chain_context>;
using provider_ptr = std::shared_ptr<credential_provider>;

// A source that is configured: its provider and the words to describe it. With no summary given,
// settle() shows the operator the source text instead.
struct found {
  found(provider_ptr p, std::string from, std::string for_operator = {})
      : provider(std::move(p)), source(std::move(from)), summary(std::move(for_operator)) {}
  provider_ptr provider;
  std::string source;   // for "Using credentials from ..."
  std::string summary;  // for the operator, when it reads better than source
};

// Forwards to a shared provider, so that one source can feed a role chain.
struct shared_provider : credential_provider {
  explicit shared_provider(provider_ptr p) : inner(std::move(p)) {}
  aws_credentials get() override { return inner->get(); }
  provider_ptr inner;
};

// An empty value counts as not set, so callers may rely on a returned string having at least one
// character.
std::optional<std::string> setting(const chain_context& ctx, const std::string& profile,
                                   const char* key) {
  auto v = profile_setting(ctx.files, profile, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// An entry in either file is enough, even if it holds no keys.
bool profile_exists(const chain_context& ctx, const std::string& profile) {
  return ctx.files.credentials.count(profile) != 0 || ctx.files.profiles.count(profile) != 0;
}

// Both keys or neither: with only AWS_ACCESS_KEY_ID set this throws and names
// AWS_SECRET_ACCESS_KEY, instead of moving on to another account's keys.
std::optional<aws_credentials> environment_keys() {
  const auto id = env_value("AWS_ACCESS_KEY_ID");
  const auto secret = env_value("AWS_SECRET_ACCESS_KEY");
  if (!id && !secret) return std::nullopt;
  if (!id || !secret) {
    throw std::runtime_error(std::string("Partial credentials in the environment: ") +
                             (id ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID") + " is not set");
  }
  aws_credentials c;
  c.access_key_id = *id;
  c.secret_access_key = *secret;
  c.session_token =
      env_value("AWS_SESSION_TOKEN").value_or(env_value("AWS_SECURITY_TOKEN").value_or(""));
  return c;
}

// Static keys in one section of one file.
std::optional<aws_credentials> section_keys(const std::map<std::string, ini_section>& sections,
                                            const std::string& profile, const std::string& where) {
  // Both keys must come from this one section. They are not combined across files, so an ID in one
  // file and its secret in the other is reported as partial.
  const auto it = sections.find(profile);
  if (it == sections.end()) return std::nullopt;
  const auto value = [&](const char* key) -> std::optional<std::string> {
    auto v = it->second.find(key);
    if (v == it->second.end() || v->second.empty()) return std::nullopt;
    return v->second;
  };
  const auto id = value("aws_access_key_id");
  const auto secret = value("aws_secret_access_key");
  if (!id && !secret) return std::nullopt;
  if (!id || !secret) {
    throw std::runtime_error("Partial credentials for profile " + profile + " in " + where +
                             ", missing: " + (id ? "aws_secret_access_key" : "aws_access_key_id"));
  }
  aws_credentials c;
  c.access_key_id = *id;
  c.secret_access_key = *secret;
  c.session_token = value("aws_session_token").value_or(value("aws_security_token").value_or(""));
  return c;
}

// The same places load_shared_files() reads, for messages.
std::string credentials_file() {
  return base::env_path("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials");
}
std::string config_file() { return base::env_path("AWS_CONFIG_FILE", "~/.aws/config"); }

// Looks for plain keys only, the credentials file before the config file. role_source() uses it to
// decide whether a source profile ends the chain.
std::optional<found> profile_static_keys(const chain_context& ctx, const std::string& profile) {
  if (auto c = section_keys(ctx.files.credentials, profile, credentials_file())) {
    return found{std::make_shared<static_provider>(*c),
                 "profile " + profile + " in " + credentials_file()};
  }
  if (auto c = section_keys(ctx.files.profiles, profile, config_file())) {
    return found{std::make_shared<static_provider>(*c),
                 "profile " + profile + " in " + config_file()};
  }
  return std::nullopt;
}

std::optional<int> duration_setting(const chain_context& ctx, const std::string& profile) {
  const auto text = setting(ctx, profile, "duration_seconds");
  if (!text) return std::nullopt;
  // stoi() stops at the first character that is not part of a number, so used is compared with the
  // whole length: "3600s" gives 3600 with used 4 of 5 and is refused. A text that does not parse,
  // or overflows, sets used to 0, which never matches because setting() returns no empty strings.
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(*text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text->size() || value <= 0) {
    throw std::runtime_error("The duration_seconds of profile " + profile +
                             " is not a number of seconds");
  }
  return value;
}

std::string default_session_name() {
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The seconds since the epoch make the names of separate runs differ.
  return "ostrel-ebs-restore-tool-" + std::to_string(epoch);
}

// The region is the caller's if given, then the profile's, then AWS_REGION, then
// AWS_DEFAULT_REGION. It may still be empty when passed on. The endpoint settings are looked up
// under ctx.profile, even when the role belongs to another profile in the chain.
sts_endpoint sts_for(const chain_context& ctx, const std::string& profile) {
  auto region = ctx.region;
  if (region.empty()) region = setting(ctx, profile, "region").value_or("");
  if (region.empty())
    region = env_value("AWS_REGION").value_or(env_value("AWS_DEFAULT_REGION").value_or(""));
  return sts_endpoint_for(&ctx.files, ctx.profile, region);
}

// Returns nothing when no endpoint is configured. The URL is settled here once, but nothing is
// sent until the first get(), so a failing endpoint shows up in settle() rather than here.
std::optional<found> container_source(const context& ctx) {
  const auto url = container_credentials_url();
  if (!url) return std::nullopt;
  auto provider = make_refreshing_provider(
      [ctx, url = *url] { return fetch_container_credentials(*ctx->transport, url); },
      "the container credential endpoint");
  return found{std::move(provider), "the container credential endpoint"};
}

// Probes the metadata service once; `reason` says why it gave nothing.
std::optional<found> instance_source(const context& ctx, std::string& reason) {
  const auto endpoint = imds_endpoint(&ctx->files, ctx->profile);
  if (!endpoint) {
    reason = "disabled by AWS_EC2_METADATA_DISABLED";
    return std::nullopt;
  }
  // Version 1 stays allowed unless the setting reads "true", in whatever case it is written.
  const bool allow_v1 =
      base::to_lower(setting(*ctx, ctx->profile, "ec2_metadata_v1_disabled").value_or("")) !=
      "true";
  // Unlike the container source, this one has to ask now: an answer is the only sign that the
  // service is there, and without one the search must be able to report why.
  auto first = fetch_instance_credentials(*ctx->transport, *endpoint, allow_v1);
  if (!first.credentials) {
    reason = first.reason;
    return std::nullopt;
  }
  // Holds the keys from the probe for the first fetch, so settle() does not ask the service a
  // second time. It is a shared_ptr because std::function may copy the lambda, and the copies must
  // agree on whether the keys have been used.
  auto pending = std::make_shared<std::optional<aws_credentials>>(std::move(first.credentials));
  auto provider = make_refreshing_provider(
      [ctx, endpoint = *endpoint, allow_v1, pending] {
        if (*pending) {
          auto c = std::move(**pending);
          // Emptied after one use, so each later fetch goes to the service for new keys.
          pending->reset();
          return c;
        }
        auto again = fetch_instance_credentials(*ctx->transport, endpoint, allow_v1);
        if (!again.credentials) {
          // The refreshing provider needs an exception to learn that a refresh failed; it then
          // keeps the old keys for as long as they hold.
          throw std::runtime_error("The instance metadata service gave no credentials: " +
                                   again.reason);
        }
        return *again.credentials;
      },
      "the instance metadata service");
  return found{std::move(provider), "the instance metadata service (" + *endpoint + ")"};
}

// Declared early because role_source() and assume_role_source() call back into it for the next
// profile of a chain.
std::optional<found> profile_chain(const context& ctx, const std::string& profile,
                                   std::vector<std::string> visited, bool use_environment,
                                   bool use_role);

// The profile must have a role_arn, which is read without a check; both callers test for it first.
found assume_role_source(const context& ctx, const std::string& profile,
                         std::vector<std::string> visited);

// What a role profile's source_profile or credential_source yields.
found role_source(const context& ctx, const std::string& profile,
                  std::vector<std::string> visited) {
  const auto source_profile = setting(*ctx, profile, "source_profile");
  const auto credential_source = setting(*ctx, profile, "credential_source");
  if (source_profile && credential_source) {
    throw std::runtime_error("The profile " + profile +
                             " has both source_profile and credential_source; keep one");
  }
  if (source_profile) {
    const auto& s = *source_profile;
    // visited lists the profiles on the way here, starting with the one asked for. It is passed by
    // value, so each step extends its own copy.
    const bool seen = std::find(visited.begin(), visited.end(), s) != visited.end();
    // A profile may name itself when it holds the keys to assume its own role.
    const bool self_with_keys = s == profile && profile_static_keys(*ctx, s).has_value();
    if (seen && !self_with_keys) {
      // If a names b as its source and b names a, the message ends in "a -> b -> a".
      std::string path;
      for (const auto& v : visited) path += v + " -> ";
      throw std::runtime_error("The role chain of profile " + ctx->profile + " loops: " + path + s);
    }
    if (!profile_exists(*ctx, s)) {
      throw std::runtime_error("The source_profile " + s + " of profile " + profile +
                               " could not be found");
    }
    // Plain keys end the chain here, even when the source profile has a role_arn of its own. This
    // is also how a profile that names itself avoids endless recursion.
    if (auto keys = profile_static_keys(*ctx, s)) return *keys;
    visited.push_back(s);
    if (!setting(*ctx, s, "role_arn")) {
      // A source profile without a role may still use web identity, SSO or a credential_process.
      // Both flags are false, so the environment's web identity settings do not leak into it and
      // no role is looked for.
      if (auto f = profile_chain(ctx, s, visited, false, false)) return *f;
      throw std::runtime_error("The source profile " + s + " of profile " + profile +
                               " has no credentials");
    }
    // The source is a role as well, so it is assumed first and its temporary keys serve to assume
    // this one.
    return assume_role_source(ctx, s, visited);
  }
  if (!credential_source) {
    throw std::runtime_error("The profile " + profile +
                             " has role_arn but neither source_profile nor credential_source");
  }
  const auto& cs = *credential_source;
  if (cs == "Environment") {
    // The profile asks for the environment by name, so these keys count even when an explicit
    // profile made resolve_credentials() skip them. They are read once, here, and not refreshed.
    if (auto c = environment_keys())
      return {std::make_shared<static_provider>(*c), "environment variables"};
    throw std::runtime_error("The credential_source Environment of profile " + profile +
                             " found no AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  if (cs == "Ec2InstanceMetadata") {
    std::string reason;
    // Here a missing source is an error, because the profile names it; in the general search the
    // same empty result just moves on.
    if (auto f = instance_source(ctx, reason)) return *f;
    throw std::runtime_error("The credential_source Ec2InstanceMetadata of profile " + profile +
                             " found no credentials: " + reason);
  }
  if (cs == "EcsContainer") {
    if (auto f = container_source(ctx)) return *f;
    throw std::runtime_error("The credential_source EcsContainer of profile " + profile +
                             " found no AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI");
  }
  throw std::runtime_error("The credential_source " + cs + " of profile " + profile +
                           " is not supported (Environment, Ec2InstanceMetadata or EcsContainer)");
}

std::string ask_mfa_code(const chain_context& ctx, const std::string& profile,
                         const std::string& serial) {
  const std::string no_terminal = "The role of profile " + profile + " needs an MFA code for " +
                                  serial + ", and there is no terminal to ask for it";
  // The hook may be unset, and calling an empty std::function would throw a different exception.
  if (!ctx.hooks.ask) throw std::runtime_error(no_terminal);
  try {
    auto code = ctx.hooks.ask("Enter MFA code for " + serial + ": ");
    while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back()))) code.pop_back();
    // Blanks on both sides are dropped, so a pasted " 123456 " is sent as "123456".
    while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front())))
      code.erase(0, 1);
    return code;
  } catch (const std::runtime_error&) {
    // Only the "no terminal" failure; an interrupt is not a runtime_error
    // and must reach the run loop as it is.
    throw std::runtime_error(no_terminal);
  }
}

found assume_role_source(const context& ctx, const std::string& profile,
                         std::vector<std::string> visited) {
  const auto role_arn = *setting(*ctx, profile, "role_arn");
  // The whole chain below this role is resolved before its provider is built, so a loop or a
  // missing profile is reported before a request goes to STS for this role.
  auto source = role_source(ctx, profile, visited);

  assume_role_request request;
  request.RoleArn = role_arn;
  // Fixed here and kept in the captured request, so later refreshes use the same session name,
  // including a generated one.
  request.RoleSessionName =
      setting(*ctx, profile, "role_session_name").value_or(default_session_name());
  request.DurationSeconds = duration_setting(*ctx, profile);
  request.ExternalId = setting(*ctx, profile, "external_id");
  const auto mfa_serial = setting(*ctx, profile, "mfa_serial");
  const auto endpoint = sts_for(*ctx, profile);

  auto provider = make_refreshing_provider(
      [ctx, profile, request, mfa_serial, endpoint, inner = source.provider]() mutable {
        // Asked on each fetch rather than once, so source keys that are temporary can be renewed
        // before they sign the call. In a chain of roles the innermost source is thus served
        // first.
        const auto from = inner->get();
        if (mfa_serial) {
          request.SerialNumber = *mfa_serial;
          // An MFA code is valid only briefly, so each refresh asks for a new one, not just the
          // first fetch.
          request.TokenCode = ask_mfa_code(*ctx, profile, *mfa_serial);
        }
        return assume_role(*ctx->transport, endpoint, from, request);
      },
      "role " + role_arn);
  // Read again only for the wording. role_source() has already made sure that exactly one of the
  // two settings is present, so the empty fallback below is not reached.
  const auto source_profile = setting(*ctx, profile, "source_profile");
  const std::string via =
      source_profile
          ? "source profile " + *source_profile
          : "credential_source " + setting(*ctx, profile, "credential_source").value_or("");
  // The source text nests the description of the whole chain, while the summary names only the
  // nearest link.
  return {std::move(provider),
          "role " + role_arn + " (profile " + profile + ", assumed with " + source.source + ")",
          "profile " + profile + " (role " + role_arn + " via " + via + ")"};
}

std::optional<found> web_identity_source(const context& ctx, const std::string& profile,
                                         bool use_environment) {
  // Each of the three values falls back to the profile separately, so a token file from the
  // environment can be combined with a role_arn from the profile.
  std::optional<std::string> token_file, role_arn, session_name;
  if (use_environment) {
    token_file = env_value("AWS_WEB_IDENTITY_TOKEN_FILE");
    role_arn = env_value("AWS_ROLE_ARN");
    session_name = env_value("AWS_ROLE_SESSION_NAME");
  }
  if (!token_file) token_file = setting(*ctx, profile, "web_identity_token_file");
  // The token file decides whether this source is configured: AWS_ROLE_ARN alone is ignored and
  // the search goes on.
  if (!token_file) return std::nullopt;
  if (!role_arn) role_arn = setting(*ctx, profile, "role_arn");
  if (!session_name) session_name = setting(*ctx, profile, "role_session_name");
  if (!role_arn) {
    throw std::runtime_error("A web identity token file is configured (" + *token_file +
                             ") but no role ARN (role_arn or AWS_ROLE_ARN)");
  }
  assume_role_with_web_identity_request request;
  request.RoleArn = *role_arn;
  request.RoleSessionName = session_name.value_or(default_session_name());
  request.DurationSeconds = duration_setting(*ctx, profile);
  const auto endpoint = sts_for(*ctx, profile);
  auto path = expand_home(*token_file);
  auto provider = make_refreshing_provider(
      [ctx, request, endpoint, path]() mutable {
        // Read on every fetch: the orchestrator rotates the token in place.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        // An unopened file and an empty one get the same message.
        if (!in || text.str().empty()) {
          throw std::runtime_error("Cannot read the web identity token file " + path);
        }
        request.WebIdentityToken = text.str();
        // A trailing newline is common in token files and is not part of the token.
        while (!request.WebIdentityToken.empty() &&
               std::isspace(static_cast<unsigned char>(request.WebIdentityToken.back()))) {
          request.WebIdentityToken.pop_back();
        }
        return assume_role_with_web_identity(*ctx->transport, endpoint, request);
      },
      "web identity role " + *role_arn);
  return found{std::move(provider),
               "web identity role " + *role_arn + " (token file " + path + ")"};
}

std::optional<found> sso_source(const context& ctx, const std::string& profile) {
  const auto settings = read_sso_settings(ctx->files, profile);
  // No SSO settings in the profile means this source is not configured.
  if (!settings) return std::nullopt;
  auto provider = make_refreshing_provider(
      [ctx, profile, s = *settings] {
        // The token is loaded on each fetch rather than captured, so a refresh uses the one in
        // place at that time and checks it against the current clock.
        const auto token = load_sso_token(s, profile, std::chrono::system_clock::now());
        return get_role_credentials(*ctx->transport, ctx->files, ctx->profile, s, token);
      },
      "SSO role " + settings->role_name);
  return found{std::move(provider),
               "SSO role " + settings->role_name + " in account " + settings->account_id +
                   " (profile " + profile + ")",
               "IAM Identity Center profile " + profile + " (role " + settings->role_name +
                   " in account " + settings->account_id + ")"};
}

// The sources one profile can hold, in the CLI's order. The environment
// only counts for the profile that was asked for, never for a source_profile.
std::optional<found> profile_chain(const context& ctx, const std::string& profile,
                                   std::vector<std::string> visited, bool use_environment,
                                   bool use_role) {
  // A role_arn next to a web_identity_token_file belongs to the web identity source below, so it
  // does not go through source_profile.
  if (use_role && setting(*ctx, profile, "role_arn") &&
      !setting(*ctx, profile, "web_identity_token_file")) {
    return assume_role_source(ctx, profile, visited);
  }
  // The order matters when a profile holds several kinds: web identity and SSO come before plain
  // keys, and credential_process sits between the two files, so it loses to keys in the
  // credentials file but wins over keys in the config file.
  if (auto f = web_identity_source(ctx, profile, use_environment)) return f;
  if (auto f = sso_source(ctx, profile)) return f;
  if (auto c = section_keys(ctx->files.credentials, profile, credentials_file())) {
    return found{std::make_shared<static_provider>(*c),
                 "profile " + profile + " in " + credentials_file()};
  }
  if (auto command = setting(*ctx, profile, "credential_process")) {
    auto provider = make_refreshing_provider(
        [ctx, profile, command = *command] {
          // profile, which owns the setting, is for the messages; ctx->profile, the one asked for,
          // is what the child finds in AWS_PROFILE.
          return run_credential_process(command, profile, ctx->hooks, ctx->profile);
        },
        "the credential_process of profile " + profile);
    return found{std::move(provider), "the credential_process of profile " + profile};
  }
  if (auto c = section_keys(ctx->files.profiles, profile, config_file())) {
    return found{std::make_shared<static_provider>(*c),
                 "profile " + profile + " in " + config_file()};
  }
  return std::nullopt;
}

// Turns the source that won into the provider the caller gets. An exception from the fetch is
// passed on, so a configured source that fails ends the search instead of giving way to the next
// one.
std::unique_ptr<credential_provider> settle(found f, const client_hooks& hooks) {
  // The first get() fetches temporary credentials, so a broken source fails
  // here, once, with its own message, rather than on the first EC2 call.
  const aws_credentials first = f.provider->get();
  LOG_DEBUG("Using credentials from {}", f.source);
  if (hooks.credentials_found) {
    // The key ID's last characters tell two keys apart; more would say
    // more than the operator needs.
    const std::string& id = first.access_key_id;
    std::string text = f.summary.empty() ? f.source : f.summary;
    // An ID of four characters or fewer is left out, since its ending would be the whole ID.
    if (id.size() > 4) text += ", access key ID ending in " + id.substr(id.size() - 4);
    hooks.credentials_found(text);
  }
  // A refreshing provider has kept the keys it just fetched, so the caller's first get() does not
  // fetch again unless they are near their expiry.
  return std::make_unique<shared_provider>(std::move(f.provider));
}

}  // namespace

std::unique_ptr<credential_provider> make_static_provider(aws_credentials creds) {
  return std::make_unique<static_provider>(std::move(creds));
}

// An empty profile_name means "default". explicit_profile makes the search skip the environment's
// keys and turns a missing profile into an error, even for "default".
std::unique_ptr<credential_provider> resolve_credentials(const std::string& profile_name,
                                                         const std::string& region,
                                                         const client_hooks& hooks,
                                                         bool explicit_profile) {
  const std::string profile = profile_name.empty() ? "default" : profile_name;
  // One entry for each place that gave nothing, in search order, for the final message.
  std::vector<std::string> tried;

  if (!explicit_profile) {
    // Checked before the shared files are loaded, so complete keys in the environment work
    // whatever state those files are in.
    if (auto c = environment_keys()) {
      return settle({std::make_shared<static_provider>(*c), "environment variables"}, hooks);
    }
    tried.push_back("environment variables");
  }

  auto ctx = std::make_shared<chain_context>();
  ctx->profile = profile;
  ctx->region = region;
  ctx->hooks = hooks;
  ctx->files = load_shared_files();
  // Carries the interrupt hook, so requests for credentials can be broken off as well.
  ctx->transport = make_curl_transport({hooks.check_interrupt, std::nullopt});

  const auto cred_path = credentials_file();
  const auto conf_path = config_file();
  const bool exists = profile_exists(*ctx, profile);
  if (!exists && explicit_profile)
    throw std::runtime_error("The config profile (" + profile + ") could not be found");
  // A named profile that is missing stops the search, so a mistyped name cannot end up using the
  // machine's own role. Only a missing "default" goes on.
  if (!exists && profile != "default") {
    std::string read;
    // Joins the files that were read with " and "; when none was, the message names both expected
    // paths instead.
    for (const auto& f : ctx->files.files_read) read += (read.empty() ? "" : " and ") + f;
    throw std::runtime_error(
        "The config profile (" + profile + ") could not be found in " +
        (read.empty() ? "any shared file (neither " + cred_path + " nor " + conf_path + " exists)"
                      : read));
  }

  // Runs even when the default profile is in neither file, because web identity can be set up
  // through the environment alone. visited starts with the profile itself, so a chain that leads
  // back to it is noticed.
  if (auto f = profile_chain(ctx, profile, {profile}, true, true))
    return settle(std::move(*f), hooks);
  if (exists) {
    tried.push_back("profile " + profile +
                    " (it has no usable credentials: no keys, role, SSO, "
                    "credential_process or web identity)");
  } else {
    tried.push_back("profile default (not in " + cred_path + " or " + conf_path + ")");
  }

  if (auto f = container_source(ctx)) return settle(std::move(*f), hooks);
  tried.push_back("container credential endpoint (not configured)");

  std::string reason;
  // When this finds nothing it has filled in reason, which the list of tried places quotes.
  if (auto f = instance_source(ctx, reason)) return settle(std::move(*f), hooks);
  tried.push_back("instance metadata service (" + reason + ")");

  std::string list;
  for (const auto& t : tried) list += (list.empty() ? "" : "; ") + t;
  LOG_DEBUG("No credentials found for profile {}", profile);
  throw std::runtime_error("Unable to locate credentials. Tried: " + list);
}

}  // namespace cloud
