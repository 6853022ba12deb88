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

constexpr const char* other_key = "AKIDOTHERACCOUNT";
constexpr const char* other_secret = "other/account/secret";

struct profile_run {
  int status = -1;
  std::string text;
  std::set<std::string> signers;
  std::size_t calls = 0;
};

// Another account's keys are exported; the credentials file holds the
// sandbox account's keys as profile "ops".
profile_run run_with(const std::vector<std::string>& args) {
  char dir[] = "/tmp/ostrel-profile-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string credentials = std::string(dir) + "/credentials";
  std::ofstream(credentials) << "[ops]\naws_access_key_id = " << sandbox_process::access_key
                             << "\naws_secret_access_key = " << sandbox_process::secret_key << "\n";
  sandbox_process sandbox(OSTREL_SANDBOX, e2e::small_world(),
                          {"--extra-key", std::string(other_key) + ":" + other_secret});
  std::vector<std::string> env;
  for (const std::string& kv : sandbox.tool_environment()) {
    if (kv.rfind("AWS_ACCESS_KEY_ID=", 0) == 0)
      env.push_back(std::string("AWS_ACCESS_KEY_ID=") + other_key);
    else if (kv.rfind("AWS_SECRET_ACCESS_KEY=", 0) == 0)
      env.push_back(std::string("AWS_SECRET_ACCESS_KEY=") + other_secret);
    else if (kv.rfind("AWS_SHARED_CREDENTIALS_FILE=", 0) == 0)
      env.push_back("AWS_SHARED_CREDENTIALS_FILE=" + credentials);
    else
      env.push_back(kv);
  }
  const std::vector<std::string> argv = restore_argv(args);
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
  for (const auto& c : state.at("calls")) r.signers.insert(c.value("access_key", ""));
  r.calls = state.at("calls").size();
  std::remove(credentials.c_str());
  rmdir(dir);
  return r;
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
    EXPECT_EQ(r.signers, std::set<std::string>{row.signer}) << r.text;
  }
}

TEST(profile_choice, a_named_profile_in_neither_file_is_one_error_before_any_call) {
  const profile_run r = run_with({"-p", "nobody"});
  EXPECT_EQ(r.status, 1) << r.text;
  EXPECT_THAT(r.text, testing::HasSubstr("The config profile (nobody) could not be found"));
  EXPECT_EQ(r.calls, 0u) << r.text;
}

}  // namespace
