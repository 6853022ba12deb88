// The run record's report: written for the account the run used, and
// counting the attempts that ran.
#include "app/run_report.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ui_env.h"
#include "ui/env.h"

// GCC 12 at -O2 takes the ledger's optional verification, never set here,
// for read uninitialized when the record is destroyed: a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using testing::HasSubstr;

struct report_run {
  nlohmann::json report;
  std::string console;
};

// A run of `attempts` attempts, the last of which stopped instance i-1
// when `stopped`, with AWS_PROFILE set to `env_profile` (or unset).
report_run finish_run(const std::optional<std::string>& given_profile,
                      const std::optional<std::string>& env_profile, int attempts, bool stopped) {
  char folder_template[] = "/tmp/ostrel-run-report-XXXXXX";
  const std::string folder = ::mkdtemp(folder_template);
  const std::string path = folder + "/report.json";
  app::parsed_command_line parsed;
  parsed.args.instance_id = "i-1";
  parsed.args.region = "eu-west-1";
  parsed.args.report_file = path;
  if (given_profile) {
    parsed.args.aws_profile = *given_profile;
    parsed.args.aws_profile_given = true;
  }
  const std::optional<std::string> saved =
      ::getenv("AWS_PROFILE") ? std::optional<std::string>(::getenv("AWS_PROFILE")) : std::nullopt;
  if (env_profile)
    ::setenv("AWS_PROFILE", env_profile->c_str(), 1);
  else
    ::unsetenv("AWS_PROFILE");

  std::FILE* console = std::tmpfile();
  report_run out;
  {
    ui::scoped_env env(test_support::test_env(console));
    app::run_record record(parsed);
    for (int i = 0; i < attempts; ++i) record.ledger().begin_attempt();
    if (stopped) {
      restore::change c;
      c.kind = restore::change_kind::instance_stopped;
      c.operation = "StopInstances";
      c.instance_id = "i-1";
      record.ledger().record(c);
    }
    EXPECT_EQ(record.finish(0), 0);
  }
  if (saved)
    ::setenv("AWS_PROFILE", saved->c_str(), 1);
  else
    ::unsetenv("AWS_PROFILE");
  std::rewind(console);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, console)) > 0;)
    out.console.append(buf, n);
  std::fclose(console);
  std::ifstream in(path);
  out.report = nlohmann::json::parse(in);
  std::filesystem::remove_all(folder);
  return out;
}

// The printed commands go to the account the calls went to: the profile
// named by -p, else by AWS_PROFILE, else none (the CLI's own default).
TEST(run_report, the_commands_carry_the_profile_of_p_else_of_aws_profile) {
  const struct {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  } cases[] = {
      {"given", "ops", "other", "ops"},
      {"from the environment", std::nullopt, "audit", "audit"},
      {"none", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const report_run run = finish_run(c.given, c.env, 1, true);
    const std::string command = "aws ec2 start-instances --instance-ids i-1 --region eu-west-1" +
                                (c.expected ? " --profile " + *c.expected : std::string());
    EXPECT_EQ(run.report.at("undo_commands"), nlohmann::json::array({command}));
    EXPECT_EQ(run.report.at("profile"),
              c.expected ? nlohmann::json(*c.expected) : nlohmann::json());
    EXPECT_THAT(run.console, HasSubstr("  " + command + "\n"));
  }
}

// AWS_DEFAULT_PROFILE names the profile when AWS_PROFILE does not, as for
// the AWS CLI; the commands go there too.
TEST(run_report, the_commands_carry_the_profile_of_aws_default_profile_after_aws_profile) {
  ::setenv("AWS_DEFAULT_PROFILE", "fallback", 1);
  const report_run alone = finish_run(std::nullopt, std::nullopt, 1, true);
  const report_run behind = finish_run(std::nullopt, "audit", 1, true);
  ::unsetenv("AWS_DEFAULT_PROFILE");
  EXPECT_EQ(alone.report.at("profile"), "fallback");
  EXPECT_EQ(
      alone.report.at("undo_commands"),
      nlohmann::json::array(
          {"aws ec2 start-instances --instance-ids i-1 --region eu-west-1 --profile fallback"}));
  EXPECT_EQ(behind.report.at("profile"), "audit");
}

// "attempts" counts the attempts that began, also when they changed nothing.
TEST(run_report, attempts_counts_the_attempts_that_ran) {
  const struct {
    int attempts;
    bool stopped;
  } cases[] = {{0, false}, {1, false}, {2, false}, {1, true}, {3, true}};
  for (const auto& c : cases) {
    const report_run run = finish_run(std::nullopt, std::nullopt, c.attempts, c.stopped);
    EXPECT_EQ(run.report.at("attempts"), c.attempts) << c.attempts << " " << c.stopped;
  }
}

}  // namespace
