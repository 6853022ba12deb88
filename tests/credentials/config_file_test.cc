// The shared-file reader and the small parsers the chain leans on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/aws_config.h"
#include "cloud/credential_process.h"
#include "cloud/credential_util.h"
#include "cloud/sts_client.h"
#include "credentials/test_env.h"

namespace {

using cloud::parse_ini;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// One text mixes the forms found in real files. Key names are lower-cased and values keep their
// case. Under a key with an empty value, indented pairs become dotted keys such as
// s3.addressing_style; under a key that has a value, an indented line continues it after a
// newline.
TEST(parse_ini, reads_sections_keys_comments_and_nested_blocks) {
  const auto sections = parse_ini(
      "# leading comment\n"
      "orphan = before any section\n"
      "[default]\n"
      "Region = eu-west-1\r\n"
      "  ; indented comment\n"
      "output: json\n"
      "aws_secret_access_key = abc=def#not-a-comment\n"
      "\n"
      "[profile  dev ]\n"
      "s3 =\n"
      "  max_concurrent_requests = 20\n"
      "  Addressing_Style=path\n"
      "note = first\n"
      "  second\n"
      "this line has no delimiter\n"
      "[broken\n"
      "lost = yes\n"
      "[services x]\n"
      "sts =\n"
      "  endpoint_url = http://127.0.0.1:1\n");
  ASSERT_EQ(sections.count("default"), 1u);
  // The carriage return is gone from the region, and the secret keeps both its second "=" and its
  // "#": only the first delimiter splits, and a "#" inside a value starts no comment.
  EXPECT_THAT(sections.at("default"),
              UnorderedElementsAre(Pair("region", "eu-west-1"), Pair("output", "json"),
                                   Pair("aws_secret_access_key", "abc=def#not-a-comment")));
  // Blanks at the edge of the section name are trimmed, but the two inside it are kept.
  ASSERT_EQ(sections.count("profile  dev"), 1u);
  EXPECT_THAT(
      sections.at("profile  dev"),
      UnorderedElementsAre(Pair("s3", ""), Pair("s3.max_concurrent_requests", "20"),
                           Pair("s3.addressing_style", "path"), Pair("note", "first\nsecond")));
  // A header without its closing bracket opens no section. The keys after it are dropped and must
  // not be added to the section before it, which the loop below checks for every section.
  EXPECT_EQ(sections.count("broken"), 0u);
  EXPECT_EQ(sections.at("services x").at("sts.endpoint_url"), "http://127.0.0.1:1");
  for (const auto& [name, section] : sections) EXPECT_EQ(section.count("lost"), 0u) << name;
}

TEST(parse_ini, survives_degenerate_input) {
  // These are inputs where a parser might index past the end or use a key that was never set. The
  // text with a NUL byte is built with an explicit length of 9, as it would otherwise be cut at
  // the NUL.
  const std::vector<std::string> texts = {"",
                                          "[",
                                          "[]",
                                          "=",
                                          "[a]\n=\n",
                                          "[a]\n  indented first\n",
                                          std::string("[a]\nk=\0v\n", 9),
                                          "[a]\nk =\n  =\n  x\n"};
  for (const auto& text : texts) {
    EXPECT_NO_THROW(parse_ini(text)) << text;
  }
  // Neither the nested line with no key nor the one with no delimiter may change the empty value
  // of k.
  EXPECT_EQ(parse_ini("[a]\nk =\n  =\n  x\n").at("a").at("k"), "");
}

class shared_files : public credtest::aws_env_test {};

// Both files define dev and default, so each lookup shows which one supplied the value.
TEST_F(shared_files, sorts_sections_and_lets_the_credentials_file_win) {
  write_credentials("[dev]\naws_access_key_id = FROM_CREDENTIALS\n[default]\nregion = x\n");
  write_config(
      "[default]\nregion = us-east-1\n"
      "[profile default]\noutput = text\n"
      "[profile dev]\naws_access_key_id = FROM_CONFIG\nendpoint_url = http://127.0.0.1:9\n"
      "[dev]\nignored = yes\n"
      "[sso-session corp]\nsso_region = eu-west-1\n"
      "[services local]\nec2 =\n  endpoint_url = http://127.0.0.1:8\n");
  const auto files = cloud::load_shared_files();
  // The order is part of the contract: credentials file first, then config.
  EXPECT_THAT(files.files_read,
              ElementsAre(home_.string() + "/.aws/credentials", home_.string() + "/.aws/config"));
  // The credentials file wins key by key and not by whole profile: the key ID comes from it, while
  // endpoint_url, which it lacks, still comes from the config file. The name is looked up without
  // regard to case.
  EXPECT_EQ(cloud::profile_setting(files, "dev", "aws_access_key_id"), "FROM_CREDENTIALS");
  EXPECT_EQ(cloud::profile_setting(files, "dev", "ENDPOINT_URL"), "http://127.0.0.1:9");
  // The config file has both [default] and [profile default], and a setting from the prefixed one
  // is still found.
  EXPECT_EQ(cloud::profile_setting(files, "default", "output"), "text");
  EXPECT_EQ(cloud::profile_setting(files, "default", "region"), "x");
  // A bare [dev] in the config file is not a profile, so its keys are not visible.
  EXPECT_EQ(cloud::profile_setting(files, "dev", "ignored"), std::nullopt);
  EXPECT_EQ(files.sso_sessions.at("corp").at("sso_region"), "eu-west-1");
  EXPECT_EQ(files.services.at("local").at("ec2.endpoint_url"), "http://127.0.0.1:8");
  EXPECT_EQ(cloud::profile_setting(files, "nobody", "region"), std::nullopt);
}

// The variables replace the usual locations altogether: the config file written to the default
// place must not be read. The missing file is no error and is simply left out of files_read.
TEST_F(shared_files, follows_the_path_variables_and_tolerates_missing_files) {
  const auto creds = write("elsewhere/creds", "[p]\nregion = r1\n");
  set("AWS_SHARED_CREDENTIALS_FILE", creds);
  set("AWS_CONFIG_FILE", "~/missing/config");
  write_config("[profile p]\nregion = not-read\n");
  const auto files = cloud::load_shared_files();
  EXPECT_THAT(files.files_read, ElementsAre(creds));
  EXPECT_EQ(cloud::profile_setting(files, "p", "region"), "r1");
  // This map holds profiles from the config file only. The profile p was found, yet it is kept
  // apart as coming from the credentials file.
  EXPECT_TRUE(files.profiles.empty());
}

TEST(parse_timestamp, accepts_the_forms_services_send) {
  using namespace std::chrono;
  // All accepted forms are compared with this instant, taken as UTC. For example, 05:04:05 at
  // +02:00 is two hours less, and 02:34:05 at -00:30 is half an hour more; both give 03:04:05.
  const auto base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  const std::pair<const char*, system_clock::time_point> cases[] = {
      {"2026-01-02T03:04:05Z", base},      {"2026-01-02T03:04:05.250Z", base + milliseconds{250}},
      {"2026-01-02T03:04:05UTC", base},    {"2026-01-02T05:04:05+02:00", base},
      {"2026-01-02T02:34:05-00:30", base},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(cloud::detail::parse_timestamp(text), expected) << text;
  }
  // Rejected forms give nullopt and no exception: a date without a time, month 13, an offset
  // without its colon, a fraction without digits, and a blank before the Z.
  for (const char* bad : {"", "2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05+0200",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05 Z", "yesterday"}) {
    EXPECT_EQ(cloud::detail::parse_timestamp(bad), std::nullopt) << bad;
  }
}

TEST(split_command_line, splits_like_a_posix_shell_without_expansion) {
  using cloud::detail::split_command_line;
  // Inside double quotes a backslash is dropped only before characters it can escape, so \$
  // becomes $ while \x keeps its backslash. Single quotes keep everything. Adjacent pieces join
  // into one word, so it''s gives its, and empty quotes still produce an empty argument.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/bin/tool --flag value", {"/bin/tool", "--flag", "value"}},
      {"  tool   'two words'\t\"and three words\"  ", {"tool", "two words", "and three words"}},
      {R"(tool "a \"quoted\" \\ \$x" b\ c)", {"tool", R"(a "quoted" \ \$x)", "b c"}},
      {R"(tool 'no \escape' it''s)", {"tool", R"(no \escape)", "its"}},
      {"tool $HOME ~ *", {"tool", "$HOME", "~", "*"}},
      {"tool \"\" ''", {"tool", "", ""}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_command_line(text), expected) << text;
  // An open quote or a trailing backslash is an error, so that a command cut short is not run with
  // guessed arguments.
  for (const char* bad : {"tool 'open", "tool \"open", "tool \\"}) {
    EXPECT_THROW(split_command_line(bad), std::runtime_error) << bad;
  }
}

TEST(split_url, keeps_only_non_default_ports_in_the_host) {
  using cloud::detail::split_url;
  const auto a = split_url("https://sts.eu-west-1.amazonaws.com");
  EXPECT_EQ(a.host, "sts.eu-west-1.amazonaws.com");
  EXPECT_EQ(a.path, "/");
  // Port 8080 is not the default for http, so it stays in host, while hostname never carries it.
  // The query is not part of path.
  const auto b = split_url("http://127.0.0.1:8080/base/path?x=1");
  EXPECT_EQ(b.host, "127.0.0.1:8080");
  EXPECT_EQ(b.hostname, "127.0.0.1");
  EXPECT_EQ(b.path, "/base/path");
  // Port 443 is the default for https and is dropped. An IPv6 address keeps its brackets in host,
  // but loses them in hostname.
  const auto c = split_url("https://[fd00:ec2::23]:443/");
  EXPECT_EQ(c.host, "[fd00:ec2::23]");
  EXPECT_EQ(c.hostname, "fd00:ec2::23");
  EXPECT_THROW(split_url("ftp://host/"), std::runtime_error);
  EXPECT_THROW(split_url("no-scheme"), std::runtime_error);
}

class sts_endpoints : public credtest::aws_env_test {};

// Each step adds a stronger override without removing the weaker ones, so every check proves that
// the new one wins over all those before it.
TEST_F(sts_endpoints, regional_by_partition_then_the_overrides_in_order) {
  using cloud::detail::sts_endpoint_for;
  EXPECT_EQ(sts_endpoint_for(nullptr, "default", "eu-west-1").url,
            "https://sts.eu-west-1.amazonaws.com");
  // Regions in China belong to a partition with its own domain suffix.
  EXPECT_EQ(sts_endpoint_for(nullptr, "default", "cn-north-1").url,
            "https://sts.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(sts_endpoint_for(nullptr, "default", "").region, "us-east-1");

  write_config(
      "[profile p]\nendpoint_url = http://profile\nservices = s\n"
      "[services s]\nsts =\n  endpoint_url = http://services\n");
  const auto files = cloud::load_shared_files();
  // The sts entry in the services section is more specific than the profile's own endpoint_url and
  // beats it.
  EXPECT_EQ(sts_endpoint_for(&files, "p", "eu-west-1").url, "http://services");
  set("AWS_ENDPOINT_URL", "http://global");
  EXPECT_EQ(sts_endpoint_for(&files, "p", "eu-west-1").url, "http://global");
  set("AWS_ENDPOINT_URL_STS", "http://sts-only");
  const auto e = sts_endpoint_for(&files, "p", "eu-west-1");
  EXPECT_EQ(e.url, "http://sts-only");
  // An override changes where the request goes, not the region it is signed for.
  EXPECT_EQ(e.region, "eu-west-1");
  set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE");
  // The switch turns off the environment overrides as well as those in the files, and its value is
  // accepted in capitals.
  EXPECT_EQ(sts_endpoint_for(&files, "p", "eu-west-1").url, "https://sts.eu-west-1.amazonaws.com");
}

}  // namespace

// The shared files are read whole, so what they may be is bounded: a
// device, a pipe or a folder is refused before anything is read, and so is
// a file past 16 MiB; /dev/null stands for an empty file.
TEST_F(shared_files, only_regular_files_under_sixteen_mib_are_read) {
  const std::string big = write("big/config", "");
  // One byte past the limit, while the next file is exactly at it, so the two together fix the
  // bound as inclusive.
  std::filesystem::resize_file(big, (std::size_t{16} << 20) + 1);  // sparse: cheap to make
  const std::string at_limit = write("limit/config", "[profile p]\nregion = r1\n");
  std::filesystem::resize_file(at_limit, std::size_t{16} << 20);
  const std::string folder = (home_ / "a-folder").string();
  std::filesystem::create_directories(folder);
  struct file_case {
    const char* variable;
    std::string path;
    // A part of the expected message, so that the folder and size cases need not repeat the full
    // text.
    const char* error;  // nullptr: read without complaint
  };
  const std::vector<file_case> cases = {
      {"AWS_CONFIG_FILE", "/dev/zero", "The config file (/dev/zero) is not a regular file"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/dev/zero",
       "The credentials file (/dev/zero) is not a regular file"},
      {"AWS_CONFIG_FILE", folder, "is not a regular file"},
      {"AWS_CONFIG_FILE", big, "is larger than 16 MiB"},
      {"AWS_CONFIG_FILE", at_limit, nullptr},
      {"AWS_CONFIG_FILE", "/dev/null", nullptr},
  };
  // Both variables go back to /dev/null in every round, so only the path under test can cause an
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    set("AWS_CONFIG_FILE", "/dev/null");
    set("AWS_SHARED_CREDENTIALS_FILE", "/dev/null");
    set(c.variable, c.path);
    if (c.error) {
      try {
        cloud::load_shared_files();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(c.error));
      }
    } else {
      EXPECT_NO_THROW(cloud::load_shared_files());
    }
  }
  set("AWS_CONFIG_FILE", at_limit);
  // Growing the file filled it with zero bytes after the text. The setting at the start must still
  // be read correctly.
  EXPECT_EQ(cloud::profile_setting(cloud::load_shared_files(), "p", "region"), "r1");
}
