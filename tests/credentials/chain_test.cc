// The chain end to end: shared files in a temporary HOME, the environment
// set per case, and every remote source played by the loopback fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "cloud/credentials.h"
#include "cloud/digest.h"
#include "credentials/fake_aws.h"
#include "credentials/test_env.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each case runs against a new fake that plays the remote services. A test writes shared files and
// sets variables that point the chain at fake->url(), then resolves a profile. It checks both the
// credentials handed back and the requests the fake recorded. Variables must be set before resolve
// is called, because the first remote fetch already happens there and not in get().
class chain : public credtest::aws_env_test {
 protected:
  void SetUp() override {
    // The base fixture is set up before the fake and torn down after it, so the fake lives wholly
    // inside the test environment.
    aws_env_test::SetUp();
    fake = std::make_unique<credtest::fake_aws>();
    // Profiles that sign with AKIDSTATIC have to carry exactly this secret, since the role chain
    // test expects signature_valid on a call signed with it.
    fake->know_secret("AKIDSTATIC", "static-secret");
  }
  void TearDown() override {
    fake.reset();
    aws_env_test::TearDown();
  }

  // The region is fixed to eu-west-1, and the signing scope checked in the role chain test depends
  // on that. The default hooks have no terminal to ask on, so a profile that needs an MFA code
  // fails unless a test passes its own hooks.
  std::unique_ptr<cloud::credential_provider> resolve(
      const std::string& profile, cloud::client_hooks hooks = no_terminal_hooks()) {
    return cloud::resolve_credentials(profile, "eu-west-1", hooks);
  }

  // Only resolve is called here, never get(), so this sees errors raised while the chain is being
  // resolved. Exceptions not derived from std::runtime_error pass straight through.
  std::string resolve_error(const std::string& profile,
                            cloud::client_hooks hooks = no_terminal_hooks()) {
    try {
      resolve(profile, std::move(hooks));
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    // An unexpected success is recorded as a failure without stopping the test, and the empty
    // return value then fails the caller's substring checks too.
    ADD_FAILURE() << "resolving " << profile << " did not fail";
    return "";
  }

  // The buffer has room for the longest digest OpenSSL supports, and EVP_Digest reports the length
  // really used. For SHA-1 that is 20 bytes, so the result has 40 hex characters.
  static std::string sha1_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return cloud::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
  }

  // The cache file is named after the SHA-1 of the key, which is the session name for sso_session
  // profiles and the start URL for legacy ones. The token is copied from the fake at the time of
  // the call, so changing fake->sso_token afterwards leaves a stale token on disk.
  void write_sso_token(const std::string& key, const std::string& expires_at) {
    write(".aws/sso/cache/" + sha1_hex(key) + ".json",
          R"({"startUrl":"https://corp.awsapps.com/start","region":"eu-west-1","accessToken":")" +
              fake->sso_token + R"(","expiresAt":")" + expires_at + R"("})");
  }

  // The key numbers expected below count issued credentials across all the fake's sources, so
  // ASIAFAKE1 may come from the container and ASIAFAKE2 from STS. SetUp makes a new fake, which
  // starts the count again for each test.
  std::unique_ptr<credtest::fake_aws> fake;
};

// Profiles that resolve without any remote call.
struct static_case {
  // Becomes the last part of the test name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  const char* env_profile;  // AWS_PROFILE as the driver sets it
  const char* credentials;
  const char* config;
  // When true, three environment variables are set on top of whatever the files hold, to show
  // which source wins.
  bool env_keys;
  const char* want_key;
  const char* want_token;
};

class static_profiles : public chain, public ::testing::WithParamInterface<static_case> {};

// Both files are written for every row, so the outcome depends on the order of precedence and not
// on a file being absent.
TEST_P(static_profiles, resolve_to_the_expected_keys) {
  const auto& c = GetParam();
  write_credentials(c.credentials);
  write_config(c.config);
  if (c.env_keys) {
    set("AWS_ACCESS_KEY_ID", "AKIDENV");
    set("AWS_SECRET_ACCESS_KEY", "env-secret");
    set("AWS_SESSION_TOKEN", "env-token");
  }
  const auto creds = resolve(c.env_profile)->get();
  EXPECT_EQ(creds.access_key_id, c.want_key);
  EXPECT_EQ(creds.session_token, c.want_token);
  // Keys read from a file or from the environment carry no expiry, which is what tells them apart
  // from the temporary credentials tested further down.
  EXPECT_FALSE(creds.expiration.has_value());
  EXPECT_TRUE(fake->requests().empty());
}

// The rows pin the precedence: environment first, then the credentials file, then the config file.
// In the config file a named profile needs the "profile " prefix, so the key WRONG under plain
// [dev] must be ignored, while [default] works without it. The last row shows that
// aws_security_token is still accepted as another name for the session token.
INSTANTIATE_TEST_SUITE_P(
    table, static_profiles,
    ::testing::Values(
        static_case{"env_keys_win", "dev",
                    "[dev]\naws_access_key_id=AKIDDEV\naws_secret_access_key=s\n", "", true,
                    "AKIDENV", "env-token"},
        static_case{"default_in_credentials", "default",
                    "[default]\naws_access_key_id=AKIDDEF\naws_secret_access_key=s\n", "", false,
                    "AKIDDEF", ""},
        static_case{"default_in_config", "", "",
                    "[default]\naws_access_key_id=AKIDCFG\naws_secret_access_key=s\n", false,
                    "AKIDCFG", ""},
        static_case{"profile_section_in_config", "dev", "",
                    "[dev]\naws_access_key_id=WRONG\naws_secret_access_key=s\n"
                    "[profile dev]\naws_access_key_id=AKIDPROFILE\naws_secret_access_key=s\n",
                    false, "AKIDPROFILE", ""},
        static_case{"credentials_file_before_config", "dev",
                    "[dev]\naws_access_key_id=AKIDCREDS\naws_secret_access_key=s\n",
                    "[profile dev]\naws_access_key_id=AKIDCONFIG\naws_secret_access_key=s\n", false,
                    "AKIDCREDS", ""},
        static_case{
            "session_token", "temp",
            "[temp]\naws_access_key_id=ASIATEMP\naws_secret_access_key=s\naws_session_token=tok\n",
            "", false, "ASIATEMP", "tok"},
        static_case{
            "old_security_token_name", "temp",
            "[temp]\naws_access_key_id=ASIATEMP\naws_secret_access_key=s\naws_security_token=old\n",
            "", false, "ASIATEMP", "old"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both files exist but neither has the profile. The write helpers return the paths they wrote, so
// the message can be checked for the exact files that were searched.
TEST_F(chain, a_missing_profile_names_itself_and_the_files_read) {
  const auto creds = write_credentials("[other]\naws_access_key_id=A\naws_secret_access_key=s\n");
  const auto config = write_config("[profile other2]\nregion=eu-west-1\n");
  const auto message = resolve_error("ghost");
  EXPECT_THAT(message, HasSubstr("(ghost)"));
  EXPECT_THAT(message, HasSubstr(creds));
  EXPECT_THAT(message, HasSubstr(config));
  // The message has to stay on one line even though it names a profile and two paths.
  EXPECT_EQ(message.find('\n'), std::string::npos);
}

// The profile exists but holds only a region, so this is a different error from a missing profile:
// the chain goes on through the later sources and reports why each gave nothing.
TEST_F(chain, a_profile_without_credentials_says_so_and_lists_what_was_tried) {
  write_config("[profile bare]\nregion = eu-west-1\n");
  const auto message = resolve_error("bare");
  EXPECT_THAT(message, StartsWith("Unable to locate credentials"));
  EXPECT_THAT(message, HasSubstr("profile bare (it has no usable credentials"));
  EXPECT_THAT(message, HasSubstr("environment variables"));
  EXPECT_THAT(message, HasSubstr("container credential endpoint"));
  // Instance metadata is switched off in the test environment by default. Tests that want it set
  // AWS_EC2_METADATA_DISABLED to false.
  EXPECT_THAT(message, HasSubstr("instance metadata service (disabled"));
  EXPECT_EQ(message.find('\n'), std::string::npos);
}

// Half a key pair stops the chain at the source where it was found. Falling through could silently
// run the tool under another identity.
TEST_F(chain, partial_keys_are_an_error_not_a_fall_through) {
  write_credentials("[half]\naws_access_key_id=AKIDHALF\n");
  EXPECT_THAT(resolve_error("half"), HasSubstr("missing: aws_secret_access_key"));
  set("AWS_ACCESS_KEY_ID", "AKIDENV");
  // The profile is still incomplete, yet the error is now about the environment, because that is
  // looked at first. The key ID from one source is not paired with a secret from another.
  EXPECT_THAT(resolve_error("half"), HasSubstr("AWS_SECRET_ACCESS_KEY is not set"));
}

// The profile top names middle as its source and middle names base, which has static keys.
// Resolving top therefore takes two AssumeRole calls, each signed with what the step before it
// produced.
TEST_F(chain, source_profile_chains_assume_each_role_with_the_previous_credentials) {
  set("AWS_ENDPOINT_URL_STS", fake->url());
  write_credentials("[base]\naws_access_key_id=AKIDSTATIC\naws_secret_access_key=static-secret\n");
  write_config(
      "[profile top]\nrole_arn = arn:aws:iam::111111111111:role/top\nsource_profile = middle\n"
      "role_session_name = restore-session\nexternal_id = ext-123\nduration_seconds = 1800\n"
      "[profile middle]\nrole_arn = arn:aws:iam::222222222222:role/middle\nsource_profile = "
      "base\n");
  const auto creds = resolve("top")->get();

  const auto calls = fake->sts_calls("AssumeRole");
  // This has to be an ASSERT, because the lines below index both calls.
  ASSERT_EQ(calls.size(), 2u);
  // Innermost first: base's keys assume middle, middle's assume top.
  EXPECT_EQ(calls[0].params.at("RoleArn"), "arn:aws:iam::222222222222:role/middle");
  EXPECT_EQ(calls[0].signed_by, "AKIDSTATIC");
  // The profile middle sets no role_session_name, so a generated name with this prefix is used.
  EXPECT_THAT(calls[0].params.at("RoleSessionName"), StartsWith("ostrel-ebs-restore-tool-"));
  // Role options belong to the profile that declares them: top's external ID must not leak into
  // the call for middle.
  EXPECT_EQ(calls[0].params.count("ExternalId"), 0u);
  EXPECT_EQ(calls[1].params.at("RoleArn"), "arn:aws:iam::111111111111:role/top");
  // ASIAFAKE1 is the key issued by the first call, which shows that the second is signed with
  // middle's credentials and not with base's.
  EXPECT_EQ(calls[1].signed_by, "ASIAFAKE1");
  EXPECT_EQ(calls[1].params.at("RoleSessionName"), "restore-session");
  EXPECT_EQ(calls[1].params.at("ExternalId"), "ext-123");
  EXPECT_EQ(calls[1].params.at("DurationSeconds"), "1800");
  EXPECT_EQ(calls[1].params.at("Version"), "2011-06-15");
  for (const auto& call : calls) {
    EXPECT_TRUE(call.signature_valid);
    EXPECT_THAT(call.headers.at("authorization"), HasSubstr("/eu-west-1/sts/aws4_request"));
  }
  // Temporary keys are only valid together with their session token, so the second call must send
  // the token issued by the first.
  EXPECT_THAT(calls[1].headers.at("x-amz-security-token"), "ToKeN-issued-1");
  // The caller gets the second set of issued credentials, those of top. Middle's are only a step
  // on the way.
  EXPECT_EQ(creds.access_key_id, "ASIAFAKE2");
  EXPECT_EQ(creds.session_token, "ToKeN-issued-2");
  ASSERT_TRUE(creds.expiration.has_value());
}

// A profile may name itself as source_profile only when it also holds static keys, which then sign
// the role call. The profile self has such keys and resolves; selfish has none, so following its
// source leads back to itself and counts as a loop.
TEST_F(chain, role_loops_are_reported_but_a_profile_may_source_its_own_keys) {
  write_config(
      "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
      "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n"
      "[profile self]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = self\n"
      "aws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n"
      "[profile selfish]\nrole_arn = arn:aws:iam::1:role/selfish\nsource_profile = selfish\n"
      "[profile dangling]\nrole_arn = arn:aws:iam::1:role/d\nsource_profile = nowhere\n"
      "[profile both]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = a\ncredential_source = "
      "Environment\n"
      "[profile neither]\nrole_arn = arn:aws:iam::1:role/x\n"
      "[profile odd]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Moon\n");
  set("AWS_ENDPOINT_URL", fake->url());
  // The message spells out the path walked up to the first repeated profile, so a -> b -> a shows
  // which entries to change.
  EXPECT_THAT(resolve_error("a"), HasSubstr("loops: a -> b -> a"));
  EXPECT_THAT(resolve_error("selfish"), HasSubstr("loops"));
  EXPECT_THAT(resolve_error("dangling"), HasSubstr("source_profile nowhere of profile dangling"));
  // Exactly one of the two settings must be present: both together are ambiguous, and the next
  // check covers having neither.
  EXPECT_THAT(resolve_error("both"), HasSubstr("both source_profile and credential_source"));
  EXPECT_THAT(resolve_error("neither"), HasSubstr("neither source_profile nor credential_source"));
  EXPECT_THAT(resolve_error("odd"), HasSubstr("credential_source Moon"));
  // All six faults are found from the files alone, before any role has been assumed.
  EXPECT_TRUE(fake->sts_calls("AssumeRole").empty());

  // The key number is still 1, because the failed attempts above caused nothing to be issued.
  EXPECT_EQ(resolve("self")->get().access_key_id, "ASIAFAKE1");
  ASSERT_EQ(fake->sts_calls("AssumeRole").size(), 1u);
  EXPECT_EQ(fake->sts_calls("AssumeRole")[0].signed_by, "AKIDSTATIC");
}

// The profiles name their source outright, so only that source is tried. While it is unavailable,
// the error names the setting that is missing instead of listing the whole chain.
TEST_F(chain, credential_source_takes_the_role_source_from_the_container_or_instance) {
  set("AWS_ENDPOINT_URL_STS", fake->url());
  write_config(
      "[profile ecs]\nrole_arn = arn:aws:iam::1:role/ecs\ncredential_source = EcsContainer\n"
      "[profile ec2]\nrole_arn = arn:aws:iam::1:role/ec2\ncredential_source = Ec2InstanceMetadata\n"
      "[profile env]\nrole_arn = arn:aws:iam::1:role/env\ncredential_source = Environment\n");
  EXPECT_THAT(resolve_error("ecs"), HasSubstr("found no AWS_CONTAINER_CREDENTIALS"));
  EXPECT_THAT(resolve_error("ec2"), HasSubstr("disabled by AWS_EC2_METADATA_DISABLED"));
  EXPECT_THAT(resolve_error("env"), HasSubstr("found no AWS_ACCESS_KEY_ID"));

  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fake->url() + "/container/creds");
  // Two sets are issued here: ASIAFAKE1 by the container endpoint, then ASIAFAKE2 by STS for the
  // role it signs for.
  EXPECT_EQ(resolve("ecs")->get().access_key_id, "ASIAFAKE2");
  set("AWS_EC2_METADATA_DISABLED", "false");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake->url() + "/");
  // The count goes on: ASIAFAKE3 comes from instance metadata and ASIAFAKE4 from STS. The metadata
  // endpoint was given with a trailing slash, which must not spoil the paths built from it.
  EXPECT_EQ(resolve("ec2")->get().access_key_id, "ASIAFAKE4");

  const auto calls = fake->sts_calls("AssumeRole");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].signed_by, "ASIAFAKE1");  // the container's credentials
  EXPECT_EQ(calls[0].params.at("RoleArn"), "arn:aws:iam::1:role/ecs");
  EXPECT_EQ(calls[1].signed_by, "ASIAFAKE3");  // the instance role's
  EXPECT_EQ(calls[1].params.at("RoleArn"), "arn:aws:iam::1:role/ec2");
}

TEST_F(chain, sts_errors_reach_the_caller_with_the_code) {
  set("AWS_ENDPOINT_URL_STS", fake->url());
  write_config(
      "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = k\n"
      "[profile k]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n");
  // The fake answers STS calls with this error code for as long as the field is set.
  fake->sts_error = "AccessDenied";
  const auto message = resolve_error("r");
  // The service's own code has to survive into the text, along with the operation and the role,
  // since that is what the operator needs to find the denied permission.
  EXPECT_THAT(message, HasSubstr("(AccessDenied) when calling the AssumeRole operation"));
  EXPECT_THAT(message, HasSubstr("arn:aws:iam::1:role/r"));
}

// The general endpoint is one where any connection fails, so success proves that the STS variable
// was used.
TEST_F(chain, the_sts_specific_endpoint_beats_the_general_one) {
  set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");  // nothing listens on port 1
  set("AWS_ENDPOINT_URL_STS", fake->url());
  write_config(
      "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = k\n"
      "[profile k]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n");
  EXPECT_EQ(resolve("r")->get().access_key_id, "ASIAFAKE1");
  unset("AWS_ENDPOINT_URL_STS");
  // Without the specific variable the general one applies, and the dead address gives a
  // transport_error. It is thrown by resolve itself, as the first fetch takes place there.
  EXPECT_THROW(resolve("r"), cloud::transport_error);
}

TEST_F(chain, mfa_codes_come_from_the_ask_hook_and_a_missing_terminal_is_explained) {
  set("AWS_ENDPOINT_URL_STS", fake->url());
  write_config(
      "[profile mfa]\nrole_arn = arn:aws:iam::1:role/mfa\nsource_profile = k\n"
      "mfa_serial = arn:aws:iam::1:mfa/operator\n"
      "[profile k]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n");
  // The hook captures this vector by reference, so it has to outlive the resolve calls that use
  // the hook.
  std::vector<std::string> prompts;
  cloud::client_hooks hooks;
  hooks.ask = [&](const std::string& prompt) {
    prompts.push_back(prompt);
    // The answer comes with a leading blank and a newline, as typed input may. The TokenCode check
    // below expects plain 123456, so the code must be trimmed before it is sent.
    return std::string(" 123456\n");
  };
  EXPECT_EQ(resolve("mfa", hooks)->get().access_key_id, "ASIAFAKE1");
  // One code is asked for across both resolve and get(): the credentials fetched first are still
  // good, so the operator is not prompted again.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_THAT(prompts[0], HasSubstr("arn:aws:iam::1:mfa/operator"));
  const auto calls = fake->sts_calls("AssumeRole");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params.at("SerialNumber"), "arn:aws:iam::1:mfa/operator");
  EXPECT_EQ(calls[0].params.at("TokenCode"), "123456");

  // The hooks without a terminal apply here by default. The error still names the MFA device, so
  // the operator knows which code was wanted.
  const auto message = resolve_error("mfa");
  EXPECT_THAT(message, HasSubstr("needs an MFA code for arn:aws:iam::1:mfa/operator"));
  EXPECT_THAT(message, HasSubstr("no terminal"));
  // Hooks with no ask function set must lead to the same explanation, not to a call through an
  // empty std::function.
  EXPECT_THAT(resolve_error("mfa", cloud::client_hooks{}), HasSubstr("no terminal"));

  // An interrupt while asking is not a missing terminal: it goes through as is.
  struct operator_interrupt : std::exception {};
  cloud::client_hooks interrupted;
  interrupted.ask = [](const std::string&) -> std::string { throw operator_interrupt{}; };
  // The local type derives from std::exception and not from std::runtime_error. The check would
  // fail if the chain caught it and turned it into an error of its own.
  EXPECT_THROW(resolve("mfa", interrupted), operator_interrupt);
}

// The profile refers to a separate sso-session section for the start URL and region. The account
// and role stay in the profile itself.
TEST_F(chain, sso_session_profiles_trade_the_cached_token_for_role_credentials) {
  set("AWS_ENDPOINT_URL_SSO", fake->url());
  write_config(
      "[profile sso]\nsso_session = corp\nsso_account_id = 123456789012\n"
      "sso_role_name = Restore+Operator\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
      "sso_region = eu-west-1\n");
  // The cache key here is the session name, not the start URL.
  write_sso_token("corp", "2999-01-01T00:00:00Z");
  const auto creds = resolve("sso")->get();
  EXPECT_EQ(creds.access_key_id, "ASIAFAKE1");
  ASSERT_TRUE(creds.expiration.has_value());
  const auto calls = fake->requests("/federation/credentials");
  ASSERT_EQ(calls.size(), 1u);
  // A bare plus sign in a query string can be read as a space, so the role name has to be encoded
  // for it to arrive unchanged.
  EXPECT_EQ(calls[0].params.at("role_name"), "Restore+Operator");
  EXPECT_EQ(calls[0].params.at("account_id"), "123456789012");
  // The cached token travels in a header of its own, and the request carries no signature, because
  // at this point there are no AWS keys to sign with.
  EXPECT_EQ(calls[0].headers.at("x-amz-sso_bearer_token"), fake->sso_token);
  EXPECT_EQ(calls[0].headers.count("authorization"), 0u);
}

// With no sso_session in the profile there is no session name, so the cache file is found by
// hashing the start URL.
TEST_F(chain, legacy_sso_profiles_key_the_cache_by_start_url) {
  set("AWS_ENDPOINT_URL", fake->url());
  write_config(
      "[profile old]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
      "sso_account_id = 123456789012\nsso_role_name = Restore\n");
  // This expiry ends in UTC instead of Z, a form that must also be read as a valid time.
  write_sso_token("https://corp.awsapps.com/start", "2999-01-01T00:00:00UTC");
  EXPECT_EQ(resolve("old")->get().access_key_id, "ASIAFAKE1");
}

// The cases run in a set order against the same cache file: absent, expired, then valid by date
// but refused by the service. All three have to end in the same advice, with the profile name
// filled in.
TEST_F(chain, expired_missing_or_rejected_sso_tokens_ask_for_a_new_login) {
  set("AWS_ENDPOINT_URL_SSO", fake->url());
  write_config(
      "[profile sso]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = R\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
      "[profile partial]\nsso_session = corp\n"
      "[profile lost]\nsso_session = gone\nsso_account_id = 1\nsso_role_name = R\n");
  EXPECT_THAT(resolve_error("sso"), HasSubstr("run aws sso login --profile sso"));  // no cache file
  write_sso_token("corp", "2001-01-01T00:00:00Z");
  EXPECT_THAT(resolve_error("sso"), HasSubstr("expired; run aws sso login --profile sso"));
  // Neither a missing nor an expired token is worth a request, so nothing may have reached the
  // fake so far.
  EXPECT_TRUE(fake->requests("/federation").empty());
  write_sso_token("corp", "2999-01-01T00:00:00Z");
  // Changed only after the file was written, so the cached token looks current on disk but no
  // longer matches what the fake accepts.
  fake->sso_token = "the-portal-no-longer-knows-this";
  EXPECT_THAT(resolve_error("sso"), HasSubstr("run aws sso login --profile sso"));
  // Every missing setting is listed at once, so the profile can be completed in one edit.
  EXPECT_THAT(resolve_error("partial"), HasSubstr("missing sso_account_id, sso_role_name"));
  EXPECT_THAT(resolve_error("lost"), HasSubstr("[sso-session gone]"));
}

// Two routes to the same call are tried in turn: first the environment variables, then the same
// settings in a profile.
TEST_F(chain, web_identity_from_the_environment_or_the_profile_is_unsigned) {
  set("AWS_ENDPOINT_URL_STS", fake->url());
  // The file ends in a newline, while the request must carry the token without it.
  const auto token = write("token", "eyJ-web-identity-token\n");
  set("AWS_WEB_IDENTITY_TOKEN_FILE", token);
  set("AWS_ROLE_ARN", "arn:aws:iam::1:role/pod");
  set("AWS_ROLE_SESSION_NAME", "pod-session");
  EXPECT_EQ(resolve("default")->get().access_key_id, "ASIAFAKE1");

  // All three are cleared so that the second resolve can only succeed through the profile.
  unset("AWS_WEB_IDENTITY_TOKEN_FILE");
  unset("AWS_ROLE_ARN");
  unset("AWS_ROLE_SESSION_NAME");
  write_config("[profile wi]\nweb_identity_token_file = " + token +
               "\nrole_arn = arn:aws:iam::1:role/wi\n");
  EXPECT_EQ(resolve("wi")->get().access_key_id, "ASIAFAKE2");

  const auto calls = fake->sts_calls("AssumeRoleWithWebIdentity");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params.at("RoleArn"), "arn:aws:iam::1:role/pod");
  EXPECT_EQ(calls[0].params.at("RoleSessionName"), "pod-session");
  EXPECT_EQ(calls[0].params.at("WebIdentityToken"), "eyJ-web-identity-token");
  EXPECT_EQ(calls[1].params.at("RoleArn"), "arn:aws:iam::1:role/wi");
  // The web identity token is itself the proof of identity, so these calls carry no authorization
  // header.
  for (const auto& c : calls) EXPECT_EQ(c.headers.count("authorization"), 0u);

  // AWS_ROLE_ARN was cleared above, so there is no role left to fall back on and the token file
  // alone is not enough.
  write_config("[profile norole]\nweb_identity_token_file = " + token + "\n");
  EXPECT_THAT(resolve_error("norole"), HasSubstr("no role ARN"));
}

TEST_F(chain, container_endpoint_with_a_token_or_a_token_file) {
  fake->container_authorization = "Bearer container-auth";
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fake->url() + "/container/creds");
  // Once the endpoint is configured, its refusal is reported with the status and does not count as
  // "no credentials here".
  EXPECT_THAT(resolve_error("default"), HasSubstr("HTTP 401"));  // configured but refused
  set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer container-auth");
  const auto creds = resolve("default")->get();
  EXPECT_EQ(creds.access_key_id, "ASIAFAKE1");
  EXPECT_EQ(creds.session_token, "ToKeN-issued-1");

  set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong");
  set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", write("auth", "Bearer container-auth\n"));
  // The variable holds a wrong token and the file the right one, so success proves that the file
  // wins. Its trailing newline must be stripped to match the value the fake expects.
  EXPECT_EQ(resolve("default")->get().access_key_id, "ASIAFAKE2");

  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds");  // plain http off-host
  // Plain http was accepted for the loopback fake above, but for a remote host it is refused,
  // since credentials would cross the network in clear text.
  EXPECT_THAT(resolve_error("default"), HasSubstr("must use https"));
}

// Three requests in a fixed order: a PUT for the session token, a GET for the role name, then a
// GET for that role's credentials.
TEST_F(chain, imds_v2_asks_for_a_session_token_first) {
  set("AWS_EC2_METADATA_DISABLED", "false");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake->url());
  const auto creds = resolve("default")->get();
  EXPECT_EQ(creds.access_key_id, "ASIAFAKE1");
  ASSERT_TRUE(creds.expiration.has_value());
  const auto calls = fake->requests("/latest/");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "PUT");
  // The token is requested for 21600 seconds, which is six hours.
  EXPECT_EQ(calls[0].headers.at("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(calls[1].path, "/latest/meta-data/iam/security-credentials/");
  // The last path segment is the role name returned by the request before, so these two calls
  // cannot change places.
  EXPECT_EQ(calls[2].path, "/latest/meta-data/iam/security-credentials/restore-role");
  EXPECT_EQ(calls[2].headers.at("x-aws-ec2-metadata-token"), "imds-session-token");
}

// The first part lets the tokenless protocol stand in when the token request is refused. The
// second forbids that in the profile, and the same refusal becomes an error.
TEST_F(chain, imds_falls_back_to_v1_only_when_tokens_are_refused) {
  set("AWS_EC2_METADATA_DISABLED", "false");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake->url());
  fake->imds_v1_only = true;
  EXPECT_EQ(resolve("default")->get().access_key_id, "ASIAFAKE1");
  write_config("[default]\nec2_metadata_v1_disabled = true\n");
  EXPECT_THAT(resolve_error("default"), HasSubstr("HTTP 403 to the token request"));
  fake->imds_role = "";  // an instance without a role
  // Token requests must work again, or the case would end at the refused token and not at the
  // missing role.
  fake->imds_v1_only = false;
  // Drops the ec2_metadata_v1_disabled setting of the case before.
  write_config("");
  EXPECT_THAT(resolve_error("default"), HasSubstr("instance metadata service (no instance role)"));
}

TEST_F(chain, an_unreachable_metadata_service_is_reported_as_such) {
  set("AWS_EC2_METADATA_DISABLED", "false");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1");
  // The endpoint is part of the message, so a wrong override is easy to tell from a machine that
  // has no metadata service.
  EXPECT_THAT(resolve_error("default"), HasSubstr("no answer from http://127.0.0.1:1"));
}

// The number of STS calls shows when a provider fetches again. Resolving always costs one call,
// and get() adds another only once the held credentials are close to expiry.
TEST_F(chain, temporary_credentials_are_fetched_again_shortly_before_they_expire) {
  set("AWS_ENDPOINT_URL_STS", fake->url());
  write_config(
      "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = k\n"
      "[profile k]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n");
  fake->lifetime = std::chrono::hours(1);
  auto lasting = resolve("r");
  // With an hour left, both get() calls return what was fetched during resolve, so the count stays
  // at one.
  EXPECT_EQ(lasting->get().access_key_id, lasting->get().access_key_id);
  EXPECT_EQ(fake->sts_calls("AssumeRole").size(), 1u);

  fake->lifetime = std::chrono::minutes(3);  // inside the refresh margin
  auto short_lived = resolve("r");           // the first fetch happens here
  EXPECT_EQ(fake->sts_calls("AssumeRole").size(), 2u);
  const auto first = short_lived->get();
  const auto second = short_lived->get();
  // Three minutes is always inside the margin, so each get() fetches anew. The count goes from 2
  // after resolve to 4 after the two calls, and the keys differ.
  EXPECT_NE(first.access_key_id, second.access_key_id);
  EXPECT_EQ(fake->sts_calls("AssumeRole").size(), 4u);

  // A failed refresh keeps credentials that have not yet expired.
  fake->sts_error = "Throttling";
  // The refresh fails, but the credentials from the last successful fetch still have minutes to
  // live, so they are returned and the error is held back.
  EXPECT_EQ(short_lived->get().access_key_id, second.access_key_id);
  fake->lifetime = std::chrono::seconds(-60);  // already expired when issued
  // The error must be lifted while resolve makes its first fetch, and set again before get().
  // Otherwise resolve would throw and the refresh would not be tested.
  fake->sts_error.reset();
  auto expired = resolve("r");
  fake->sts_error = "Throttling";
  // Nothing usable is held this time, so the refresh error has to reach the caller.
  EXPECT_THROW(expired->get(), cloud::service_error);
}

TEST_F(chain, static_provider_hands_out_its_keys) {
  // The fields are filled by position: key ID, secret, session token, expiry. No expiry means
  // there is nothing to refresh.
  cloud::aws_credentials c{"AKID", "secret", "token", std::nullopt};
  auto p = cloud::make_static_provider(c);
  EXPECT_EQ(p->get().secret_access_key, "secret");
  EXPECT_EQ(p->get().session_token, "token");
}

// What the operator is told about where the credentials came from: the
// source as the chain found it, the key ID's last four characters, never a
// secret.
class credential_source_told;
// The class is only declared above this point, which is enough because arrange takes it by
// reference.
struct told_case {
  const char* name;
  // Passed to resolve. The files written by arrange must define it, unless the environment
  // supplies the keys.
  const char* profile;
  // Sets the source up; returns what the operator should be told.
  std::function<std::string(credential_source_told&)> arrange;
};

// The arrange functions are lambdas outside the class and cannot reach protected members of the
// fixture, so the helpers they need are made public here.
class credential_source_told : public chain, public ::testing::WithParamInterface<told_case> {
 public:
  using chain::set;
  using chain::write_config;
  using chain::write_credentials;
  using chain::write_sso_token;
  // Lends out the fake for its URL; the fixture keeps ownership.
  credtest::fake_aws& aws() { return *fake; }
};

TEST_P(credential_source_told, once_with_no_secret) {
  // Must run before resolve, since it writes the files and sets the variables that the chain
  // reads.
  const std::string expected = GetParam().arrange(*this);
  std::vector<std::string> told;
  cloud::client_hooks hooks = no_terminal_hooks();
  hooks.credentials_found = [&](const std::string& source) { told.push_back(source); };
  const auto creds = resolve(GetParam().profile, hooks)->get();
  // The hook fires once for the whole run, not once in resolve and again in get().
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], expected);
  EXPECT_THAT(told[0], Not(HasSubstr(creds.secret_access_key)));
  // Every string contains the empty string, so without this guard the check would fail for sources
  // that have no session token.
  if (!creds.session_token.empty()) {
    EXPECT_THAT(told[0], Not(HasSubstr(creds.session_token)));
  }
  // The last four characters may appear, but the full key ID may not.
  EXPECT_THAT(told[0], Not(HasSubstr(creds.access_key_id)));
}

INSTANTIATE_TEST_SUITE_P(
    sources, credential_source_told,
    ::testing::Values(
        told_case{"environment", "default",
                  [](credential_source_told& t) {
                    t.set("AWS_ACCESS_KEY_ID", "AKIDFROMENV9876");
                    t.set("AWS_SECRET_ACCESS_KEY", "env-secret");
                    return std::string("environment variables, access key ID ending in 9876");
                  }},
        told_case{"static_profile", "prod",
                  [](credential_source_told& t) {
                    const std::string path = t.write_credentials(
                        "[prod]\naws_access_key_id=AKIDSTATIC\naws_secret_access_key=static-"
                        "secret\n");
                    // The path is only known at run time, which is why arrange returns the
                    // expected text. ATIC is the end of AKIDSTATIC.
                    return "profile prod in " + path + ", access key ID ending in ATIC";
                  }},
        told_case{"assumed_role", "prod",
                  [](credential_source_told& t) {
                    t.set("AWS_ENDPOINT_URL_STS", t.aws().url());
                    t.write_credentials(
                        "[base]\naws_access_key_id=AKIDSTATIC\naws_secret_access_key=static-"
                        "secret\n");
                    t.write_config(
                        "[profile prod]\nrole_arn = arn:aws:iam::111122223333:role/ops\n"
                        "source_profile = base\n");
                    // The ending belongs to the issued key ASIAFAKE1, hence AKE1, and not to
                    // base's static key. The text names both the role and the profile that signed
                    // for it.
                    return std::string(
                        "profile prod (role arn:aws:iam::111122223333:role/ops via source "
                        "profile base), access key ID ending in AKE1");
                  }},
        told_case{"identity_center", "sso",
                  [](credential_source_told& t) {
                    t.set("AWS_ENDPOINT_URL_SSO", t.aws().url());
                    t.write_config(
                        "[profile sso]\nsso_session = corp\nsso_account_id = 123456789012\n"
                        "sso_role_name = Operator\n"
                        "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
                        "sso_region = eu-west-1\n");
                    t.write_sso_token("corp", "2999-01-01T00:00:00Z");
                    // The account and role are named because the profile name alone does not tell
                    // what the login gives access to.
                    return std::string(
                        "IAM Identity Center profile sso (role Operator in account "
                        "123456789012), access key ID ending in AKE1");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
