// Which account's keys sign the calls: with -p, the named profile's, even
// when another account's keys are exported; without it, the exported ones
// as before. The sandbox knows both accounts' keys and records the signer.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;

// Runs the tool with two accounts' keys in reach, one pair exported and one in a credentials file,
// and checks which pair signed the calls. run_with sets up both sources, lets the tool reach the
// menu or fail before it, and returns exit status, screen text and the access keys found in the
// sandbox's call log. The tests differ in the arguments they pass and the signer they expect.
constexpr const char* other_key = "AKIDOTHERACCOUNT";
constexpr const char* other_secret = "other/account/secret";

struct profile_run {
  int status = -1;
  std::string text;
  std::set<std::string> signers;
  std::set<std::string> regions;  // of the signatures' scopes
  std::size_t calls = 0;
};

// How the tool is started: its options, and the environment beside the
// sandbox's own.
struct setting {
  std::vector<std::string> args;
  bool other_keys_exported = true;  // else no keys in the environment at all
  bool region_flag = true;          // -r us-east-1
  std::vector<std::string> env;     // more NAME=value
  std::string config;               // the config file's text, if any
};

// The credentials file holds the sandbox account's keys as profile "ops";
// another account's keys are exported unless the setting says otherwise.
profile_run run_with(const setting& how) {
  char dir[] = "/tmp/ostrel-profile-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string credentials = std::string(dir) + "/credentials";
  const std::string config = std::string(dir) + "/config";
  std::ofstream(credentials) << "[ops]\naws_access_key_id = " << sandbox_process::access_key
                             << "\naws_secret_access_key = " << sandbox_process::secret_key << "\n";
  std::ofstream(config) << how.config;
  sandbox_process sandbox(OSTREL_SANDBOX, e2e::small_world(),
                          {"--extra-key", std::string(other_key) + ":" + other_secret});
  std::vector<std::string> env;
  for (const std::string& kv : sandbox.tool_environment()) {
    const bool key_id = kv.rfind("AWS_ACCESS_KEY_ID=", 0) == 0;
    const bool secret = kv.rfind("AWS_SECRET_ACCESS_KEY=", 0) == 0;
    if ((key_id || secret) && !how.other_keys_exported) continue;
    if (key_id)
      env.push_back(std::string("AWS_ACCESS_KEY_ID=") + other_key);
    else if (secret)
      env.push_back(std::string("AWS_SECRET_ACCESS_KEY=") + other_secret);
    else if (kv.rfind("AWS_SHARED_CREDENTIALS_FILE=", 0) == 0)
      env.push_back("AWS_SHARED_CREDENTIALS_FILE=" + credentials);
    else if (kv.rfind("AWS_CONFIG_FILE=", 0) == 0)
      env.push_back("AWS_CONFIG_FILE=" + config);
    else
      env.push_back(kv);
  }
  env.insert(env.end(), how.env.begin(), how.env.end());
  std::vector<std::string> argv = {OSTREL_TOOL_FASTCLOCK, "-i", "i-5ca00001"};
  if (how.region_flag) argv = restore_argv();
  argv.insert(argv.end(), how.args.begin(), how.args.end());
  pty_session tool(argv, env);
  profile_run r;
  // At the menu the discovery and listing calls are done; leave there.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::optional<int> status;
  bool asked = false;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    if (!asked && tool.count("Choose time to restore to:") > 0) {
      tool.write(keys::ctrl_c);
      asked = true;
    }
    if (asked && tool.count("Are you sure you want to exit?") > 0) tool.write("y\r");
    status = tool.wait_exit(milliseconds(50));
  }
  r.status = status.value_or(-1);
  r.text = tool.text();
  const json state = sandbox.state();
  for (const auto& c : state.at("calls")) {
    r.signers.insert(c.value("access_key", ""));
    r.regions.insert(c.value("region", ""));
  }
  r.calls = state.at("calls").size();
  std::remove(credentials.c_str());
  std::remove(config.c_str());
  rmdir(dir);
  return r;
}

profile_run run_with(const std::vector<std::string>& args) {
  setting how;
  how.args = args;
  return run_with(how);
}

TEST(profile_choice, the_named_profile_signs_even_with_another_accounts_keys_exported) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::string signer;
  };
  const std::vector<row> rows = {
      {"named", {"-p", "ops"}, sandbox_process::access_key},
      {"not_named", {}, other_key},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const profile_run r = run_with(row.args);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_GT(r.calls, 0u) << r.text;
    // Comparing whole sets means a single call signed with the other key fails the row.
    EXPECT_EQ(r.signers, std::set<std::string>{row.signer}) << r.text;
  }
}

TEST(profile_choice, a_named_profile_in_neither_file_is_one_error_before_any_call) {
  const profile_run r = run_with({"-p", "nobody"});
  EXPECT_EQ(r.status, 1) << r.text;
  EXPECT_THAT(r.text, testing::HasSubstr("The config profile (nobody) could not be found"));
  EXPECT_EQ(r.calls, 0u) << r.text;
}

// Without -p and -r the profile and the region are the environment's, as
// for the AWS CLI: AWS_PROFILE, else AWS_DEFAULT_PROFILE; AWS_REGION, else
// AWS_DEFAULT_REGION, else the profile's region. The keys of the profile
// sign, for the region named, and the start message says where each came
// from.
TEST(profile_choice, without_p_and_r_the_environment_names_the_profile_and_the_region) {
  struct row {
    const char* name;
    std::vector<std::string> env;
    std::string config;
    std::string region;
    std::string profile_line;
    std::string region_line;
  };
  const std::vector<row> rows = {
      {"aws_profile_and_aws_region",
       {"AWS_PROFILE=ops", "AWS_REGION=us-east-1", "AWS_DEFAULT_REGION=eu-west-1"},
       "",
       "us-east-1",
       "AWS Profile:    ops (from AWS_PROFILE)",
       "Region:         us-east-1 (from AWS_REGION)"},
      {"aws_default_profile_and_aws_default_region",
       {"AWS_DEFAULT_PROFILE=ops", "AWS_DEFAULT_REGION=eu-west-1"},
       "",
       "eu-west-1",
       "AWS Profile:    ops (from AWS_DEFAULT_PROFILE)",
       "Region:         eu-west-1 (from AWS_DEFAULT_REGION)"},
      {"the_profiles_region",
       {"AWS_PROFILE=ops"},
       "[profile ops]\nregion = ap-south-1\n[default]\nregion = eu-north-1\n",
       "ap-south-1",
       "AWS Profile:    ops (from AWS_PROFILE)",
       "Region:         ap-south-1 (from profile ops in /tmp/ostrel-profile-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setting how;
    how.other_keys_exported = false;
    how.region_flag = false;
    how.env = row.env;
    how.config = row.config;
    const profile_run r = run_with(how);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_GT(r.calls, 0u) << r.text;
    EXPECT_EQ(r.signers, std::set<std::string>{sandbox_process::access_key}) << r.text;
    EXPECT_EQ(r.regions, std::set<std::string>{row.region}) << r.text;
    EXPECT_THAT(r.text, testing::HasSubstr(row.profile_line));
    EXPECT_THAT(r.text, testing::HasSubstr(row.region_line));
  }
}

// No region anywhere is a usage error before any call; a region of no AWS
// form is EC2's refusal of the signature, before anything is changed.
TEST(profile_choice, no_region_is_a_usage_error_and_a_malformed_one_is_refused_by_ec2) {
  setting none;
  none.args = {"-p", "ops"};
  none.region_flag = false;
  const profile_run missing = run_with(none);
  EXPECT_EQ(missing.status, 2) << missing.text;
  EXPECT_THAT(missing.text, testing::HasSubstr("No AWS region: give -r REGION, or set AWS_REGION "
                                               "or AWS_DEFAULT_REGION, or set region in profile "
                                               "ops of "));
  EXPECT_EQ(missing.calls, 0u);

  setting typo = none;
  typo.env = {"AWS_REGION=useast1"};
  const profile_run refused = run_with(typo);
  EXPECT_EQ(refused.status, 1) << refused.text;
  EXPECT_THAT(refused.text,
              testing::HasSubstr("Credential should be scoped to a valid region, not 'useast1'."));
  EXPECT_EQ(refused.calls, 1u) << refused.text;
}

}  // namespace
