// credential_process: real child processes written as small shell scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloud/credentials.h"
#include "credentials/test_env.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class credential_process : public credtest::aws_env_test {
 protected:
  // Writes an executable script under HOME ("bin dir/NAME": the space makes
  // sure the program path itself survives the splitting).
  std::string script(const std::string& name, const std::string& body) {
    const auto path = write("bin dir/" + name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  void use(const std::string& command) {
    write_config("[profile p]\ncredential_process = " + command + "\n");
  }

  std::string error_of(const std::string& profile) {
    try {
      cloud::resolve_credentials(profile, "eu-west-1", no_terminal_hooks());
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }

  int runs() {
    std::ifstream in(home_ / "runs");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
};

TEST_F(credential_process, runs_the_command_without_a_shell_and_reads_its_json) {
  const auto tool = script("tool", R"SH(
[ "$1" = "two words" ] && [ "$2" = '$HOME' ] && [ "$#" = 2 ] || { echo "bad args: $*" >&2; exit 9; }
echo run >> "$HOME/runs"
printf '{"Version": 1, "AccessKeyId": "AKIDPROC", "SecretAccessKey": "proc-secret",
         "SessionToken": "proc-token", "Expiration": "%s"}' "$(date -u -d '+2 hours' +%Y-%m-%dT%H:%M:%SZ)"
)SH");
  use("\"" + tool + "\" 'two words' '$HOME'");
  const auto creds = cloud::resolve_credentials("p", "eu-west-1", no_terminal_hooks())->get();
  EXPECT_EQ(creds.access_key_id, "AKIDPROC");
  EXPECT_EQ(creds.secret_access_key, "proc-secret");
  EXPECT_EQ(creds.session_token, "proc-token");
  ASSERT_TRUE(creds.expiration.has_value());
  EXPECT_GT(*creds.expiration, std::chrono::system_clock::now() + std::chrono::minutes(110));
  EXPECT_EQ(runs(), 1);
}

// The command sees the profile the program runs with in its own
// AWS_PROFILE, whatever the program's environment says; the program's own
// environment is left alone.
TEST_F(credential_process, the_command_sees_the_selected_profile) {
  const auto tool = script("tool", R"SH(
printf '{"Version": 1, "AccessKeyId": "AKID-%s", "SecretAccessKey": "s"}' "$AWS_PROFILE"
)SH");
  use("\"" + tool + "\"");
  set("AWS_PROFILE", "elsewhere");
  const auto creds = cloud::resolve_credentials("p", "eu-west-1", no_terminal_hooks())->get();
  EXPECT_EQ(creds.access_key_id, "AKID-p");
  EXPECT_STREQ(std::getenv("AWS_PROFILE"), "elsewhere");
}

TEST_F(credential_process, runs_again_when_the_credentials_near_their_expiry) {
  const auto tool = script("tool", R"SH(
echo run >> "$HOME/runs"
printf '{"Version":1,"AccessKeyId":"AKID%s","SecretAccessKey":"s","Expiration":"%s"}' \
  "$(wc -l < "$HOME/runs" | tr -d ' ')" "$(date -u -d '+2 minutes' +%Y-%m-%dT%H:%M:%SZ)"
)SH");
  use("'" + tool + "'");
  auto provider = cloud::resolve_credentials("p", "eu-west-1", no_terminal_hooks());
  EXPECT_EQ(provider->get().access_key_id, "AKID2");
  EXPECT_EQ(provider->get().access_key_id, "AKID3");
  EXPECT_EQ(runs(), 3);
}

struct failure_case {
  const char* name;
  const char* body;      // script body; "" means the command is `command` as is
  const char* command;   // used when body is empty
  const char* expected;  // part of the message
};

class credential_process_failures : public credential_process,
                                    public ::testing::WithParamInterface<failure_case> {};

TEST_P(credential_process_failures, fail_clearly_without_showing_standard_output) {
  const auto& c = GetParam();
  if (*c.body != '\0') {
    use("'" + script("tool", c.body) + "' --flag");
  } else {
    use(c.command);
  }
  const auto message = error_of("p");
  EXPECT_THAT(message, HasSubstr("credential_process of profile p"));
  EXPECT_THAT(message, HasSubstr(c.expected));
  EXPECT_THAT(message, Not(HasSubstr("STDOUT-SECRET")));
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    table, credential_process_failures,
    ::testing::Values(
        failure_case{
            "non_zero_exit",
            "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"STDOUT-SECRET\"}'\n"
            "printf 'token expired\\nplease log in\\n' >&2\nexit 4\n",
            "", "exited with status 4: token expired please log in"},
        failure_case{"killed", "kill -9 $$\n", "", "ended by signal 9"},
        failure_case{"not_json", "echo 'AccessKeyId=A SecretAccessKey=STDOUT-SECRET'\n", "",
                     "did not print a JSON object"},
        failure_case{"json_array", "echo '[\"STDOUT-SECRET\"]'\n", "",
                     "did not print a JSON object"},
        failure_case{
            "wrong_version",
            "echo '{\"Version\":2,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"STDOUT-SECRET\"}'\n",
            "", "supported versions: 1"},
        failure_case{
            "version_as_text",
            "echo "
            "'{\"Version\":\"1\",\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"STDOUT-SECRET\"}'\n",
            "", "Version"},
        failure_case{"no_secret", "echo '{\"Version\":1,\"AccessKeyId\":\"STDOUT-SECRET\"}'\n", "",
                     "has no SecretAccessKey"},
        failure_case{
            "bad_expiration",
            "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"STDOUT-SECRET\","
            "\"Expiration\":\"soon\"}'\n",
            "", "Expiration"},
        failure_case{"missing_program", "", "/nonexistent/credential-helper --x",
                     "could not start /nonexistent/credential-helper"},
        failure_case{"unclosed_quote", "", "helper 'open", "cannot split the command line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(credential_process, keys_in_the_credentials_file_come_before_the_process) {
  write_credentials("[p]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n");
  use("/nonexistent/never-run");
  EXPECT_EQ(cloud::resolve_credentials("p", "eu-west-1", no_terminal_hooks())->get().access_key_id,
            "AKIDFILE");
}

TEST_F(credential_process, an_interrupt_ends_a_hanging_command) {
  use("'" + script("tool", "sleep 30\n") + "'");
  struct operator_interrupt : std::exception {};
  cloud::client_hooks hooks = no_terminal_hooks();
  int checks = 0;
  hooks.check_interrupt = [&] {
    if (++checks == 3) throw operator_interrupt{};
  };
  EXPECT_THROW(cloud::resolve_credentials("p", "eu-west-1", hooks), operator_interrupt);
}

}  // namespace
