// What the operator sees and types, in a pseudo-terminal against the local
// EC2 sandbox: where the credentials came from, the hint for a source that
// is not found, pending snapshots on the menu, a quiet terminal during a
// countdown, and ASCII-only output outside UTF-8 locales.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/fake_aws.h"
#include "tool_session.h"

namespace {

using namespace e2e;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* exit_question = "Are you sure you want to exit?";

// A pending snapshot shows as pending to the first two listings (the
// menu's), then completes while the readiness wait polls.
json snapshot(const std::string& id, const std::string& volume, const std::string& start,
              bool pending = false) {
  return {{"id", id},
          {"volume_id", volume},
          {"volume_size", 8},
          {"start_time", start},
          {"state", pending ? "pending" : "completed"},
          {"pending_describes", pending ? 2 : 0},
          {"tags", json::array()}};
}

// The small world's i-5ca00001 with plain gp3 volumes and two restore
// points; the newer one has its data snapshot still being taken.
json world() {
  json w = e2e::small_world();
  w["lifecycle"] = {{"instance_pending_describes", 1}, {"instance_stopping_describes", 1}};
  w["volumes"] = {
      {{"id", "vol-a0000001"}, {"zone", "us-east-1a"}, {"size", 8}, {"volume_type", "gp3"}},
      {{"id", "vol-d0000002"}, {"zone", "us-east-1a"}, {"size", 8}, {"volume_type", "gp3"}}};
  w["snapshots"] = {snapshot("snap-a0000015", "vol-a0000001", "2026-12-15T03:00:11.000Z"),
                    snapshot("snap-d0000015", "vol-d0000002", "2026-12-15T03:00:12.000Z"),
                    snapshot("snap-a0000016", "vol-a0000001", "2026-12-16T03:00:13.000Z"),
                    snapshot("snap-d0000016", "vol-d0000002", "2026-12-16T03:00:14.000Z", true)};
  return w;
}

// The tool's environment with `changes` ("K=V" replaces K; "K=" drops it).
std::vector<std::string> environment(std::vector<std::string> base,
                                     const std::vector<std::string>& changes) {
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('=') + 1);
    base.erase(std::remove_if(base.begin(), base.end(),
                              [&](const std::string& kv) { return kv.rfind(name, 0) == 0; }),
               base.end());
    if (change.size() > name.size()) base.push_back(change);
  }
  return base;
}

// Leaves at the menu through the exit confirmation.
void leave_at_the_menu(pty_session& tool) {
  ASSERT_TRUE(tool.wait_for("Choose time to restore to:", patience)) << tool.text();
  tool.write(keys::ctrl_c);
  ASSERT_TRUE(tool.wait_for(exit_question, patience)) << tool.text();
  tool.write("y\r");
}

void expect_clean_exit(pty_session& tool, int status) {
  const auto ended = tool.wait_exit(milliseconds(120000));
  ASSERT_TRUE(ended.has_value()) << tool.text();
  EXPECT_EQ(*ended, status) << tool.text();
  EXPECT_TRUE(tool.modes_sane()) << tool.text();
  EXPECT_TRUE(tool.cursor_shown_at_end()) << tool.text();
}

class temp_home {
 public:
  temp_home() {
    char tmpl[] = "/tmp/ostrel-e2e-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~temp_home() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const auto full = path_ / name;
    std::ofstream(full) << text;
    return full.string();
  }

 private:
  std::filesystem::path path_;
};

// The one INFO line after the start message, for the three common sources.
TEST(operator_view, the_credential_source_is_named_once_after_the_start_message) {
  struct source_case {
    const char* name;
    const char* profile;
    std::string told;
  };
  const std::string key = sandbox_process::access_key;
  const std::string tail = key.substr(key.size() - 4);
  const source_case cases[] = {
      {"environment", "default", "environment variables, access key ID ending in " + tail},
      {"static profile", "ops", "profile ops in "},
      {"assumed role", "prod",
       "profile prod (role arn:aws:iam::111122223333:role/ops via source profile base), access "
       "key ID ending in AKE1"},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_home home;
    credtest::fake_aws sts;
    std::vector<std::string> extra_sandbox_args;
    std::vector<std::string> changes = {"LANG=C.UTF-8"};
    std::string secret = sandbox_process::secret_key;
    std::string told = c.told;
    if (std::string(c.name) == "static profile") {
      const std::string file =
          home.write("credentials", "[ops]\naws_access_key_id = " + key +
                                        "\naws_secret_access_key = " + secret + "\n");
      changes.insert(
          changes.end(),
          {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=", "AWS_SHARED_CREDENTIALS_FILE=" + file});
      told += file + ", access key ID ending in " + tail;
    } else if (std::string(c.name) == "assumed role") {
      // STS is the loopback fake: it takes base's keys and hands out the
      // first temporary keys, which the sandbox is told to accept.
      sts.know_secret("AKIDBASEPROFILE", "base-secret");
      const std::string file =
          home.write("credentials",
                     "[base]\naws_access_key_id = AKIDBASEPROFILE\naws_secret_access_key = "
                     "base-secret\n");
      const std::string config =
          home.write("config",
                     "[profile prod]\nrole_arn = arn:aws:iam::111122223333:role/ops\n"
                     "source_profile = base\n");
      changes.insert(
          changes.end(),
          {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=", "AWS_SHARED_CREDENTIALS_FILE=" + file,
           "AWS_CONFIG_FILE=" + config, "AWS_ENDPOINT_URL_STS=" + sts.url()});
      secret = "SeCrEt-issued-1-for-arn_aws_iam__111122223333_role_ops";
      extra_sandbox_args = {"--access-key", "ASIAFAKE1", "--secret-key", secret};
    }
    sandbox_process sandbox(OSTREL_SANDBOX, world(), extra_sandbox_args);
    // Exported keys are used only when no profile is named: a named one,
    // even "default", wins over them.
    std::vector<std::string> args = {"-i", "i-5ca00001"};
    if (std::string(c.name) != "environment") args.insert(args.end(), {"-p", c.profile});
    pty_session tool(tool_argv(OSTREL_TOOL_FASTCLOCK, args),
                     environment(sandbox.tool_environment(), changes));
    leave_at_the_menu(tool);
    expect_clean_exit(tool, 0);
    const std::string text = tool.text();
    const std::size_t start = text.find("AWS Profile:");
    const std::size_t line = text.find("Credentials: " + told);
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_LT(start, line) << text;
    EXPECT_LT(line, text.find("Choose time to restore to:")) << text;
    EXPECT_EQ(tool.count("Credentials: "), 1u) << text;
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(text, Not(HasSubstr(key)));
  }
}

TEST(operator_view, a_source_that_is_not_found_gets_a_hint_before_the_warning) {
  sandbox_process sandbox(OSTREL_SANDBOX, world());
  pty_session tool(tool_argv(OSTREL_TOOL_FASTCLOCK, {"-i", "i-0ddba115"}),
                   sandbox.tool_environment());
  expect_clean_exit(tool, 1);
  const std::string text = tool.text();
  const std::size_t hint = text.find(
      "Instance i-0ddba115 was not found in us-east-1 with these credentials: check the ID, the "
      "region and the profile.\n");
  ASSERT_NE(hint, std::string::npos) << text;
  EXPECT_LT(hint, text.find("Instance with id i-0ddba115 not found, the following arguments are "
                            "required to create a new instance:"))
      << text;
}

TEST(operator_view, a_restore_point_with_a_pending_snapshot_says_so_on_the_menu) {
  sandbox_process sandbox(OSTREL_SANDBOX, world());
  pty_session tool(restore_argv(), sandbox.tool_environment());
  ASSERT_TRUE(tool.wait_for("2) December 15, 2026 | 03:00:00 UTC", patience)) << tool.text();
  const std::string menu = tool.text();
  EXPECT_THAT(menu,
              HasSubstr("1) December 16, 2026 | 03:00:00 UTC (1 snapshot(s) still being taken)"));
  EXPECT_THAT(menu, Not(HasSubstr("December 15, 2026 | 03:00:00 UTC (")));
  // The pending point is chosen; the key the success line names is the key.
  tool.write(keys::enter);
  expect_clean_exit(tool, 0);
  EXPECT_THAT(tool.text(), HasSubstr(" from 2026-12-16 03:00:00\n")) << tool.text();
}

// The shipped binary with its real clock: keys typed while "Waiting N
// seconds..." counts down (the status line: "next look in N s") are not echoed, and the exit
// confirmation that Ctrl-C brings up does not take them for its answer.
TEST(operator_view, keys_typed_during_a_countdown_are_neither_echoed_nor_answered) {
  sandbox_process sandbox(OSTREL_SANDBOX, world());
  pty_session tool(tool_argv(OSTREL_TOOL, {"-i", "i-5ca00001", "-o", "yes", "--yes"}),
                   sandbox.tool_environment());
  ASSERT_TRUE(tool.wait_for("Choose time to restore to:", patience)) << tool.text();
  tool.write(keys::down);
  tool.write(keys::enter);
  ASSERT_TRUE(tool.wait_for("next look in 30 s", patience)) << tool.text();
  // One line, taken in by the terminal while the countdown runs; then the
  // interrupt as a signal, which (unlike the Ctrl-C key) leaves the input
  // queue and the echo as they are.
  const std::string typed = "qzy\r";
  tool.write(typed);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (tool.input_pending() < typed.size() && std::chrono::steady_clock::now() < deadline)
    tool.pump(milliseconds(10));
  ASSERT_GE(tool.input_pending(), typed.size()) << tool.text();
  tool.send_signal(SIGINT);
  ASSERT_TRUE(tool.wait_for(exit_question, patience)) << tool.text();
  // Had the keys stayed in the input, "y" would have answered already.
  tool.write("n\r");
  ASSERT_TRUE(tool.wait_for("Restarting process...", patience)) << tool.text();
  const std::size_t after_restart = tool.position_after("Restarting process...");
  ASSERT_TRUE(tool.wait_for("Choose time to restore to:", patience, after_restart)) << tool.text();
  tool.send_signal(SIGINT);
  ASSERT_TRUE(tool.wait_for(exit_question, patience, after_restart)) << tool.text();
  tool.write("y\r");
  expect_clean_exit(tool, 0);
  const std::string text = tool.text();
  EXPECT_THAT(text, Not(HasSubstr("qzy"))) << text;
  EXPECT_THAT(text, HasSubstr(std::string(exit_question) + " No")) << text;
  EXPECT_EQ(tool.count(std::string(exit_question) + " Yes"), 1u) << text;
}

// LANG=C: a whole restore without one byte above 0x7F, and the ASCII
// stand-ins where the UTF-8 characters were.
TEST(operator_view, a_locale_without_utf8_gets_ascii_only) {
  sandbox_process sandbox(OSTREL_SANDBOX, world());
  pty_session tool(restore_argv(),
                   environment(sandbox.tool_environment(), {"LANG=C", "LC_ALL=", "LC_CTYPE="}));
  ASSERT_TRUE(tool.wait_for("Choose time to restore to: ->", patience)) << tool.text();
  tool.write(keys::down);
  tool.write(keys::enter);
  expect_clean_exit(tool, 0);
  const std::string& raw = tool.output();
  const auto high = std::find_if(raw.begin(), raw.end(),
                                 [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
  EXPECT_EQ(high, raw.end()) << "byte at " << (high - raw.begin()) << " in:\n" << tool.text();
  const std::string text = tool.text();
  for (const char* ascii : {"  * Source Instance: i-5ca00001", "> 1) December 16, 2026",
                            "OK Ostrel EBS Restore Tool completed successfully!"})
    EXPECT_THAT(text, HasSubstr(ascii));
}

}  // namespace
