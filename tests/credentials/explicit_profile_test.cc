// A profile the operator names on the command line is the profile used:
// keys exported in the environment (perhaps another account's) do not win
// over it, and a named profile that is in neither shared file stops the run
// before any call. Without a named profile the environment still comes
// first, as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/credentials.h"
#include "credentials/fake_aws.h"
#include "credentials/test_env.h"

namespace {

using testing::HasSubstr;

struct profile_case {
  const char* name;
  const char* profile;
  bool named;            // given with -p
  bool env_keys;         // AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY exported
  const char* want_key;  // nullptr: an error
  const char* error;
};

class named_profile : public credtest::aws_env_test {};

class explicit_profile : public credtest::aws_env_test,
                         public testing::WithParamInterface<profile_case> {};

TEST_P(explicit_profile, decides_between_the_named_profile_and_the_environment) {
  const profile_case& c = GetParam();
  write_credentials("[ops]\naws_access_key_id = AKIDOPS\naws_secret_access_key = ops-secret\n");
  if (c.env_keys) {
    set("AWS_ACCESS_KEY_ID", "AKIDOTHERACCOUNT");
    set("AWS_SECRET_ACCESS_KEY", "other-secret");
  }
  if (c.want_key) {
    auto keys = cloud::resolve_credentials(c.profile, "eu-west-1", no_terminal_hooks(), c.named);
    EXPECT_EQ(keys->get().access_key_id, c.want_key);
  } else {
    try {
      cloud::resolve_credentials(c.profile, "eu-west-1", no_terminal_hooks(), c.named);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, explicit_profile,
    testing::Values(
        profile_case{"named_profile_beats_exported_keys", "ops", true, true, "AKIDOPS", nullptr},
        profile_case{"unnamed_profile_yields_to_exported_keys", "ops", false, true,
                     "AKIDOTHERACCOUNT", nullptr},
        profile_case{"named_profile_without_exported_keys", "ops", true, false, "AKIDOPS", nullptr},
        profile_case{"named_missing_profile_stops", "ghost", true, true, nullptr,
                     "The config profile (ghost) could not be found"},
        profile_case{"named_default_must_exist_too", "default", true, true, nullptr,
                     "The config profile (default) could not be found"},
        profile_case{"unnamed_default_takes_the_environment", "default", false, true,
                     "AKIDOTHERACCOUNT", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A named profile whose role takes its source credentials from the
// environment still reads the exported keys.
TEST_F(named_profile, a_named_profile_with_credential_source_environment_reads_them) {
  credtest::fake_aws fake;
  fake.know_secret("AKIDOTHERACCOUNT", "other-secret");
  set("AWS_ENDPOINT_URL_STS", fake.url());
  set("AWS_ACCESS_KEY_ID", "AKIDOTHERACCOUNT");
  set("AWS_SECRET_ACCESS_KEY", "other-secret");
  write_config(
      "[profile env]\nrole_arn = arn:aws:iam::1:role/env\ncredential_source = Environment\n");
  auto keys = cloud::resolve_credentials("env", "eu-west-1", no_terminal_hooks(), true);
  EXPECT_NE(keys->get().access_key_id, "AKIDOTHERACCOUNT");
  const auto calls = fake.sts_calls("AssumeRole");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].signed_by, "AKIDOTHERACCOUNT");
}

}  // namespace
