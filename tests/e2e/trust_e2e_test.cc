// What an operator can trust: the plan before the first change, the change
// report at every end (and that its commands really go back), the dry run,
// and runbook mode with no terminal at all. The real tool against the local
// EC2 sandbox; every case checks what the sandbox holds, not only the text.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "tool_session.h"

namespace {

using namespace e2e;
using testing::HasSubstr;
using testing::Not;

// Bounds the wait_for calls in the Ctrl-C cases. Those cases arm delays of 20000 ms, so a wait of
// 60000 ms still outlasts a delayed call three times over.
constexpr milliseconds long_wait{60000};
// An absolute path, because run_undo_commands puts it in place of the word "aws", and the in-place
// case asks access() about this same path before it relies on it.
constexpr const char* aws_cli = "/usr/bin/aws";
// Two uses depend on this list. mutating_calls drops an action that is not in it, so a new kind of
// change must be added here to be seen. The dry_run cases also expect a check line in the output
// for each name, RunInstances excepted when nothing is launched.
const std::vector<std::string> mutating = {
    "RunInstances", "CreateVolume", "StopInstances",          "StartInstances",
    "DetachVolume", "AttachVolume", "ModifyInstanceAttribute"};

// The same, with a third volume attached after the restore points were
// taken: no snapshot of it exists.
json world_with_late_volume() {
  json w = two_instance_world();
  // The volume goes in twice, as a mapping of the first instance and as a record of its own below,
  // so that the two lists of the world agree. No snapshot is added, and that is what makes the
  // tool warn about it.
  w["instances"][0]["block_device_mappings"].push_back({{"device_name", "/dev/sdg"},
                                                        {"volume_id", "vol-e0000004"},
                                                        {"delete_on_termination", false}});
  w["volumes"].push_back({{"id", "vol-e0000004"}, {"zone", "us-east-1a"}, {"size", 50}});
  return w;
}

// Maps device name to volume ID for one instance, which lets two states be compared with a plain
// ==. The instance must be in the state, since the result of find_by_id is dereferenced unchecked.
// If a device were listed twice, the later entry would win.
std::map<std::string, std::string> devices_of(const json& state, const std::string& instance) {
  std::map<std::string, std::string> out;
  for (const auto& m : find_by_id(state.at("instances"), instance)->at("block_device_mappings"))
    out[m.at("device_name")] = m.at("volume_id");
  return out;
}

// Gives the IDs found in `after` but not in `before`, in the order of `after`. An item that
// disappeared is not reported. The restart case reads launched[0] as the first attempt's clone, so
// it counts on the sandbox listing instances in launch order.
std::vector<std::string> new_ids(const json& before, const json& after, const char* kind) {
  std::vector<std::string> out;
  for (const auto& item : after.at(kind))
    if (!find_by_id(before.at(kind), item.at("id"))) out.push_back(item.at("id"));
  return out;
}

// The mutating calls the sandbox answered, in order, with their outcome.
std::vector<std::string> mutating_calls(const json& state) {
  std::vector<std::string> out;
  for (const auto& c : state.at("calls")) {
    const std::string action = c.value("action", "");
    if (std::find(mutating.begin(), mutating.end(), action) == mutating.end()) continue;
    // The outcome is joined to the name, so one string checks both: a refused launch reads
    // "RunInstances:InsufficientCapacity", and an entry without a code reads "RunInstances:" with
    // nothing after the colon.
    out.push_back(action + ":" + c.value("code", std::string()));
  }
  return out;
}

// Everything but the request log.
json resources(json state) {
  // The parameter is a copy, so the caller's state keeps its log. Even a run that only reads adds
  // to "calls", and two states could not compare equal with it left in.
  state.erase("calls");
  state.erase("faults");
  return state;
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa". The callers pass whole phrases, for which this makes no difference.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A directory that lives as long as the object and goes with all it contains. A report file in it
// must therefore be read before the object leaves its scope. Do not copy one: both copies would
// remove the same path.
struct temp_dir {
  temp_dir() {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable array here and not a
    // pointer to a literal.
    char name[] = "/tmp/ostrel-trust-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// What both runners return. The two sandbox states are taken just before the start and just after
// the end of the tool, so a case can compare them without asking the sandbox again. A status of -1
// means that no exit status was obtained.
struct run_result {
  int status = -1;
  std::string text;  // pty: the screen's text; child: standard error
  std::string out;   // child only: standard output
  json before;
  json after;
};

// The fast-clock tool in a pseudo-terminal; `operate` types at it.
run_result run_in_pty(sandbox_process& sandbox, const std::vector<std::string>& args,
                      const std::function<void(pty_session&)>& operate = {}) {
  run_result r;
  // Read before the pty_session below starts the tool; any later and the state could already hold
  // changes of the run, which new_ids would then miss.
  r.before = sandbox.state();
  const std::vector<std::string> argv = tool_argv(OSTREL_TOOL_FASTCLOCK, args);
  pty_session tool(argv, sandbox.tool_environment());
  // An empty function means that nobody types. An ASSERT that fails inside `operate` leaves only
  // that function: the wait below still takes place, and the run is still collected and returned.
  if (operate) operate(tool);
  // Twice the limit of a single screen wait, because it has to cover the rest of the run after the
  // last key, including a second attempt after a restart.
  const auto status = tool.wait_exit(milliseconds(120000));
  r.text = tool.text();
  EXPECT_TRUE(status.has_value()) << "the tool did not end:\n" << r.text;
  // A run that timed out has no status to unwrap. With -1 the caller's own status check fails as
  // well, and the text gathered so far is printed with it.
  r.status = status.value_or(-1);
  // Checked for every run in a pseudo-terminal, whatever its exit status, so the refused,
  // interrupted and restarted runs must all leave the terminal's modes sane too.
  EXPECT_TRUE(tool.modes_sane()) << r.text;
  r.after = sandbox.state();
  return r;
}

// The fast-clock tool with no terminal at all, as a job runner starts it.
run_result run_without_terminal(sandbox_process& sandbox, const std::vector<std::string>& args) {
  run_result r;
  r.before = sandbox.state();
  const std::vector<std::string> argv = tool_argv(OSTREL_TOOL_FASTCLOCK, args);
  auto env = sandbox.tool_environment();
  // Names a colour terminal although there is none. The runbook case that finds no escape
  // character in the output therefore cannot pass merely because TERM was missing.
  env.push_back("TERM=xterm-256color");
  const auto child = test_support::run_child(argv, env);
  r.status = child.status;
  // Standard error goes into `text`, the field that holds the screen for run_in_pty, so the cases
  // search the tool's messages in the same way for both runners. Standard output stays apart in
  // `out`, where several cases require it to be empty.
  r.text = child.err;
  r.out = child.out;
  r.after = sandbox.state();
  return r;
}

// The report's commands, run one by one with the AWS CLI against the
// sandbox; each must succeed.
void run_undo_commands(const sandbox_process& sandbox, const std::vector<std::string>& commands) {
  // An empty HOME keeps the CLI from reading a configuration of the user who runs the tests. The
  // empty AWS_PAGER turns paging off, and a single attempt makes a refused command fail at once
  // where the CLI would otherwise retry.
  temp_dir home;
  std::vector<std::string> env = {"HOME=" + home.path, "PATH=/usr/bin:/bin",
                                  "AWS_PAGER=", "AWS_MAX_ATTEMPTS=1"};
  for (const auto& e : sandbox.tool_environment()) env.push_back(e);
  for (const auto& command : commands) {
    // Splits at white space and knows no quotes, so a command with a quoted argument, or with a
    // trailing "#" remark as in the delete-volume lines of the printed report, would be passed on
    // wrongly. The commands given here must be plain words.
    std::istringstream words(command);
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    ASSERT_FALSE(argv.empty());
    ASSERT_EQ(argv[0], "aws") << command;
    argv[0] = aws_cli;
    // The endpoint is a global option and goes in right after the program: "aws ec2 stop-instances
    // ..." runs as "/usr/bin/aws --endpoint-url <endpoint> ec2 stop-instances ...". Without it the
    // CLI would look for the real service of the region.
    argv.insert(argv.begin() + 1, {"--endpoint-url", sandbox.endpoint()});
    const auto r = test_support::run_child(argv, env, milliseconds(300000));
    // Stops at the first failure, because later commands build on earlier ones: a volume can only
    // go back to a device that has been freed. An ASSERT here ends this function, not the calling
    // test, which goes on to compare the states.
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
  }
}

json read_json_file(const std::string& path) {
  std::ifstream in(path);
  // A missing file is first reported with its path. The parse below then throws, which GoogleTest
  // counts as a failure of the test, so no case goes on with an empty report.
  EXPECT_TRUE(in.good()) << path;
  return json::parse(in);
}

// ---- the plan before the first change --------------------------------------

struct plan_case {
  // Also becomes the last part of the test's name through the lambda of the suite, so it must be
  // unique in its table and made of letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  const char* refused_call;  // the first mutating call, refused by the sandbox
  const char* target_line;
};

class plan_before_change : public testing::TestWithParam<plan_case> {};

// The first mutating call fails and ends the attempt, so a plan shown at
// all was shown before it; the sandbox confirms no other change was asked.
TEST_P(plan_before_change, the_plan_block_precedes_the_first_mutating_call) {
  const plan_case& c = GetParam();
  sandbox_process sandbox(OSTREL_SANDBOX, two_instance_world());
  // The fault is aimed at the operation that the mode is expected to call first. If the tool began
  // with another change, that call would go through and appear in mutating_calls, and the exact
  // match at the end would fail.
  sandbox.add_faults({{{"operation", c.refused_call},
                       {"kind", "error"},
                       {"first", 1},
                       {"code", "InsufficientCapacity"},
                       {"message", "try later"},
                       {"status", 400}}});
  // The restore point is given on the command line, so no menu comes up and run_in_pty needs no
  // `operate`. The mode's own options follow.
  std::vector<std::string> args = {"-i", "i-5ca00001", "--restore-point", "2026-12-16 03:00"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto r = run_in_pty(sandbox, args);
  EXPECT_EQ(r.status, 1) << r.text;
  const auto plan = r.text.find("Restore plan:");
  const auto error = r.text.find("An error occurred (InsufficientCapacity)");
  // Both positions are checked before they are compared. npos is the largest value of its type, so
  // a missing error line would otherwise count as coming after the plan.
  ASSERT_NE(plan, std::string::npos) << r.text;
  ASSERT_NE(error, std::string::npos) << r.text;
  EXPECT_LT(plan, error) << r.text;
  EXPECT_EQ(count_of(r.text, "Restore plan:"), 1u) << r.text;
  EXPECT_THAT(r.text, HasSubstr(c.target_line));
  EXPECT_THAT(r.text, HasSubstr("from snap-a0000016: gp3, 8 GiB, IOPS 3000, throughput 125 MiB/s"));
  // The block is the program's own text: its line breaks are not escaped.
  EXPECT_THAT(r.text, Not(HasSubstr("\\x0a"))) << r.text;
  EXPECT_THAT(r.text, HasSubstr("\n    - from snap-a0000016")) << r.text;
  // ElementsAre allows exactly one entry. For the clone it is "RunInstances:InsufficientCapacity";
  // for the other two modes it is the refused CreateVolume, which also shows that the target had
  // not been asked to stop.
  EXPECT_THAT(mutating_calls(r.after),
              testing::ElementsAre(std::string(c.refused_call) + ":InsufficientCapacity"));
  // The one change that was asked for was refused, so there is nothing to report and the heading
  // itself must be absent.
  EXPECT_THAT(r.text, Not(HasSubstr("Changes made by this run")));
}

// The modes differ in what they change first. A clone starts with the launch, while a restore into
// an existing instance or in place creates the volumes before it stops anything. The latter two
// carry --yes, the consent to stop an instance.
INSTANTIATE_TEST_SUITE_P(
    modes, plan_before_change,
    testing::Values(
        plan_case{"clone",
                  {},
                  "RunInstances",
                  "Target: a new instance, launched with ImageId ami-0000ba5e, InstanceType "
                  "t3.small, KeyName ops-key, SubnetId subnet-0000000a, SecurityGroupIds "
                  "sg-0000000e"},
        plan_case{"existing",
                  {"--restore-to-instance-id", "i-7a000002", "--yes"},
                  "CreateVolume",
                  "Target: the existing instance i-7a000002, which will be stopped"},
        plan_case{"in_place",
                  {"-o", "yes", "--yes"},
                  "CreateVolume",
                  "IN PLACE: the source instance i-5ca00001 will be stopped"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the change report --------------------------------------------------------

// In place, with a volume the restore point has no snapshot of: warned
// about before any change, listed in the plan and the report; the report's
// commands, run with the AWS CLI, give the instance its old volumes back.
TEST(change_report, after_an_in_place_success_its_commands_put_the_old_volumes_back) {
  temp_dir dir;
  const std::string report = dir.path + "/report.json";
  sandbox_process sandbox(OSTREL_SANDBOX, world_with_late_volume());
  const auto r = run_in_pty(sandbox, {"-i", "i-5ca00001", "-o", "yes", "--yes", "--restore-point",
                                      "2026-12-16 03:00:00", "--report-file", report});
  ASSERT_EQ(r.status, 0) << r.text;

  const std::string warning =
      "Volume vol-e0000004 (/dev/sdg) has no snapshot in this restore point: it will be detached "
      "and left unattached";
  ASSERT_THAT(r.text, HasSubstr(warning));
  // The warning has to be on the screen before the plan, so the operator reads about the volume
  // that will be left out before the first change is made.
  EXPECT_LT(r.text.find(warning), r.text.find("Restore plan:"));
  EXPECT_THAT(r.text, HasSubstr("vol-e0000004 (/dev/sdg) from i-5ca00001: no snapshot in this "
                                "restore point, it will be left unattached"));

  // Two and not three: the restore point has snapshots for /dev/xvda and /dev/sdf, while the late
  // volume on /dev/sdg has none and gets no replacement.
  const auto created = new_ids(r.before, r.after, "volumes");
  ASSERT_EQ(created.size(), 2u);
  // The new volume IDs are taken from the sandbox and put into the expected lines below, so the
  // report is held against what really is attached and not against the tool's own earlier output.
  const auto now = devices_of(r.after, "i-5ca00001");
  const auto report_at = r.text.find("Changes made by this run:");
  ASSERT_NE(report_at, std::string::npos) << r.text;
  EXPECT_LT(r.text.find("completed successfully"), report_at);
  // Cut at the heading, so that a progress line printed during the run cannot satisfy a check
  // meant for the report.
  const std::string block = r.text.substr(report_at);
  // Plain literals are wrapped in std::string because some of the entries are built by
  // concatenation, and a braced list in a range-for needs one type for all its elements.
  for (const std::string& line :
       {std::string("Instance i-5ca00001:"), std::string("- stopped"),
        std::string("- volume vol-a0000001 detached from /dev/xvda"),
        std::string("- volume vol-e0000004 detached from /dev/sdg"),
        "- volume " + now.at("/dev/xvda") + " attached as /dev/xvda", std::string("- started"),
        "- volume " + now.at("/dev/sdf") +
            " created from snap-d0000016 in us-east-1a (gp3, 20 GiB)",
        std::string("detached, left unattached: vol-a0000001 (was /dev/xvda), vol-d0000002 (was "
                    "/dev/sdf), vol-e0000004 (was /dev/sdg)"),
        std::string("aws ec2 stop-instances --instance-ids i-5ca00001 --region us-east-1"),
        std::string("aws ec2 attach-volume --volume-id vol-e0000004 --instance-id i-5ca00001 "
                    "--device /dev/sdg --region us-east-1")})
    EXPECT_THAT(block, HasSubstr(line));
  // The run launched no instance. A terminate command here could only name the source, which the
  // operator wants to keep.
  EXPECT_THAT(block, Not(HasSubstr("terminate-instances")));
  EXPECT_THAT(block, Not(HasSubstr("--profile")));  // none was given

  const json j = read_json_file(report);
  for (const char* field :
       {"schema_version", "source_instance_id", "region", "profile", "mode", "exit_status",
        "attempts", "changes", "instances", "unattached_new_volumes", "undo_commands"})
    EXPECT_TRUE(j.contains(field)) << field;
  EXPECT_EQ(j.at("mode"), "in-place");
  EXPECT_EQ(j.at("exit_status"), 0);
  // Two creations, a stop, three detaches, two attaches, a start.
  EXPECT_EQ(j.at("changes").size(), 9u) << j.dump(2);
  // With no restart, each change belongs to attempt 1, and none may be left with an outcome other
  // than confirmed after a run that succeeded.
  for (const auto& c : j.at("changes")) {
    EXPECT_EQ(c.at("outcome"), "confirmed");
    EXPECT_EQ(c.at("attempt"), 1);
  }
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path)->path(), report)
      << "a temporary file was left behind";
  EXPECT_EQ(j.at("tool_version"), "ostrel_ebs_restore_tool 2.0");
  EXPECT_EQ(j.at("restore_point"), "2026-12-16 03:00:00");
  for (const char* field : {"started_at", "ended_at"})
    EXPECT_TRUE(j.at(field).is_string() && j.at(field).get<std::string>().ends_with("Z")) << field;
  // Times are compared as text, which orders them rightly as long as they share one fixed-width
  // form in UTC. Equal values pass, since a change may fall within the same tick as the start or
  // the end.
  EXPECT_LE(j.at("started_at").get<std::string>(),
            j.at("changes")[0].at("time").get<std::string>());
  EXPECT_LE(j.at("changes").back().at("time").get<std::string>(),
            j.at("ended_at").get<std::string>());
  // The key is present but null after a real run. A dry run puts an object there, which a later
  // case reads.
  EXPECT_TRUE(j.at("dry_run").is_null());
  // The new volumes, once the way back has detached them, are for the
  // operator to delete after checking them.
  std::vector<std::string> removed;
  for (const auto& step : j.at("after_checking_commands"))
    removed.push_back(step.at("command").get<std::string>());
  // The expected commands are rebuilt from the report's own list of changes, one for each
  // volume_created entry. Comparing whole vectors fixes the number and the order too: two
  // creations must give two delete-volume commands in the same sequence.
  std::vector<std::string> expected;
  for (const auto& c : j.at("changes"))
    if (c.at("change") == "volume_created")
      expected.push_back("aws ec2 delete-volume --volume-id " +
                         c.at("volume_id").get<std::string>() + " --region us-east-1");
  EXPECT_EQ(removed, expected);

  // The checks above have already run when this is reached, so a machine without the CLI loses
  // only the round trip through the undo commands.
  if (::access(aws_cli, X_OK) != 0) GTEST_SKIP() << aws_cli << " is not installed";
  run_undo_commands(sandbox, j.at("undo_commands").get<std::vector<std::string>>());
  const json undone = sandbox.state();
  // The decisive check: after the commands, the three devices /dev/xvda, /dev/sdf and /dev/sdg
  // must hold the volumes they held before the run.
  EXPECT_EQ(devices_of(undone, "i-5ca00001"), devices_of(r.before, "i-5ca00001"));
  // Starting an instance is asynchronous in EC2: the command returns while the instance may still
  // be pending, so both states are accepted.
  EXPECT_THAT(find_by_id(undone.at("instances"), "i-5ca00001")->at("state").get<std::string>(),
              testing::AnyOf("pending", "running"));
  // The way back detaches the new volumes but must not delete them. Deletion belongs to the
  // separate after_checking_commands, which were not run here.
  for (const auto& id : created) EXPECT_NE(find_by_id(undone.at("volumes"), id), nullptr) << id;
}

// An instance ID that is not UTF-8 ends the run at discovery, and the
// report is still written, with U+FFFD where the byte was.
TEST(change_report, a_command_line_that_is_not_utf8_still_gets_its_report_file) {
  temp_dir dir;
  const std::string report = dir.path + "/report.json";
  sandbox_process sandbox(OSTREL_SANDBOX, two_instance_world());
  // The byte 0xFF cannot occur in UTF-8. It stands last in the literal because a hex escape takes
  // in all the hex digits that follow it.
  const auto r = run_without_terminal(
      sandbox, {"-i", "i-5ca\xff", "--restore-point", "latest", "--report-file", report});
  EXPECT_EQ(r.status, 1) << r.text;
  // These words are part of the message of the exception that nlohmann::json throws when it
  // serialises such a string, so finding them would mean that the exception had reached the
  // output.
  EXPECT_THAT(r.text, Not(HasSubstr("invalid UTF-8"))) << r.text;
  const json j = read_json_file(report);
  // The three bytes EF BF BD are U+FFFD in UTF-8. The rest of the ID is kept, so the report still
  // shows what was asked for.
  EXPECT_EQ(j.at("source_instance_id"), "i-5ca\xef\xbf\xbd");
  EXPECT_EQ(j.at("exit_status"), 1);
  EXPECT_EQ(j.at("changes").size(), 0u);
}

TEST(change_report, after_a_refused_attach_it_follows_the_error_line) {
  sandbox_process sandbox(OSTREL_SANDBOX, two_instance_world());
  // The second attach is the one refused: the root volume is already in place on /dev/xvda, and
  // the volume for /dev/sdf is left over. This gives the report something of both kinds to list.
  sandbox.add_faults({{{"operation", "AttachVolume"},
                       {"kind", "error"},
                       {"nth", 2},
                       {"code", "VolumeInUse"},
                       {"message", "busy"},
                       {"status", 400}}});
  const auto r = run_in_pty(sandbox, {"-i", "i-5ca00001", "--restore-point", "latest"});
  EXPECT_EQ(r.status, 1) << r.text;
  const auto launched = new_ids(r.before, r.after, "instances");
  ASSERT_EQ(launched.size(), 1u);
  const std::string clone = launched[0];
  const auto error = r.text.find("An error occurred (VolumeInUse)");
  const auto report = r.text.find("Changes made by this run:");
  ASSERT_NE(error, std::string::npos) << r.text;
  ASSERT_NE(report, std::string::npos) << r.text;
  EXPECT_LT(error, report);
  const std::string block = r.text.substr(report);
  const auto attached = devices_of(r.after, clone);
  std::string left;  // the new volume that never got attached
  // Volumes created by the launch may count as new as well, so more than one ID can differ from
  // the one on /dev/xvda. The last one in the sandbox's order is kept, and the expected line below
  // requires it to come from snap-d0000016.
  for (const auto& id : new_ids(r.before, r.after, "volumes"))
    if (attached.at("/dev/xvda") != id) left = id;
  ASSERT_FALSE(left.empty());
  for (const std::string& line :
       {"Instance " + clone + ":", std::string("- launched in us-east-1a"),
        "- volume " + attached.at("/dev/xvda") + " attached as /dev/xvda",
        "Instance " + clone + " (launched by this run): stopped by this run",
        "New volumes not attached: " + left + " (from snap-d0000016)",
        "aws ec2 terminate-instances --instance-ids " + clone + " --region us-east-1"})
    EXPECT_THAT(block, HasSubstr(line));
  EXPECT_THAT(block, Not(HasSubstr("attached as /dev/sdf")));
  EXPECT_THAT(block, Not(HasSubstr("i-5ca00001")));  // the source was not touched
  // After the termination, every volume that outlives the clone (the new
  // ones and the launch volumes it detached) is deleted only after checking.
  EXPECT_THAT(block, HasSubstr("aws ec2 wait instance-terminated --instance-ids " + clone));
  for (const auto& id : new_ids(r.before, r.after, "volumes"))
    EXPECT_THAT(block, HasSubstr("aws ec2 delete-volume --volume-id " + id +
                                 " --region us-east-1  # after you have checked them: " + id))
        << id;
}

// Ctrl-C while a volume is being attached, then "yes": the run ends with 0
// and the report says what the swap had done so far.
TEST(change_report, after_ctrl_c_and_yes_in_the_swap) {
  sandbox_process sandbox(OSTREL_SANDBOX, two_instance_world());
  // The delay holds the first attach open for 20 seconds, which gives the typed keys time to
  // arrive while the call is still under way.
  sandbox.add_faults(
      {{{"operation", "AttachVolume"}, {"kind", "delay"}, {"first", 1}, {"delay_ms", 20000}}});
  const auto r = run_in_pty(
      sandbox, {"-i", "i-5ca00001", "-o", "yes", "--yes", "--restore-point", "latest"},
      [](pty_session& tool) {
        // Ctrl-C is sent only after the status line is on the screen. Sent earlier, it could
        // interrupt another step, and the detaches expected below might not have happened yet.
        ASSERT_TRUE(tool.wait_for("Attaching volume", long_wait)) << tool.text();
        tool.write(keys::ctrl_c);
        ASSERT_TRUE(tool.wait_for("Are you sure you want to exit?", long_wait)) << tool.text();
        tool.write("y\r");
      });
  EXPECT_EQ(r.status, 0) << r.text;
  const auto report = r.text.find("Changes made by this run:");
  ASSERT_NE(report, std::string::npos) << r.text;
  const std::string block = r.text.substr(report);
  for (const std::string& line :
       {std::string("Instance i-5ca00001:"), std::string("- stopped"),
        std::string("- volume vol-a0000001 detached from /dev/xvda"),
        std::string("- volume vol-d0000002 detached from /dev/sdf"),
        std::string("Instance i-5ca00001: stopped by this run"),
        std::string("aws ec2 attach-volume --volume-id vol-a0000001 --instance-id i-5ca00001 "
                    "--device /dev/xvda --region us-east-1"),
        std::string("aws ec2 start-instances --instance-ids i-5ca00001 --region us-east-1")})
    EXPECT_THAT(block, HasSubstr(line));
  // The source was stopped and never started again, which is why the undo commands above must end
  // in a start-instances for it.
  EXPECT_THAT(block, Not(HasSubstr("- started")));
}

// Ctrl-C while the first attempt creates a volume, then "no": the second
// attempt launches its own clone, and the report lists both attempts.
TEST(change_report, after_a_restart_it_lists_the_first_attempts_clone) {
  sandbox_process sandbox(OSTREL_SANDBOX, two_instance_world());
  // Only the first CreateVolume is delayed, so the second attempt meets no fault and can run to
  // the end without more keys.
  sandbox.add_faults(
      {{{"operation", "CreateVolume"}, {"kind", "delay"}, {"nth", 1}, {"delay_ms", 20000}}});
  const auto r =
      run_in_pty(sandbox, {"-i", "i-5ca00001", "--restore-point", "latest"}, [](pty_session& tool) {
        ASSERT_TRUE(tool.wait_for("Creating volume from snapshot", long_wait)) << tool.text();
        tool.write(keys::ctrl_c);
        ASSERT_TRUE(tool.wait_for("Are you sure you want to exit?", long_wait)) << tool.text();
        // Answering "n" does not resume the interrupted attempt: the tool starts over, which is
        // why two launched instances are expected below although the run ends with 0.
        tool.write("n\r");
      });
  ASSERT_EQ(r.status, 0) << r.text;
  const auto launched = new_ids(r.before, r.after, "instances");
  ASSERT_EQ(launched.size(), 2u) << r.text;
  const auto report = r.text.find("Changes made by this run:");
  ASSERT_NE(report, std::string::npos) << r.text;
  const std::string block = r.text.substr(report);
  // The line break in the expected text ties the launch line to the heading just above it, so the
  // attempt number is checked for this very instance. Searching for the two parts separately would
  // let them belong to different clones.
  EXPECT_THAT(block,
              HasSubstr("Instance " + launched[0] + ":\n    - launched in us-east-1a (attempt 1)"));
  EXPECT_THAT(block,
              HasSubstr("Instance " + launched[1] + ":\n    - launched in us-east-1a (attempt 2)"));
  EXPECT_THAT(block, HasSubstr("- started (attempt 2)"));
  // The abandoned clone still exists in the sandbox, so it needs its own terminate command next to
  // the one of the clone that was completed.
  for (const auto& id : launched)
    EXPECT_THAT(block, HasSubstr("aws ec2 terminate-instances --instance-ids " + id));
}

// ---- the dry run ------------------------------------------------------------------

struct dry_run_case {
  const char* name;
  // Left empty for a clone. The test body takes this emptiness as the sign that RunInstances must
  // be among the checks.
  std::vector<std::string> mode_args;
  std::vector<std::string> denied;
  int status;
  std::vector<std::string> lines;
  json faults = json::array();  // what EC2 answers instead, for some calls
};

class dry_run : public testing::TestWithParam<dry_run_case> {};

TEST_P(dry_run, checks_every_change_and_changes_nothing) {
  const dry_run_case& c = GetParam();
  json w = two_instance_world();
  // The denied actions and faults are part of the world the sandbox starts with, so they hold from
  // the first call on. Empty lists are not written at all.
  if (!c.denied.empty()) w["denied_actions"] = c.denied;
  if (!c.faults.empty()) w["faults"] = c.faults;
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  std::vector<std::string> args = {"-i",        "i-5ca00001",      "-d",
                                   "--dry-run", "--restore-point", "2026-12-15 03:00"};
  args.insert(args.end(), c.mode_args.begin(), c.mode_args.end());
  const auto r = run_without_terminal(sandbox, args);
  EXPECT_EQ(r.status, c.status) << r.text;
  // Compares all that the sandbox holds apart from its log and faults, so a change would be
  // noticed even if it came from an action missing from the `mutating` list.
  EXPECT_EQ(resources(r.after), resources(r.before));
  EXPECT_THAT(r.text, HasSubstr("from snap-d0000015: gp3, 20 GiB"));
  const bool clone = c.mode_args.empty();
  // The leading blanks and the one after the name match the form of a check line, such as "
  // StopInstances i-5ca00001: allowed". The loop does not look at the verdict, so a case with a
  // refusal must show the remaining checks as well: one refusal does not end the dry run.
  for (const auto& op : mutating) {
    if (!clone && op == "RunInstances") continue;
    EXPECT_THAT(r.text, HasSubstr("  " + op + " ")) << op;
  }
  // Works in both directions: a clone must check the launch, and the other modes must not, since
  // they launch nothing.
  EXPECT_EQ(r.text.find("  RunInstances ") != std::string::npos, clone) << r.text;
  for (const auto& line : c.lines) EXPECT_THAT(r.text, HasSubstr(line));
  // The blocks are the program's own text: their line breaks are not escaped.
  EXPECT_THAT(r.text, Not(HasSubstr("\\x0a"))) << r.text;
  EXPECT_THAT(r.text, HasSubstr("\n    - from snap-d0000015")) << r.text;
  // Every mutating request carried DryRun.
  for (const auto& call : r.after.at("calls")) {
    const std::string action = call.value("action", "");
    if (std::find(mutating.begin(), mutating.end(), action) == mutating.end()) continue;
    // A request without the parameter yields the empty string and fails here. This is stricter
    // than comparing resources, because a real request that happened to be refused would have left
    // those unchanged.
    EXPECT_EQ(call.at("params").value("DryRun", ""), "true") << call.dump();
  }
  EXPECT_THAT(r.text, Not(HasSubstr("Changes made by this run")));
  EXPECT_EQ(r.out, "");
}

// One refusal is enough for exit status 1. IDs such as vol-(new 1) stand for things a dry run
// never creates, so those checks use an existing resource and say which one. The expected text of
// the denied attach stops before the encoded message, whose content is not fixed here.
INSTANTIATE_TEST_SUITE_P(
    permissions, dry_run,
    testing::Values(
        dry_run_case{"clone_all_allowed",
                     {},
                     {},
                     0,
                     {"Target: a new instance, launched with ImageId ami-0000ba5e",
                      "  RunInstances ami-0000ba5e t3.small: allowed",
                      "  StopInstances i-(new instance): allowed [checked with the source "
                      "instance i-5ca00001: the new instance does not exist yet]"}},
        dry_run_case{"in_place_all_allowed",
                     {"-o", "yes", "--yes"},
                     {},
                     0,
                     {"IN PLACE: the source instance i-5ca00001 will be stopped",
                      "  CreateVolume from snap-a0000015 in us-east-1a: allowed",
                      "  StopInstances i-5ca00001: allowed", "  DetachVolume vol-d0000002: allowed",
                      "  StartInstances i-5ca00001: allowed"}},
        dry_run_case{"in_place_attach_denied",
                     {"-o", "yes", "--yes"},
                     {"AttachVolume"},
                     1,
                     {"  AttachVolume vol-(new 1) to i-5ca00001 as /dev/xvda: REFUSED: "
                      "UnauthorizedOperation: You are not authorized to perform this operation. "
                      "Encoded authorization failure message: ",
                      "checked with vol-a0000001, the volume of its snapshot",
                      "  StopInstances i-5ca00001: allowed"}},
        // EC2 checks a launch's parameters before the permission: the real
        // launch would fail the same way, so the gate must not open.
        dry_run_case{
            "clone_launch_invalid",
            {},
            {},
            1,
            {"  RunInstances ami-0000ba5e t3.small: REFUSED: InvalidParameterValue: "
             "Value (sg-0000000e) for parameter groupId is invalid."},
            json::array({{{"operation", "RunInstances"},
                          {"kind", "error"},
                          {"code", "InvalidParameterValue"},
                          {"message", "Value (sg-0000000e) for parameter groupId is invalid."}}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- runbook mode with no terminal --------------------------------------------------

// The restore point's snapshots are of volumes the instance no longer has
// (an earlier restore replaced them), so the root questions come up and
// the command line answers them.
TEST(runbook, in_place_restore_with_the_root_answers_runs_to_the_end) {
  json w = two_instance_world();
  // The instance now has a single volume that no snapshot was taken of, so the snapshots can no
  // longer be matched to its devices through their volume IDs.
  w["instances"][0]["block_device_mappings"] = {{{"device_name", "/dev/xvda"},
                                                 {"volume_id", "vol-a0000009"},
                                                 {"delete_on_termination", true}}};
  w["volumes"].push_back({{"id", "vol-a0000009"}, {"zone", "us-east-1a"}, {"size", 8}});
  // With the volumes replaced, the tag is what still links the snapshots to this instance. It
  // takes the place of the tags they had before.
  for (auto& s : w["snapshots"]) s["tags"] = {tag("instance-id", "i-5ca00001")};
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  const auto r = run_without_terminal(
      sandbox, {"-i", "i-5ca00001", "-o", "yes", "--yes", "--restore-point", "2026-12-15 03:00:00",
                "--root-snapshot", "snap-a0000015", "--root-device", "/dev/xvda"});
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.out, "") << "standard output carries data only";
  // Escape sequences begin with this character, so a log written without a terminal must not
  // contain it at all, not even for colour.
  EXPECT_EQ(r.text.find('\x1b'), std::string::npos) << r.text;
  EXPECT_THAT(r.text, HasSubstr("Volume vol-a0000009 (/dev/xvda) has no snapshot in this restore "
                                "point: it will be detached and left unattached"));
  EXPECT_THAT(r.text, HasSubstr("completed successfully"));
  const auto devices = devices_of(r.after, "i-5ca00001");
  // The instance began with one device and must end with two, one for each snapshot of the restore
  // point. The snapshot_id of each attached volume then shows that the right data is on the right
  // device.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(find_by_id(r.after.at("volumes"), devices.at("/dev/xvda"))->at("snapshot_id"),
            "snap-a0000015");
  EXPECT_EQ(find_by_id(r.after.at("volumes"), devices.at("/dev/sdf"))->at("snapshot_id"),
            "snap-d0000015");
  // "available" is the EC2 state of a volume that exists and is attached to nothing: the old root
  // was detached, as the warning said, but not deleted.
  EXPECT_EQ(find_by_id(r.after.at("volumes"), "vol-a0000009")->at("state"), "available");
}

TEST(runbook, latest_is_the_newest_restore_point_and_unneeded_root_answers_are_ignored) {
  sandbox_process sandbox(OSTREL_SANDBOX, two_instance_world());
  // The root device given here differs from the source's /dev/xvda on purpose. Were it used, the
  // last text check would fail; it has to be named as not needed and then ignored, without turning
  // the run into an error.
  const auto r = run_without_terminal(sandbox, {"-i", "i-5ca00001", "--restore-point", "latest",
                                                "--root-device", "/dev/sda1", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_THAT(r.text, HasSubstr("from snap-a0000016: gp3, 8 GiB"));
  EXPECT_THAT(r.text, HasSubstr("from snap-d0000016: gp3, 20 GiB"));
  EXPECT_THAT(r.text, Not(HasSubstr("snap-a0000015")));
  EXPECT_THAT(r.text, HasSubstr("--root-device is not needed"));
  EXPECT_THAT(r.text, HasSubstr("device /dev/xvda"));  // the source's own root device stays
  EXPECT_EQ(resources(r.after), resources(r.before));
}

// The report a dry run writes carries what it checked, one entry per line
// of its block, with the restore point it checked.
TEST(runbook, a_dry_run_writes_its_checks_into_the_report_file) {
  temp_dir dir;
  const std::string report = dir.path + "/report.json";
  sandbox_process sandbox(OSTREL_SANDBOX, two_instance_world());
  const auto r = run_without_terminal(sandbox, {"-i", "i-5ca00001", "--restore-point", "latest",
                                                "--dry-run", "--report-file", report});
  EXPECT_EQ(r.status, 0) << r.text;
  const json j = read_json_file(report);
  EXPECT_EQ(j.at("restore_point"), "2026-12-16 03:00:00");
  EXPECT_EQ(j.at("changes").size(), 0u);
  const json& dry = j.at("dry_run");
  ASSERT_TRUE(dry.is_object()) << j.dump(2);
  EXPECT_EQ(dry.at("all_allowed"), true);
  // A set, since an operation may be checked several times, as CreateVolume is for two snapshots.
  // Further down, count() is therefore either 0 or 1.
  std::set<std::string> operations;
  for (const auto& check : dry.at("checks")) {
    operations.insert(check.at("operation").get<std::string>());
    EXPECT_EQ(check.at("verdict"), "allowed") << check.dump();
    // Rebuilds the printed line from the entry's own fields, for example "  RunInstances
    // ami-0000ba5e t3.small: allowed", so the file and the screen cannot drift apart unnoticed.
    EXPECT_THAT(r.text, HasSubstr("  " + check.at("operation").get<std::string>() + " " +
                                  check.at("subject").get<std::string>() + ": allowed"));
  }
  for (const char* op :
       {"RunInstances", "CreateVolume", "StopInstances", "DetachVolume", "AttachVolume"})
    EXPECT_EQ(operations.count(op), 1u) << op;
}

// The dry run looks once and waits for nothing: a snapshot still being
// taken is named with its progress, and the checks go on.
TEST(runbook, a_dry_run_lists_pending_snapshots_without_waiting) {
  json w = two_instance_world();
  w["snapshots"][3]["state"] = "pending";
  // Far more looks than a single pass needs. A tool that waited for the snapshot would keep
  // describing it, and the count of calls below would rise above one.
  w["snapshots"][3]["pending_describes"] = 100;
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  const auto r =
      run_without_terminal(sandbox, {"-i", "i-5ca00001", "--restore-point", "latest", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_THAT(r.text, HasSubstr("Snapshot snap-d0000016 of volume vol-d0000002 is still being "
                                "taken (0%): a restore would wait for it"));
  EXPECT_THAT(r.text, HasSubstr("  CreateVolume from snap-d0000016 in us-east-1a: allowed"));
  int by_id = 0;
  // Counts only the requests that name a snapshot, which carry the parameter SnapshotId.1. The
  // search that finds the restore points in the first place is not meant and does not count.
  for (const auto& call : r.after.at("calls"))
    if (call.value("action", "") == "DescribeSnapshots" &&
        call.at("params").contains("SnapshotId.1"))
      ++by_id;
  EXPECT_EQ(by_id, 1);
  // Instances and volumes are compared by themselves, leaving out the snapshots: the record of a
  // pending one may move on simply because it was described.
  EXPECT_EQ(resources(r.after).at("instances"), resources(r.before).at("instances"));
  EXPECT_EQ(resources(r.after).at("volumes"), resources(r.before).at("volumes"));
}

struct refusal_case {
  // More than a label: a name that begins with "root_" makes the test remove the instance's device
  // mappings. Renaming a case can therefore change the world it runs in.
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* line;
};

class runbook_refusal : public testing::TestWithParam<refusal_case> {};

TEST_P(runbook_refusal, ends_with_one_error_line_and_changes_nothing) {
  const refusal_case& c = GetParam();
  json w = two_instance_world();
  // No current volume matches, so the root questions would come up.
  if (std::string(c.name).starts_with("root_")) {
    w["instances"][0]["block_device_mappings"] = json::array();
  }
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  std::vector<std::string> args = {"-i", "i-5ca00001"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto r = run_without_terminal(sandbox, args);
  EXPECT_EQ(r.status, c.status) << r.text;
  EXPECT_THAT(r.text, HasSubstr(c.line));
  // The log is no terminal: the severity is in words.
  EXPECT_EQ(count_of(r.text, "ERROR: "), 1u) << r.text;
  // Stricter than unchanged resources: the tool must not even have asked for a change, whether or
  // not the sandbox would have refused it.
  EXPECT_EQ(mutating_calls(r.after), std::vector<std::string>{});
  EXPECT_EQ(resources(r.after), resources(r.before));
  EXPECT_EQ(r.out, "");
}

// Status 2 goes with answers that are missing or do not fit the restore point, status 1 with a
// restore point that does not exist. Two cases have the same empty arguments and differ only in
// the "root_" name, which adds the two root questions. A line that ends in "\n" also proves that
// no further answer was asked for after the last one named.
INSTANTIATE_TEST_SUITE_P(
    answers, runbook_refusal,
    testing::Values(
        refusal_case{"unknown_restore_point",
                     {"--restore-point", "2026-12-15 17:00"},
                     1,
                     "No restore point at 2026-12-15 17:00:00 UTC; the nearest are 2026-12-15 "
                     "03:00:00 (before) and 2026-12-16 03:00:00 (after)"},
        refusal_case{"restore_point_after_the_newest",
                     {"--restore-point", "2026-12-18 00:00"},
                     1,
                     "the nearest are 2026-12-16 03:00:00 (before) and none (after)"},
        refusal_case{"root_snapshot_not_in_the_point",
                     {"--restore-point", "2026-12-16 03:00", "--root-snapshot", "snap-a0000015",
                      "--root-device", "/dev/xvda"},
                     2,
                     "--root-snapshot snap-a0000015 is not a snapshot of the chosen restore point"},
        // Without a terminal every answer the run lacks is named at once,
        // each with its option, before any change.
        refusal_case{"a_question_left_unanswered",
                     {},
                     2,
                     "ERROR: No terminal to ask on; give the answers on the command line: the "
                     "restore point (--restore-point)\n"},
        refusal_case{"root_questions_and_the_restore_point_unanswered",
                     {},
                     2,
                     "ERROR: No terminal to ask on; give the answers on the command line: the "
                     "restore point (--restore-point), the root volume's snapshot "
                     "(--root-snapshot), the root device (--root-device)\n"},
        refusal_case{"root_device_unanswered",
                     {"--restore-point", "latest", "--root-snapshot", "snap-a0000016"},
                     2,
                     "the command line: the root device (--root-device)\n"},
        refusal_case{"in_place_without_yes",
                     {"-o", "yes", "--restore-point", "latest"},
                     2,
                     "the command line: consent to stop instance i-5ca00001 (--yes)\n"},
        refusal_case{"existing_target_without_anything",
                     {"--restore-to-instance-id", "i-7a000002"},
                     2,
                     "the command line: the restore point (--restore-point), consent to stop "
                     "instance i-7a000002 (--yes)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Listing changes nothing, so a source that is gone needs no launch
// options: its image creation's snapshots are listed as for a restore.
TEST(runbook, list_restore_points_of_a_source_that_is_gone_needs_no_launch_options) {
  json w = two_instance_world();
  // The snapshot's only link to i-90000003 is the description set below, since this world has no
  // such instance. That is the trace an image creation leaves behind.
  json made = snapshot("snap-90000001", "vol-90000011", 8, "2026-12-17T05:10:00.000Z", "gone");
  made["description"] = "Created by CreateImage(i-90000003) for ami-0old";
  w["snapshots"].push_back(made);
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  const auto r = run_without_terminal(sandbox, {"-i", "i-90000003", "--list-restore-points"});
  EXPECT_EQ(r.status, 0) << r.text;
  // The snapshot was taken at 05:10 and is listed under 05:00:00, so the time printed is the
  // restore point's key and not the snapshot's own start time.
  EXPECT_EQ(r.out, "2026-12-17 05:00:00  snap-90000001(vol-90000011)\n") << r.text;
  EXPECT_THAT(r.text, HasSubstr("Instance i-90000003 was not found in us-east-1"));
  EXPECT_THAT(r.text, Not(HasSubstr("the following arguments are required")));
  EXPECT_EQ(mutating_calls(r.after), std::vector<std::string>{});
  EXPECT_EQ(resources(r.after), resources(r.before));
}

TEST(runbook, list_restore_points_prints_only_the_list_on_standard_output) {
  sandbox_process sandbox(OSTREL_SANDBOX, two_instance_world());
  const auto text = run_without_terminal(sandbox, {"-i", "i-5ca00001", "--list-restore-points"});
  EXPECT_EQ(text.status, 0) << text.text;
  // Compared as a whole, so the order with the newest first, the two blanks after the key and the
  // final line break are all part of what scripts may rely on.
  EXPECT_EQ(text.out,
            "2026-12-16 03:00:00  snap-a0000016(vol-a0000001) snap-d0000016(vol-d0000002)\n"
            "2026-12-15 03:00:00  snap-a0000015(vol-a0000001) snap-d0000015(vol-d0000002)\n");
  EXPECT_THAT(text.text, HasSubstr("Starting Ostrel Restore:"));

  const auto as_json = run_without_terminal(
      sandbox, {"-i", "i-5ca00001", "--list-restore-points", "--output", "json"});
  EXPECT_EQ(as_json.status, 0) << as_json.text;
  // The parse throws if anything but one JSON document is on standard output, so this line also
  // checks that no log text got mixed in.
  const json list = json::parse(as_json.out);
  // An ASSERT, because indexing a const json array past its end is undefined behaviour; the lines
  // below must not run on a shorter list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("key"), "2026-12-16 03:00:00");
  EXPECT_EQ(list[1].at("key"), "2026-12-15 03:00:00");
  ASSERT_EQ(list[1].at("snapshots").size(), 2u);
  EXPECT_EQ(list[1].at("snapshots")[1].at("snapshot_id"), "snap-d0000015");
  EXPECT_EQ(list[1].at("snapshots")[1].at("volume_id"), "vol-d0000002");
  EXPECT_EQ(mutating_calls(as_json.after), std::vector<std::string>{});
}

}  // namespace
