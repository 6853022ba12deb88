/*
 * Runs command lines through app::get_cli_args and checks the exit status, the filled record and
 * the text printed on each channel. Tables of arguments go through parse; an accepted line comes
 * back with no exit status, and refused ones mostly go through expect_usage_error, which expects
 * status 2 and a message on standard error. console_capture sends the console to a temporary file,
 * while standard output and standard error are caught by GoogleTest, whose capture of a stream
 * must end before the next one of that stream begins. The tests of the region lookup also change
 * the process environment and put it back through aws_variables. Those that need real paths make a
 * folder under /tmp and delete it at the end.
 */
#include "app/options.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ui_env.h"
#include "ui/env.h"

namespace {

// Captures what the console prints while a command line is parsed.
struct console_capture {
  // The file must be open before the test environment is built on it, so env starts empty and is
  // filled in the body.
  console_capture() : file(std::tmpfile()) { env.emplace(test_support::test_env(file)); }
  // The environment holds the file as its console, so it is dropped before the file is closed.
  // Left to the members' own destruction, it would go only after fclose and outlive the open file.
  ~console_capture() {
    env.reset();
    std::fclose(file);
  }
  // Reads from the start of the file on each call, so a second call returns the whole text again
  // and not only what was added since.
  std::string text() {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[4096];
    // fread gives a short count at the end of the file and then 0, which ends the loop: 5000 bytes
    // arrive as 4096, then 904, then 0. Only the n bytes just read are appended, as buf has no
    // terminator.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
    return out;
  }
  std::FILE* file;
  // Optional so that it can be built after the file is opened and destroyed before the file is
  // closed.
  std::optional<ui::scoped_env> env;
};

// Puts a program name in front, where argv[0] would stand, so the tables list only what the
// operator types. The vector is taken by value, so the caller's table row stays as it was and can
// still be printed in a failure.
app::parsed_command_line parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ostrel-ebs-restore-tool");
  return app::get_cli_args(args);
}

// A refused command line: status 2, the version line alone on the console,
// and on standard error `named` (when given) and a pointer to --help.
void expect_usage_error(const std::vector<std::string>& argv, const std::string& named = "") {
  console_capture console;
  // GoogleTest allows one capture of standard error at a time, so a caller must not have its own
  // running when it calls this helper.
  testing::internal::CaptureStderr();
  const auto parsed = parse(argv);
  const std::string err = testing::internal::GetCapturedStderr();
  // The checks fail on lines of this helper, whichever test called it; the printed arguments tell
  // which command line it was.
  const std::string where = testing::PrintToString(argv);
  EXPECT_EQ(parsed.exit_status, 2) << where;
  // An empty string is found in any text, so without a name there is nothing to look for.
  if (!named.empty()) {
    EXPECT_NE(err.find(named), std::string::npos) << where << "\n" << err;
  }
  EXPECT_NE(err.find("--help"), std::string::npos) << where << err;
  EXPECT_EQ(console.text(), "ostrel_ebs_restore_tool 2.0\n") << where;
}

TEST(options, accepted_command_lines_fill_the_record) {
  using opt = std::optional<std::string>;
  struct expect {
    std::vector<std::string> argv;
    std::string profile;
    // False makes the expected mode in_place; when true, restore_to decides between the other two.
    // The row with --override-instance no and i-2 has true and a target, so it expects
    // existing_target; the first row has true and no target, so it expects new_clone.
    bool create_new_instance;
    // The text as it was typed, not its meaning: "no" stays "no". An option given as "" is held as
    // an empty string, which differs from an option left out, though both lead to a new clone.
    opt override_instance;
    opt restore_to;
    bool delete_on_termination;
    bool debug;
  };
  const expect cases[] = {
      {{"-i", "i-1", "-r", "eu-west-1"}, "default", true, {}, {}, false, false},
      {{"--instance-id", "i-1", "--region", "eu-west-1", "--aws-profile", "prod"},
       "prod",
       true,
       {},
       {},
       false,
       false},
      {{"-i", "i-1", "-r", "eu-west-1", "-p", "ops", "-d", "--debug"},
       "ops",
       true,
       {},
       {},
       true,
       true},
      {{"-i", "i-1", "-r", "eu-west-1", "-o", ""}, "default", true, opt(""), {}, false, false},
      {{"-i", "i-1", "-r", "eu-west-1", "-o", "yes"},
       "default",
       false,
       opt("yes"),
       {},
       false,
       false},
      {{"-i", "i-1", "-r", "eu-west-1", "--override-instance", "no", "--restore-to-instance-id",
        "i-2"},
       "default",
       true,
       opt("no"),
       opt("i-2"),
       false,
       false},
      {{"-i", "i-1", "-r", "eu-west-1", "--restore-to-instance-id", "i-2"},
       "default",
       true,
       {},
       opt("i-2"),
       false,
       false},
      {{"-i", "i-1", "-r", "eu-west-1", "--delete-on-termination"},
       "default",
       true,
       {},
       {},
       true,
       false},
  };
  for (const auto& c : cases) {
    console_capture console;
    const auto parsed = parse(c.argv);
    const std::string where = testing::PrintToString(c.argv);
    // An empty exit status means the program should go on. It is an optional, so a held 0, as
    // --version and --help give, also counts as true and would fail here.
    ASSERT_FALSE(parsed.exit_status) << where;
    EXPECT_EQ(parsed.args.instance_id, "i-1") << where;
    EXPECT_EQ(parsed.args.region, "eu-west-1") << where;
    EXPECT_EQ(parsed.args.aws_profile, c.profile) << where;
    // Another instance is an existing one exactly when it is named.
    const auto mode = !c.create_new_instance ? restore::restore_mode::in_place
                      : c.restore_to         ? restore::restore_mode::existing_target
                                             : restore::restore_mode::new_clone;
    EXPECT_EQ(parsed.args.mode, mode) << where;
    EXPECT_EQ(parsed.args.override_instance, c.override_instance) << where;
    EXPECT_EQ(parsed.args.restore_to_instance_id, c.restore_to) << where;
    EXPECT_EQ(parsed.args.delete_on_termination, c.delete_on_termination) << where;
    EXPECT_EQ(parsed.args.debug_mode, c.debug) << where;
    EXPECT_EQ(console.text(), "ostrel_ebs_restore_tool 2.0\n") << where;
  }
}

TEST(options, launch_options_are_absent_unless_given) {
  console_capture console;
  auto bare = parse({"-i", "i-1", "-r", "r"});
  // Tests whether a value is held, not what it is: an option given as "" would count as present.
  // The rest of the program can thus tell "not given" from a value.
  EXPECT_FALSE(bare.args.ssh_key_name || bare.args.iam_role_arn || bare.args.ami_id ||
               bare.args.instance_type || bare.args.subnet_id || bare.args.security_group_id);

  auto full = parse({"-i", "i-1", "-r", "r", "--ssh-key-name", "k", "--iam-role-arn", "arn",
                     "--ami-id", "ami-1", "--instance-type", "t3.micro", "--subnet-id", "subnet-1",
                     "--security-group-id", "sg-1"});
  EXPECT_EQ(full.args.ssh_key_name, "k");
  EXPECT_EQ(full.args.iam_role_arn, "arn");
  EXPECT_EQ(full.args.ami_id, "ami-1");
  EXPECT_EQ(full.args.instance_type, "t3.micro");
  EXPECT_EQ(full.args.subnet_id, "subnet-1");
  EXPECT_EQ(full.args.security_group_id, "sg-1");
}

TEST(options, rejected_command_lines_end_with_status_2_after_the_version_line) {
  // In the last row -d is a switch and takes no value, so the word after it is left over as a
  // stray argument, and -x is unknown as well.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-i", "i-1"},
      {"-r", "eu-west-1"},
      {"-i", "i-1", "-r", "eu-west-1", "--no-such-option"},
      {"-i", "i-1", "-r", "eu-west-1", "extra"},
      {"-i", "i-1", "-r", "eu-west-1", "-d", "value-for-a-switch", "-x"},
  };
  for (const auto& argv : cases) expect_usage_error(argv);
}

TEST(options, version_prints_the_version_line_alone_and_ends_with_status_0) {
  // With or without the required options, wherever it stands.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"-i", "i-1", "--version"},
      {"--version", "-r", "eu-west-1"},
      {"-i", "i-1", "-r", "eu-west-1", "-d", "--version"},
  };
  for (const auto& argv : cases) {
    console_capture console;
    // Both streams are caught here, unlike in expect_usage_error, because the test must show which
    // of them the answer went to.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto parsed = parse(argv);
    // Fetching the text also ends the capture and gives the stream back. Both are fetched before
    // the first check, since a failure message printed during a capture would be swallowed by it.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string where = testing::PrintToString(argv);
    EXPECT_EQ(parsed.exit_status, 0) << where;
    // The answer is data: on standard output, and not also on the console.
    EXPECT_EQ(out, "ostrel_ebs_restore_tool 2.0\n") << where;
    EXPECT_EQ(console.text(), "") << where;
    EXPECT_EQ(err, "") << where;
  }
}

TEST(options, override_values_choose_the_mode_in_any_letter_case) {
  struct row {
    const char* value;
    bool in_place;
  };
  // The empty value is in the table as a "no": it is accepted and leads to a new clone, just as if
  // -o had not been given.
  const row rows[] = {
      {"yes", true},    {"YES", true}, {"True", true}, {"true", true}, {"y", true},
      {"Y", true},      {"1", true},   {"no", false},  {"No", false},  {"false", false},
      {"FALSE", false}, {"n", false},  {"N", false},   {"0", false},   {"", false},
  };
  for (const auto& r : rows) {
    console_capture console;
    const auto parsed = parse({"-i", "i-1", "-r", "eu-west-1", "-o", r.value});
    ASSERT_FALSE(parsed.exit_status) << r.value;
    // No row names another instance, so whatever is not in place must be new_clone;
    // existing_target cannot come up here.
    EXPECT_EQ(parsed.args.mode,
              r.in_place ? restore::restore_mode::in_place : restore::restore_mode::new_clone)
        << "-o '" << r.value << "'";
  }
}

TEST(options, contradicting_or_unknown_target_options_are_usage_errors) {
  struct row {
    std::vector<std::string> extra;
    const char* named;  // what the message must point at
  };
  // The first two rows together check that the message lists both the yes words and the no words.
  // " yes" shows that blanks are not trimmed, and "TRUE" that letter case is ignored before the
  // clash with a named target is looked for. An empty target is refused rather than taken as
  // absent, even beside -o no.
  const row rows[] = {
      {{"-o", "maybe"}, "yes, true, y, 1"},
      {{"-o", "2"}, "no, false, n, 0"},
      {{"-o", "yess"}, "'yess'"},
      {{"-o", " yes"}, "' yes'"},
      {{"-o", "yes", "--restore-to-instance-id", "i-2"}, "--restore-to-instance-id"},
      {{"-o", "TRUE", "--restore-to-instance-id", "i-2"}, "--restore-to-instance-id"},
      {{"--restore-to-instance-id", ""}, "--restore-to-instance-id"},
      {{"-o", "no", "--restore-to-instance-id", ""}, "empty"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {"-i", "i-1", "-r", "eu-west-1"};
    argv.insert(argv.end(), r.extra.begin(), r.extra.end());
    expect_usage_error(argv, r.named);
  }
}

// Into another region: a new instance needs that region's launch settings,
// and in place is not a restore into another region at all.
TEST(options, target_region_usage_errors) {
  // The four settings a new instance needs in another region or account, as option and value in
  // turn. The rows below leave some out to be refused; the accepted cases at the end append the
  // whole list.
  const std::vector<std::string> launch = {
      "--ami-id", "ami-1",           "--subnet-id", "subnet-1", "--security-group-id",
      "sg-1",     "--instance-type", "t3.micro"};
  struct row {
    std::vector<std::string> extra;
    const char* named;
  };
  // Missing options are listed in a fixed order, whatever the operator typed: with --ami-id and
  // --instance-type given, --subnet-id and --security-group-id remain, in that order. Naming the
  // source i-1 as the target counts as in place and is refused like -o yes. --kms-key-id is
  // refused when neither a target region nor a target profile stands beside it.
  const row rows[] = {
      {{"--target-region", "us-west-2", "-o", "yes"}, "not in place"},
      {{"--target-region", "us-west-2", "--restore-to-instance-id", "i-1"}, "not in place"},
      {{"--target-region", "us-west-2"},
       "(missing: --ami-id, --subnet-id, --security-group-id, --instance-type)"},
      {{"--target-region", "us-west-2", "--ami-id", "ami-1", "--instance-type", "t3.micro"},
       "(missing: --subnet-id, --security-group-id)"},
      {{"--target-region", ""}, "--target-region: the region is empty"},
      {{"--kms-key-id", "alias/dr"}, "--kms-key-id"},
      {{"--target-profile", "dr", "-o", "yes"}, "in that account, not in place"},
      {{"--target-profile", "dr", "--ami-id", "ami-1"},
       "--target-profile dr with a new instance needs --ami-id, --subnet-id, --security-group-id "
       "and --instance-type of that account (missing: --subnet-id, --security-group-id, "
       "--instance-type)"},
      {{"--target-profile", ""}, "--target-profile: the profile name is empty"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {"-i", "i-1", "-r", "eu-west-1"};
    argv.insert(argv.end(), r.extra.begin(), r.extra.end());
    expect_usage_error(argv, r.named);
  }
  // Complete, or onto an instance there: accepted, and the copies' key kept.
  for (const std::vector<std::string>& extra :
       {launch, std::vector<std::string>{"--restore-to-instance-id", "i-2"}}) {
    // The same --kms-key-id that the table above refuses on its own is accepted here, because
    // --target-region stands beside it.
    std::vector<std::string> argv = {
        "-i", "i-1", "-r", "eu-west-1", "--target-region", "us-west-2", "--kms-key-id", "alias/dr"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    console_capture console;
    const auto parsed = parse(argv);
    EXPECT_FALSE(parsed.exit_status.has_value()) << testing::PrintToString(argv);
    EXPECT_EQ(parsed.args.target_region, "us-west-2");
    EXPECT_EQ(parsed.args.kms_key_id, "alias/dr");
  }
  // Into another account, with or without another region.
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"--target-profile", "dr"},
        std::vector<std::string>{"--target-profile", "dr", "--target-region", "us-west-2"}}) {
    // A target profile is enough for --kms-key-id to be accepted, even when no other region is
    // named.
    std::vector<std::string> argv = {"-i", "i-1", "-r", "eu-west-1", "--kms-key-id", "alias/dr"};
    argv.insert(argv.end(), where.begin(), where.end());
    argv.insert(argv.end(), launch.begin(), launch.end());
    console_capture console;
    const auto parsed = parse(argv);
    EXPECT_FALSE(parsed.exit_status.has_value()) << testing::PrintToString(argv);
    EXPECT_EQ(parsed.args.target_profile, "dr");
    // The size tells the two cases apart. Two words are the profile alone, so the copies stay in
    // the source's region, eu-west-1; four words also name --target-region, so us-west-2 is
    // expected.
    EXPECT_EQ(restore::copy_region(parsed.args), where.size() == 2 ? "eu-west-1" : "us-west-2");
  }
}

TEST(options, poll_waits_is_an_opt_in_switch) {
  for (const auto& [argv, expected] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"-i", "i-1", "-r", "eu-west-1"}, false},
           {{"-i", "i-1", "-r", "eu-west-1", "--poll-waits"}, true}}) {
    const auto parsed = parse(argv);
    // The number of arguments labels the case in a failure: 4 without the switch, 5 with it.
    ASSERT_FALSE(parsed.exit_status) << argv.size();
    EXPECT_EQ(parsed.args.poll_waits, expected) << argv.size();
  }
}

TEST(options, verify_waits_900_seconds_unless_told_a_positive_whole_number) {
  struct {
    std::vector<std::string> extra;
    // Giving a timeout does not turn verification on: the last row sets it to 1, the smallest
    // value allowed, and still expects false here.
    bool verify;
    int timeout;
  } accepted[] = {
      {{}, false, 900},
      {{"--verify"}, true, 900},
      {{"--verify", "--verify-timeout", "60"}, true, 60},
      {{"--verify-timeout=1"}, false, 1},
  };
  for (const auto& a : accepted) {
    std::vector<std::string> argv = {"-i", "i-1", "-r", "eu-west-1"};
    argv.insert(argv.end(), a.extra.begin(), a.extra.end());
    const auto parsed = parse(argv);
    const std::string where = testing::PrintToString(argv);
    ASSERT_FALSE(parsed.exit_status) << where;
    EXPECT_EQ(parsed.args.verify, a.verify) << where;
    EXPECT_EQ(parsed.args.verify_timeout_seconds, a.timeout) << where;
  }
  // Zero, a negative number, a fraction, an exponent, a word and an empty value are each refused,
  // not rounded or replaced by the default of 900. 99999999999 has only digits but is beyond
  // 2147483647, the top of a 32-bit int.
  for (const char* bad : {"0", "-5", "1.5", "1e3", "ten", "", "99999999999"})
    expect_usage_error({"-i", "i-1", "-r", "eu-west-1", "--verify", "--verify-timeout", bad},
                       "--verify-timeout");
}

// Both ends of the range belong to it: 100 and 300 are accepted, 99 and 301 refused. The form
// counts as well as the value: "0300" is refused although it would read as 300, and "1e2" although
// it would be 100.
TEST(options, initialization_rate_is_a_whole_number_of_mib_per_s_from_100_to_300) {
  for (const auto& [value, rate] :
       {std::pair{"100", 100}, std::pair{"300", 300}, std::pair{"250", 250}}) {
    const auto parsed = parse({"-i", "i-1", "-r", "eu-west-1", "--initialization-rate", value});
    ASSERT_FALSE(parsed.exit_status) << value;
    EXPECT_EQ(parsed.args.initialization_rate, rate) << value;
    // The rate and the wait are independent: a rate does not ask for the wait, and below
    // --wait-initialized alone leaves the rate unset.
    EXPECT_FALSE(parsed.args.wait_initialized);
  }
  const auto none = parse({"-i", "i-1", "-r", "eu-west-1", "--wait-initialized"});
  ASSERT_FALSE(none.exit_status);
  EXPECT_EQ(none.args.initialization_rate, std::nullopt);
  EXPECT_TRUE(none.args.wait_initialized);
  // EC2 would refuse these only after the target was launched or stopped.
  for (const char* bad : {"99", "301", "0", "-100", "150.5", "1e2", "ten", "", "0300", "1000"})
    expect_usage_error({"-i", "i-1", "-r", "eu-west-1", "--initialization-rate", bad},
                       "--initialization-rate");
}

TEST(options, help_lists_visible_options_with_their_texts_and_hides_the_rest) {
  console_capture console;
  testing::internal::CaptureStdout();
  const auto parsed = parse({"--help"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(parsed.exit_status, 0);
  // The answer asked for goes to standard output; the console has nothing.
  EXPECT_EQ(console.text(), "");
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with the version line.
  ASSERT_EQ(out.rfind("ostrel_ebs_restore_tool 2.0\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nExamples:\n"), std::string::npos) << out;
  const std::string last_line = "\nTarget modes and all options: man ostrel-ebs-restore-tool\n";
  // Guards the subtraction below. With a shorter output the unsigned difference would wrap round
  // to a huge position and substr would throw.
  ASSERT_GE(out.size(), last_line.size());
  EXPECT_EQ(out.substr(out.size() - last_line.size()), last_line) << out;
  for (const char* expected : {"Ostrel EBS Restore Tool",
                               "-i,--instance-id",
                               "AWS EC2 instance ID to restore",
                               "-r,--region",
                               "AWS region where the instance is located",
                               "-p,--aws-profile",
                               "AWS credentials profile (default: 'default')",
                               "-d,--delete-on-termination",
                               "Delete volumes when instance is terminated",
                               "--ssh-key-name",
                               "SSH key name for the restored instance",
                               "--iam-role-arn",
                               "IAM role ARN for the restored instance",
                               "--ami-id",
                               "Custom AMI ID for the restored instance",
                               "--instance-type",
                               "Instance type for the restored instance",
                               "--subnet-id",
                               "Subnet ID for the restored instance",
                               "--security-group-id",
                               "Security group ID for the restored instance",
                               "--debug",
                               "--poll-waits",
                               "Poll the instance and volume states every 2 seconds instead of "
                               "the fixed waits",
                               "--verify",
                               "Wait until the restored instance runs and passes its status "
                               "checks",
                               "--verify-timeout",
                               "How long --verify waits, in seconds (default: 900)",
                               "--version"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  // These options still parse, as other tests here show; they are only left out of the help. The
  // comma in "-o," matters: a bare "-o" would be found inside --delete-on-termination.
  for (const char* hidden : {"--restore-to-instance-id", "--override-instance", "-o,"})
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden << "\n" << out;
}

}  // namespace

namespace {

// A report that cannot be written would be found only after the swap; it is
// a usage error before anything is asked of EC2.
TEST(options, a_report_file_that_cannot_be_written_is_a_usage_error) {
  // mkdtemp writes the final name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder_template[] = "/tmp/ostrel-report-XXXXXX";
  const std::string folder = ::mkdtemp(folder_template);
  // Used twice: as the parent of a report it is refused, since it is not a folder, and as the
  // report file itself it is accepted, so an existing regular file is no obstacle.
  const std::string regular_file = folder + "/taken";
  std::FILE* f = std::fopen(regular_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const struct {
    std::string path;
    std::string named;
  } refused[] = {
      {folder, "--report-file: " + folder + " is a folder"},
      {folder + "/missing/report.json",
       "--report-file: the folder " + folder + "/missing does not exist"},
      {regular_file + "/report.json",
       "--report-file: the folder " + regular_file + " does not exist"},
  };
  for (const auto& r : refused)
    expect_usage_error({"-i", "i-1", "-r", "eu-west-1", "--report-file", r.path}, r.named);

  // /dev/null is written into: its folder need not be writable by the
  // operator.
  for (const std::string& fine :
       {std::string("-"), folder + "/report.json", regular_file, std::string("/dev/null")}) {
    console_capture console;
    const auto parsed = parse({"-i", "i-1", "-r", "eu-west-1", "--report-file", fine});
    EXPECT_FALSE(parsed.exit_status) << fine;
    EXPECT_EQ(parsed.args.report_file, fine);
  }
  // The file goes first because rmdir removes only an empty folder.
  std::remove(regular_file.c_str());
  ::rmdir(folder.c_str());
}

// A block device would be written over as a disk; it is refused before any
// call, as the report writer would refuse it after the changes.
TEST(options, a_block_device_as_report_file_is_a_usage_error) {
  char folder_template[] = "/tmp/ostrel-report-XXXXXX";
  const std::string folder = ::mkdtemp(folder_template);
  const std::string block_device = folder + "/block";
  // Making a device node needs a privilege that an ordinary user or a container often lacks. That
  // case skips the test; any other error fails it.
  if (::mknod(block_device.c_str(), S_IFBLK | 0600, ::makedev(7, 0)) != 0) {
    // Kept before rmdir, which may set errno itself and hide why mknod failed.
    const int error = errno;
    ::rmdir(folder.c_str());
    if (error == EPERM) GTEST_SKIP() << "mknod is not permitted here";
    FAIL() << "mknod: " << std::strerror(error);
  }
  expect_usage_error({"-i", "i-1", "-r", "eu-west-1", "--report-file", block_device},
                     "--report-file: " + block_device + ": it is a block device");
  // After the refusal the node must still be there and still be a block device: the check of the
  // path may neither remove it nor put a regular file in its place.
  struct stat st {};
  EXPECT_EQ(::stat(block_device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  std::remove(block_device.c_str());
  ::rmdir(folder.c_str());
}

// What the operator typed reaches standard error escaped, in CLI11's own
// messages and in this program's, so that a pasted escape sequence or a
// bidirectional override cannot redraw the terminal or reorder the line.
TEST(options, usage_errors_escape_what_the_operator_typed) {
  const struct {
    std::vector<std::string> argv;
    std::string named;  // escaped
    std::string raw;    // must not appear
  } cases[] = {
      {{"-i", "i-1", "-r", "eu-west-1", "--colour\x1b]0;owned\x07"},
       "--colour\\x1b]0;owned\\x07",
       "\x1b"},
      {{"-i", "i-1", "-r", "eu-west-1", "-o",
        "maybe\xe2\x80\xae"
        "sey"},
       "--override-instance: 'maybe\\u202esey' is not one of",
       "\xe2\x80\xae"},
      {{"-i", "i-1", "-r", "eu-west-1", "stray\x1b[2J\nINFO forged"},
       "stray\\x1b[2J\\x0aINFO forged",
       "\nINFO"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    console_capture console;
    const auto parsed = parse(c.argv);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed.exit_status, 2) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_EQ(err.find(c.raw), std::string::npos) << err;
    EXPECT_NE(err.find("\nRun with --help for more information.\n"), std::string::npos) << err;
  }
}

// Whether the short or the long flag was typed, the message names the long one.
TEST(options, an_empty_profile_name_is_a_usage_error) {
  for (const char* flag : {"-p", "--aws-profile"})
    expect_usage_error({"-i", "i-1", "-r", "eu-west-1", flag, ""},
                       "--aws-profile: the profile name is empty");
}

}  // namespace

namespace {

// Naming the source as its own target is a restore in place, with the
// safeguards that has.
TEST(options, the_source_as_its_own_target_is_in_place) {
  console_capture console;
  const auto onto_itself =
      parse({"-i", "i-1", "-r", "eu-west-1", "--restore-to-instance-id", "i-1"});
  ASSERT_FALSE(onto_itself.exit_status);
  EXPECT_EQ(onto_itself.args.mode, restore::restore_mode::in_place);
  const auto another = parse({"-i", "i-1", "-r", "eu-west-1", "--restore-to-instance-id", "i-2"});
  ASSERT_FALSE(another.exit_status);
  EXPECT_EQ(another.args.mode, restore::restore_mode::existing_target);
}

}  // namespace

namespace {

// Sets the AWS variables a case names and unsets the others; puts them all
// back as they were when it ends.
class aws_variables {
 public:
  // All the names are saved and cleared before the first is set, so a case starts from a known
  // state whatever the shell had exported. A case may set only variables listed in names; another
  // one would stay set after the object is gone.
  explicit aws_variables(const std::vector<std::pair<const char*, std::string>>& set) {
    for (const char* name : names) {
      const char* value = ::getenv(name);
      // The value is copied at once, since the pointer from getenv may not outlast the unsetenv
      // that follows. An unset variable is kept as nullopt and so is unset again later, while one
      // set to "" gets its empty value back.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name, value.c_str(), 1);
  }
  ~aws_variables() {
    for (const auto& [name, value] : saved_)
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
  }

 private:
  static constexpr const char* names[] = {"AWS_REGION",      "AWS_DEFAULT_REGION",
                                          "AWS_PROFILE",     "AWS_DEFAULT_PROFILE",
                                          "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Without -r the region is found as the AWS CLI finds it, and the record
// says where from: AWS_REGION, then AWS_DEFAULT_REGION, then the region of
// the profile (-p, else AWS_PROFILE, else AWS_DEFAULT_PROFILE, else
// default) in the shared files. -r still wins.
TEST(options, without_r_the_region_comes_from_the_environment_or_the_profile) {
  char folder_template[] = "/tmp/ostrel-region-XXXXXX";
  const std::string folder = ::mkdtemp(folder_template);
  const std::string config = folder + "/config";
  const std::string credentials = folder + "/credentials";
  {
    // The two files name their sections differently: the config file writes "profile ops", the
    // credentials file just "keyed", and default has no prefix. The profile bare exists but has no
    // region, which the error case further down relies on.
    std::FILE* f = std::fopen(config.c_str(), "w");
    std::fputs(
        "[default]\nregion = eu-north-1\n[profile ops]\nregion = ap-south-1\n"
        "[profile bare]\noutput = json\n",
        f);
    std::fclose(f);
    f = std::fopen(credentials.c_str(), "w");
    std::fputs("[keyed]\nregion = sa-east-1\n", f);
    std::fclose(f);
  }
  using env = std::vector<std::pair<const char*, std::string>>;
  const env files = {{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", credentials}};
  // Adds the two file variables to a case's own. Without them aws_variables would leave both
  // unset, and the lookup would not be pointed at the files written above.
  const auto with = [&](env more) {
    more.insert(more.end(), files.begin(), files.end());
    return more;
  };
  const struct {
    const char* name;
    std::vector<std::string> argv;
    env variables;
    std::string region;
    // The text kept with the region: "-r", the name of the variable, or the profile with the path
    // of the file it was found in.
    std::string origin;
  } cases[] = {
      {"r_wins", {"-r", "us-west-2"}, with({{"AWS_REGION", "eu-west-1"}}), "us-west-2", "-r"},
      {"aws_region",
       {},
       with({{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}}),
       "eu-west-1",
       "AWS_REGION"},
      {"aws_default_region",
       {},
       with({{"AWS_DEFAULT_REGION", "eu-west-2"}}),
       "eu-west-2",
       "AWS_DEFAULT_REGION"},
      {"default_profile", {}, files, "eu-north-1", "profile default in " + config},
      {"p_profile", {"-p", "ops"}, files, "ap-south-1", "profile ops in " + config},
      {"aws_profile", {}, with({{"AWS_PROFILE", "ops"}}), "ap-south-1", "profile ops in " + config},
      {"aws_default_profile",
       {},
       with({{"AWS_DEFAULT_PROFILE", "ops"}}),
       "ap-south-1",
       "profile ops in " + config},
      {"credentials_file", {"-p", "keyed"}, files, "sa-east-1", "profile keyed in " + credentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stand before parse, which reads the environment. It is destroyed at the end of the
    // round, so no case sees the variables of the one before.
    aws_variables set(c.variables);
    std::vector<std::string> argv = {"-i", "i-1"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    console_capture console;
    const auto parsed = parse(argv);
    ASSERT_FALSE(parsed.exit_status) << console.text();
    EXPECT_EQ(parsed.args.region, c.region);
    EXPECT_EQ(parsed.args.region_origin, c.origin);
  }

  // No region anywhere: a usage error that names the three places.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"-i", "i-1", "-p", "bare"},
                                               std::vector<std::string>{"-i", "i-1"}}) {
    // The longer command line names the profile bare, which is in the config file but has no
    // region. The shorter one falls to the profile default, and its config path points at a file
    // that was never made. The expected profile and path below are chosen by the same test of the
    // size.
    aws_variables set(env{{"AWS_CONFIG_FILE", argv.size() > 2 ? config : folder + "/none"}});
    const std::string profile = argv.size() > 2 ? "bare" : "default";
    const std::string file = argv.size() > 2 ? config : folder + "/none";
    expect_usage_error(argv,
                       "No AWS region: give -r REGION, or set AWS_REGION or "
                       "AWS_DEFAULT_REGION, or set region in profile " +
                           profile + " of " + file);
  }
  // AWS_REGION is set here so that a region could be found. The empty -r must still be refused,
  // which shows that it is not treated as if -r had been left out.
  aws_variables set(std::vector<std::pair<const char*, std::string>>{{"AWS_REGION", "eu-west-1"}});
  expect_usage_error({"-i", "i-1", "-r", ""}, "--region: the region name is empty");
  // The folder still holds config and credentials, so it is removed with its contents.
  std::filesystem::remove_all(folder);
}

}  // namespace
