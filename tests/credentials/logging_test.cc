// A debug run of every source through the program's logger: the log and
// the error texts must name sources, never the secrets they hand out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>

#include <openssl/evp.h>

#include "base/log.h"
#include "cloud/credentials.h"
#include "cloud/digest.h"
#include "credentials/fake_aws.h"
#include "credentials/test_env.h"

namespace {

using ::testing::HasSubstr;

class debug_log : public credtest::aws_env_test {
 protected:
  void SetUp() override {
    aws_env_test::SetUp();
    previous = spdlog::get(base::logger_name);
    spdlog::drop(base::logger_name);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    auto logger = std::make_shared<spdlog::logger>(base::logger_name, sink);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%v");
    spdlog::register_logger(logger);
  }
  void TearDown() override {
    spdlog::drop(base::logger_name);
    if (previous) spdlog::register_logger(previous);
    aws_env_test::TearDown();
  }

  // Resolves and reads once; an error's text joins the captured output.
  void run(const std::string& profile) {
    try {
      cloud::resolve_credentials(profile, "eu-west-1", no_terminal_hooks())->get();
    } catch (const std::exception& e) {
      captured << "ERROR " << e.what() << "\n";
    }
  }

  std::ostringstream captured;
  std::shared_ptr<spdlog::logger> previous;
};

TEST_F(debug_log, names_every_source_and_shows_no_secret) {
  credtest::fake_aws fake;
  fake.know_secret("AKIDSTATIC", "static-secret-9f8e");
  set("AWS_ENDPOINT_URL", fake.url());
  fake.container_authorization = "Bearer container-auth-secret";

  const auto tool =
      write("bin/tool",
            "#!/bin/sh\necho '{\"Version\":1,\"AccessKeyId\":\"AKIDPROC\","
            "\"SecretAccessKey\":\"process-secret-77\",\"SessionToken\":\"process-token-77\"}'\n");
  const auto failing = write(
      "bin/failing", "#!/bin/sh\necho 'stdout-secret-55 {'\necho 'failing helper' >&2\nexit 0\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  const auto web_token = write("web-token", "web-identity-secret-token");

  write_credentials(
      "[static]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret-9f8e\n"
      "aws_session_token = static-token-9f8e\n");
  write_config(
      "[profile role]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = static\n"
      "[profile proc]\ncredential_process = " +
      tool +
      "\n"
      "[profile badproc]\ncredential_process = " +
      failing +
      "\n"
      "[profile sso]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = R\n"
      "[sso-session corp]\nsso_start_url = https://x\nsso_region = eu-west-1\n"
      "[profile web]\nweb_identity_token_file = " +
      web_token + "\nrole_arn = arn:aws:iam::1:role/w\n");
  {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest("corp", 4, d, &n, EVP_sha1(), nullptr);
    write(".aws/sso/cache/" + cloud::hex_encode(std::string_view(reinterpret_cast<char*>(d), n)) +
              ".json",
          "{\"accessToken\":\"" + fake.sso_token + "\",\"expiresAt\":\"2200-01-01T00:00:00Z\"}");
  }

  for (const char* profile : {"static", "role", "proc", "badproc", "sso", "web"}) run(profile);

  set("AWS_ACCESS_KEY_ID", "AKIDENV");
  set("AWS_SECRET_ACCESS_KEY", "env-secret-1234");
  set("AWS_SESSION_TOKEN", "env-token-1234");
  run("default");
  unset("AWS_ACCESS_KEY_ID");
  unset("AWS_SECRET_ACCESS_KEY");
  unset("AWS_SESSION_TOKEN");

  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.url() + "/container/creds");
  set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer container-auth-secret");
  run("default");
  unset("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  set("AWS_EC2_METADATA_DISABLED", "false");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.url());
  run("default");

  const auto log = captured.str();
  // Every source was reached, and said so.
  for (const char* source :
       {"profile static", "role arn:aws:iam::1:role/r", "the credential_process of profile proc",
        "SSO role R", "web identity role arn:aws:iam::1:role/w", "environment variables",
        "the container credential endpoint", "the instance metadata service"}) {
    EXPECT_THAT(log, HasSubstr(std::string("Using credentials from ") + source));
  }
  EXPECT_THAT(log, HasSubstr("ERROR Error when retrieving credentials from the credential_process "
                             "of profile badproc"));

  std::vector<std::string> secrets = fake.secrets_issued();
  ASSERT_EQ(secrets.size(), 10u);  // role, SSO, web identity, container, instance
  for (const char* s :
       {"static-secret-9f8e", "static-token-9f8e", "process-secret-77", "process-token-77",
        "stdout-secret-55", "env-secret-1234", "env-token-1234", "container-auth-secret",
        "web-identity-secret-token", "imds-session-token"}) {
    secrets.emplace_back(s);
  }
  secrets.push_back(fake.sso_token);
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// With --debug the console shows each record's source location; the
// credential lines must carry theirs like every other line.
TEST_F(debug_log, credential_lines_carry_their_source_location) {
  spdlog::get(base::logger_name)->set_pattern("%v @%s:%#");
  set("AWS_ACCESS_KEY_ID", "AKIDENV");
  set("AWS_SECRET_ACCESS_KEY", "env-secret-1234");
  run("default");
  EXPECT_THAT(captured.str(), testing::MatchesRegex("Using credentials from environment variables "
                                                    "@[a-z_/]*credentials\\.cc:[1-9][0-9]*\n"));
}

}  // namespace
