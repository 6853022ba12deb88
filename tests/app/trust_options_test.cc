// The options of runbooks and of the operator's checks: what they parse
// to, and the command lines they turn into usage errors.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.h"
#include "support/ui_env.h"
#include "ui/env.h"

namespace {

app::parsed_command_line parse(std::vector<std::string> args) {
  // The parser's own lines are not what these cases check.
  std::FILE* sink = std::tmpfile();
  std::optional<ui::scoped_env> env(std::in_place, test_support::test_env(sink));
  args.insert(args.begin(), {"ostrel-ebs-restore-tool", "-i", "i-1", "-r", "eu-west-1"});
  auto parsed = app::get_cli_args(args);
  env.reset();
  std::fclose(sink);
  return parsed;
}

TEST(trust_options, restore_point_keys_are_normalized_to_the_success_line_form) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-15 03:00:00", "2026-12-15 03:00:00"},
      {"2026-12-15 03:00", "2026-12-15 03:00:00"},
      {"latest", "latest"},
      // The edges of the calendar that are on it.
      {"2026-12-31 23:00:00", "2026-12-31 23:00:00"},
      {"2026-01-01 00:00", "2026-01-01 00:00:00"},
      {"2028-02-29 12:00:00", "2028-02-29 12:00:00"},
      {"2000-02-29 12:00:00", "2000-02-29 12:00:00"},
      {"2026-04-30 05:00:00", "2026-04-30 05:00:00"},
      // ISO 8601 in UTC, as EC2 writes a StartTime.
      {"2026-12-16T03:00:00Z", "2026-12-16 03:00:00"},
      {"2028-02-29T23:00:00Z", "2028-02-29 23:00:00"},
  };
  for (const auto& [given, wanted] : cases) {
    const auto parsed = parse({"--restore-point", given});
    ASSERT_FALSE(parsed.exit_status) << given;
    EXPECT_EQ(parsed.args.restore_point, std::optional<std::string>(wanted)) << given;
  }
}

TEST(trust_options, malformed_values_are_usage_errors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--restore-point", "2026-12-15 03:30"},  // restore points are whole hours
      {"--restore-point", "2026-12-15"},
      {"--restore-point", "newest"},
      // Times on no calendar.
      {"--restore-point", "2026-12-15 24:00:00"},
      {"--restore-point", "2026-13-01 03:00:00"},
      {"--restore-point", "2026-00-10 03:00:00"},
      {"--restore-point", "2026-12-00 03:00:00"},
      {"--restore-point", "2026-12-32 03:00:00"},
      {"--restore-point", "2026-02-30 03:00:00"},
      {"--restore-point", "2026-02-29 03:00"},
      {"--restore-point", "1900-02-29 03:00:00"},
      {"--restore-point", "2026-04-31 03:00:00"},
      // ISO forms: whole hours in UTC, on the calendar.
      {"--restore-point", "2026-12-16T03:30:00Z"},
      {"--restore-point", "2026-12-16T03:00:01Z"},
      {"--restore-point", "2026-12-16T03:00:00"},
      {"--restore-point", "2026-12-16T03:00:00+01:00"},
      {"--restore-point", "2026-12-16T24:00:00Z"},
      {"--restore-point", "2026-02-30T03:00:00Z"},
      {"--restore-point", "2026-12-16T03:00Z"},
      {"--output", "yaml"},
      {"--report-file"},
  };
  for (const auto& args : cases) {
    const auto parsed = parse(args);
    EXPECT_EQ(parsed.exit_status, std::optional<int>(2)) << args[0] << " " << args.back();
  }
}

TEST(trust_options, the_new_options_fill_the_record_and_the_old_defaults_stay) {
  const auto plain = parse({});
  EXPECT_FALSE(plain.args.dry_run);
  EXPECT_FALSE(plain.args.list_restore_points);
  EXPECT_FALSE(plain.args.report_file);
  EXPECT_FALSE(plain.args.aws_profile_given);
  EXPECT_EQ(plain.args.output, "text");

  const auto full =
      parse({"--dry-run", "--list-restore-points", "--output", "json", "--report-file", "-",
             "--root-snapshot", "snap-1", "--root-device", "/dev/sda1", "-p", "default"});
  ASSERT_FALSE(full.exit_status);
  EXPECT_TRUE(full.args.dry_run);
  EXPECT_TRUE(full.args.list_restore_points);
  EXPECT_EQ(full.args.output, "json");
  EXPECT_EQ(full.args.report_file, std::optional<std::string>("-"));
  EXPECT_EQ(full.args.root_snapshot, std::optional<std::string>("snap-1"));
  EXPECT_EQ(full.args.root_device, std::optional<std::string>("/dev/sda1"));
  // Given, even as the default's own name: the undo commands name it.
  EXPECT_TRUE(full.args.aws_profile_given);
}

}  // namespace
