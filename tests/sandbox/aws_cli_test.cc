// The AWS CLI, a real SDK client, against the sandbox: every emulated
// operation once, with the CLI's parsed JSON output checked. If the
// sandbox's XML or its signature check differs from what botocore expects,
// these fail. Skipped when /usr/bin/aws is not installed.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/operations.h"
#include "support/sandbox_process.h"
#include "test_world.h"

namespace {

using nlohmann::json;
using test_support::sandbox_process;

// The fixture checks this path before each test, and run() hands it to execve, which does not
// search PATH, so it has to stay absolute.
constexpr const char* aws_cli_path = "/usr/bin/aws";

// What one child process left behind. exit_code stays -1 when run() could not make its pipes and
// so started no child.
struct cli_result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs args[0] with env as its whole environment, nothing being inherited from the test, and
// returns once the child has closed both streams and been reaped. The entries of env have the form
// NAME=value.
cli_result run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2], err[2];
  // The flag closes these four descriptors in the child at execve. The copies that dup2 puts on 1
  // and 2 do not carry the flag, so the CLI keeps just those.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  // execve wants pointers to writable characters, hence the copies; argv points into a, which must
  // not change from here on. Both arrays are built before fork, so that the child allocates
  // nothing between fork and execve.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A command that reads its input sees the end of it at once instead of waiting on the terminal
    // of the test run.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed; 127 is what a shell reports for a command it cannot find.
    // _exit leaves out the exit handlers and buffered output that the child copied from the test
    // process.
    _exit(127);
  }
  // The parent has to give up its write ends: a read reports the end of a stream only when no
  // write end is open, so with these kept the loop below would never finish.
  close(out[1]);
  close(err[1]);
  cli_result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  // Both pipes are drained in turn as data comes. Reading one to its end first could hang, with
  // the child blocked on the other pipe once that is full.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A finished stream has fd -1, which poll ignores. POLLHUP counts as readable too, because a
      // closed pipe with nothing left in it may be reported without POLLIN, and the read is what
      // notices the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Zero is the end of the stream and a negative count an error; either way this stream is
      // done and the other goes on.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gets 128 plus the signal number, as in a shell: signal 9 gives 137.
  // It can therefore never pass for exit code 0.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// One CLI call and what it must lead to. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores. The first of args must be the command
// itself, since the coverage test derives the operation from it. check gets the CLI's parsed
// output and the sandbox's state as it is after the call.
struct cli_case {
  const char* name;
  std::vector<std::string> args;  // after "aws ec2"
  std::function<void(const json& out, const json& state)> check;
};

// The pointer leads into list and is good only as long as list is. Null means no item has the id,
// so callers assert on it before they look inside. Each item must have an "id".
const json* find_by_id(const json& list, const std::string& id) {
  for (const auto& item : list)
    if (item["id"] == id) return &item;
  return nullptr;
}

// The table serves twice: as the parameters of the parsing test and as the list the coverage test
// compares with the sandbox's operations. Each row runs against a sandbox of its own, so no row
// sees what another changed and their order does not matter.
std::vector<cli_case> cases() {
  using namespace sandbox_test;
  return {
      {"describe_instances",
       {"describe-instances", "--instance-ids", running_instance},
       [](const json& out, const json&) {
         const json& i = out["Reservations"][0]["Instances"][0];
         EXPECT_EQ(i["InstanceId"], running_instance);
         EXPECT_EQ(i["State"]["Name"], "running");
         EXPECT_EQ(i["State"]["Code"], 16);
         EXPECT_EQ(i["Placement"]["AvailabilityZone"], "us-east-1a");
         EXPECT_EQ(i["RootDeviceName"], "/dev/xvda");
         EXPECT_EQ(i["ImageId"], "ami-00000000000000001");
         EXPECT_EQ(i["InstanceType"], "t3.micro");
         EXPECT_EQ(i["KeyName"], "k1");
         EXPECT_EQ(i["SecurityGroups"][0]["GroupId"], "sg-00000000000000001");
         EXPECT_EQ(i["SubnetId"], "subnet-0000000000000000a");
         EXPECT_EQ(i["IamInstanceProfile"]["Arn"],
                   "arn:aws:iam::111122223333:instance-profile/app");
         EXPECT_EQ(i["Tags"], json::parse(R"([{"Key": "Name", "Value": "web-1"}])"));
         // An ASSERT rather than an EXPECT, because the lines below index the second mapping, and
         // reading past the end of a const JSON array is undefined.
         ASSERT_EQ(i["BlockDeviceMappings"].size(), 2u);
         EXPECT_EQ(i["BlockDeviceMappings"][1]["DeviceName"], "/dev/sdf");
         EXPECT_EQ(i["BlockDeviceMappings"][1]["Ebs"]["VolumeId"], running_data);
         // The data volume has false and the root volume true, so an answer with one fixed value
         // for both would fail. Both must arrive as JSON booleans, not as text.
         EXPECT_EQ(i["BlockDeviceMappings"][1]["Ebs"]["DeleteOnTermination"], false);
         EXPECT_EQ(i["BlockDeviceMappings"][0]["Ebs"]["DeleteOnTermination"], true);
       }},
      {"describe_snapshots_follows_next_token",
       {"describe-snapshots", "--filters",
        std::string("Name=volume-id,Values=") + running_root + "," + running_data},
       [](const json& out, const json&) {
         // cli_world() sets a page size of 1, so two snapshots here mean that the CLI fetched a
         // second page and joined the two.
         ASSERT_EQ(out["Snapshots"].size(), 2u);
         const json& s = out["Snapshots"][1];
         EXPECT_EQ(s["SnapshotId"], "snap-00000000000000002");
         EXPECT_EQ(s["VolumeId"], running_data);
         EXPECT_EQ(s["VolumeSize"], 20);
         EXPECT_EQ(s["State"], "pending");
         EXPECT_EQ(s["StartTime"], "2026-12-16T03:00:00+00:00");
         EXPECT_EQ(out["Snapshots"][0]["Tags"][0]["Value"], running_instance);
       }},
      {"describe_snapshots_by_description_wildcard",
       {"describe-snapshots", "--filters",
        std::string("Name=description,Values=Created by CreateImage(") + running_instance +
            ") for*"},
       [](const json& out, const json&) {
         // The same world holds at least two snapshots, as the case before shows, so a filter that
         // was ignored would return too many.
         ASSERT_EQ(out["Snapshots"].size(), 1u);
         EXPECT_EQ(out["Snapshots"][0]["SnapshotId"], "snap-00000000000000001");
       }},
      {"describe_volumes",
       {"describe-volumes", "--volume-ids", running_data, spare_zone_a},
       [](const json& out, const json&) {
         ASSERT_EQ(out["Volumes"].size(), 2u);
         const json& v = out["Volumes"][0];
         EXPECT_EQ(v["VolumeType"], "io2");
         EXPECT_EQ(v["Iops"], 4000);
         EXPECT_EQ(v["State"], "in-use");
         EXPECT_EQ(v["Attachments"][0]["InstanceId"], running_instance);
         EXPECT_EQ(v["Attachments"][0]["State"], "attached");
         EXPECT_EQ(out["Volumes"][1]["Throughput"], 125);
         EXPECT_EQ(out["Volumes"][1]["State"], "available");
       }},
      {"describe_instance_status",
       {"describe-instance-status", "--include-all-instances", "--instance-ids", running_instance,
        stopped_instance},
       [](const json& out, const json&) {
         // EC2 reports only running instances unless asked for all of them, so the stopped one is
         // here thanks to --include-all-instances.
         ASSERT_EQ(out["InstanceStatuses"].size(), 2u) << out.dump();
         const json& running = out["InstanceStatuses"][0];
         EXPECT_EQ(running["InstanceId"], running_instance);
         EXPECT_EQ(running["InstanceState"]["Name"], "running");
         EXPECT_EQ(running["InstanceStatus"]["Status"], "ok");
         EXPECT_EQ(running["InstanceStatus"]["Details"][0]["Name"], "reachability");
         EXPECT_EQ(running["InstanceStatus"]["Details"][0]["Status"], "passed");
         EXPECT_EQ(running["SystemStatus"]["Status"], "ok");
         // attachedEbsStatus is newer than the AWS CLI of the distribution,
         // which leaves out what its model does not name.
         EXPECT_EQ(out["InstanceStatuses"][1]["InstanceStatus"]["Status"], "not-applicable");
       }},
      {"describe_volume_status",
       {"describe-volume-status", "--volume-ids", running_data, spare_zone_a},
       [](const json& out, const json&) {
         ASSERT_EQ(out["VolumeStatuses"].size(), 2u) << out.dump();
         // The volume that cli_world() puts at 40 in its initialization; its overall status is ok
         // all the same.
         const json& loading = out["VolumeStatuses"][0];
         EXPECT_EQ(loading["VolumeId"], running_data);
         EXPECT_EQ(loading["AvailabilityZone"], "us-east-1a");
         EXPECT_EQ(loading["VolumeStatus"]["Status"], "ok");
         EXPECT_EQ(loading["VolumeStatus"]["Details"][0]["Name"], "io-enabled");
         EXPECT_EQ(out["VolumeStatuses"][1]["VolumeId"], spare_zone_a);
         // initializationStatusDetails is newer than the AWS CLI of the
         // distribution, which leaves out what its model does not name; the
         // sandbox's own tests read it.
       }},
      {"describe_fast_snapshot_restores",
       {"describe-fast-snapshot-restores", "--filters",
        "Name=snapshot-id,Values=snap-00000000000000001"},
       [](const json& out, const json&) {
         // One entry for each zone that cli_world() lists for this snapshot: us-east-1a enabled,
         // us-east-1b optimizing.
         ASSERT_EQ(out["FastSnapshotRestores"].size(), 2u) << out.dump();
         EXPECT_EQ(out["FastSnapshotRestores"][0]["SnapshotId"], "snap-00000000000000001");
         EXPECT_EQ(out["FastSnapshotRestores"][0]["AvailabilityZone"], "us-east-1a");
         EXPECT_EQ(out["FastSnapshotRestores"][0]["State"], "enabled");
         EXPECT_EQ(out["FastSnapshotRestores"][1]["State"], "optimizing");
       }},
      {"run_instances",
       {"run-instances", "--image-id", "ami-00000000000000001", "--instance-type", "t3.small",
        "--key-name", "k1", "--security-group-ids", "sg-00000000000000001", "--subnet-id",
        "subnet-0000000000000000b", "--count", "1", "--tag-specifications",
        "ResourceType=instance,Tags=[{Key=Name,Value=clone},{Key=RestoredByOstrel,Value=True}]",
        "--iam-instance-profile", "Arn=arn:aws:iam::111122223333:instance-profile/app"},
       [](const json& out, const json& state) {
         const json& i = out["Instances"][0];
         EXPECT_EQ(i["State"]["Name"], "pending");
         const json* made = find_by_id(state["instances"], i["InstanceId"]);
         ASSERT_NE(made, nullptr);
         // The request names no zone; it is expected to follow from the subnet.
         EXPECT_EQ((*made)["zone"], "us-east-1b");
         EXPECT_EQ((*made)["tags"][1]["Key"], "RestoredByOstrel");
         // botocore fills in a client token of its own.
         EXPECT_FALSE((*made)["client_token"].get<std::string>().empty());
       }},
      {"create_volume",
       {"create-volume", "--availability-zone", "us-east-1a", "--snapshot-id",
        "snap-00000000000000001", "--volume-type", "gp3", "--size", "10", "--iops", "3000",
        "--throughput", "125", "--tag-specifications",
        "ResourceType=volume,Tags=[{Key=Name,Value=restored}]"},
       [](const json& out, const json& state) {
         EXPECT_EQ(out["State"], "creating");
         EXPECT_EQ(out["Size"], 10);
         EXPECT_EQ(out["Tags"][0]["Value"], "restored");
         // The answer alone could be made up, so the new volume is looked up in the sandbox's
         // state by the id the CLI printed, and its source snapshot is checked there.
         const json* made = find_by_id(state["volumes"], out["VolumeId"]);
         ASSERT_NE(made, nullptr);
         EXPECT_EQ((*made)["snapshot_id"], "snap-00000000000000001");
       }},
      {"stop_instances",
       {"stop-instances", "--instance-ids", running_instance},
       [](const json& out, const json&) {
         EXPECT_EQ(out["StoppingInstances"][0]["CurrentState"]["Name"], "stopping");
         EXPECT_EQ(out["StoppingInstances"][0]["PreviousState"]["Name"], "running");
       }},
      {"start_instances",
       {"start-instances", "--instance-ids", stopped_instance},
       [](const json& out, const json&) {
         EXPECT_EQ(out["StartingInstances"][0]["CurrentState"]["Name"], "pending");
         // 80 is EC2's code for stopped, the state this instance was in before the call.
         EXPECT_EQ(out["StartingInstances"][0]["PreviousState"]["Code"], 80);
       }},
      {"detach_volume",
       {"detach-volume", "--volume-id", running_data},
       [](const json& out, const json&) {
         EXPECT_EQ(out["State"], "detaching");
         // The request gives only the volume, so the device and the instance in the answer have to
         // come from the attachment being undone.
         EXPECT_EQ(out["Device"], "/dev/sdf");
         EXPECT_EQ(out["InstanceId"], running_instance);
       }},
      {"attach_volume",
       {"attach-volume", "--device", "/dev/sdg", "--instance-id", running_instance, "--volume-id",
        spare_zone_a},
       [](const json& out, const json& state) {
         EXPECT_EQ(out["State"], "attaching");
         const json* v = find_by_id(state["volumes"], spare_zone_a);
         ASSERT_NE(v, nullptr);
         EXPECT_EQ((*v)["attached_to"], running_instance);
       }},
      {"modify_instance_attribute",
       {"modify-instance-attribute", "--instance-id", running_instance, "--block-device-mappings",
        R"([{"DeviceName": "/dev/sdf", "Ebs": {"DeleteOnTermination": true, "VolumeId": "vol-000000000000000a2"}}])"},
       [](const json&, const json& state) {
         const json* i = find_by_id(state["instances"], running_instance);
         ASSERT_NE(i, nullptr);
         // This call is judged by the state alone. The flag starts as false, which the
         // describe_instances case checks, so true here is the work of the call.
         EXPECT_EQ((*i)["block_device_mappings"][1]["delete_on_termination"], true);
       }},
      // botocore presigns every copy it sends; the sandbox reads the
      // request as EC2 does.
      {"copy_snapshot",
       {"copy-snapshot", "--source-region", "us-east-1", "--source-snapshot-id",
        "snap-00000000000000001", "--tag-specifications",
        "ResourceType=snapshot,Tags=[{Key=Name,Value=dr}]"},
       [](const json& out, const json& state) {
         const json* made = find_by_id(state["snapshots"], out["SnapshotId"]);
         ASSERT_NE(made, nullptr) << out.dump();
         EXPECT_EQ((*made)["state"], "pending");
         // The copy gets an id of its own, and the link back to its source is kept apart from it
         // in copied_from.
         EXPECT_EQ((*made)["copied_from"]["snapshot_id"], "snap-00000000000000001");
         EXPECT_EQ((*made)["tags"][0]["Value"], "dr");
       }},
      // The structured form of a share; cli_world() has the snapshot shared
      // with one account already.
      {"modify_snapshot_attribute",
       {"modify-snapshot-attribute", "--snapshot-id", "snap-00000000000000001", "--attribute",
        "createVolumePermission", "--create-volume-permission", "Add=[{UserId=444455556666}]"},
       [](const json&, const json& state) {
         const json* s = find_by_id(state["snapshots"], "snap-00000000000000001");
         ASSERT_NE(s, nullptr);
         // The list is compared whole and in order: the account from cli_world() stays first and
         // the added one follows, so an Add that replaced the list would fail.
         EXPECT_EQ((*s)["create_volume_permissions"],
                   json::array({"999988887777", "444455556666"}));
       }},
      {"describe_snapshot_attribute",
       {"describe-snapshot-attribute", "--snapshot-id", "snap-00000000000000001", "--attribute",
        "createVolumePermission"},
       [](const json& out, const json&) {
         EXPECT_EQ(out["SnapshotId"], "snap-00000000000000001");
         // Just the account from cli_world(): the share added by the case above went to another
         // sandbox. The braces make an array of one object with the single key UserId.
         EXPECT_EQ(out["CreateVolumePermissions"], json::array({{{"UserId", "999988887777"}}}));
       }},
  };
}

// GoogleTest finds this through the namespace of cli_case and shows the name in its messages;
// without it a parameter would be printed as raw bytes.
void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

// The shared test world plus what the CLI cases need. Each call returns a fresh value, so a test
// may add to it, as the STS test does with an account.
json cli_world() {
  json world = sandbox_test::test_world();
  // Small pages, so that the CLI has to follow nextToken.
  world["lifecycle"] = {{"page_size", 1}};
  for (auto& v : world["volumes"])
    if (v["id"] == sandbox_test::running_data)
      v["initialization"] = {{"type", "provisioned-rate"}, {"rate", 100}, {"progress", 40}};
  // Pairs that begin with a string become a JSON object, here from zone to state. The checks know
  // this first snapshot as snap-00000000000000001.
  world["snapshots"][0]["fast_snapshot_restores"] = {{"us-east-1a", "enabled"},
                                                     {"us-east-1b", "optimizing"}};
  // A single string in braces becomes an array of one, not a plain string, and a list of accounts
  // is what the share cases expect.
  world["snapshots"][0]["create_volume_permissions"] = {"999988887777"};
  return world;
}

// Gives each test an empty home directory and a fixed environment, so that the settings and
// credentials of whoever runs the tests do not reach the CLI. The derived fixtures reuse it for
// STS and for error answers.
class aws_cli : public ::testing::TestWithParam<cli_case> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with home_ empty.
    if (access(aws_cli_path, X_OK) != 0) GTEST_SKIP() << aws_cli_path << " is not installed";
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal. home_ is set only once the directory exists.
    char home_template[] = "/tmp/ostrel-aws-home-XXXXXX";
    ASSERT_NE(mkdtemp(home_template), nullptr);
    home_ = home_template;
  }
  void TearDown() override {
    if (!home_.empty()) std::system(("rm -rf '" + home_ + "'").c_str());
  }

  // The /dev/null entries stand for empty configuration files, the empty pager keeps output going
  // straight to the pipe, and the metadata setting stops the CLI from looking for credentials on
  // an instance. With one attempt an error comes back at once instead of after retries. The STS
  // test replaces the keys by their NAME= prefix, so those two entries must keep that form.
  std::vector<std::string> environment(const sandbox_process&) const {
    return {"HOME=" + home_,
            "PATH=/usr/bin:/bin",
            "AWS_CONFIG_FILE=/dev/null",
            "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
            "AWS_PAGER=",
            "AWS_EC2_METADATA_DISABLED=true",
            "AWS_MAX_ATTEMPTS=1",
            std::string("AWS_ACCESS_KEY_ID=") + sandbox_process::access_key,
            std::string("AWS_SECRET_ACCESS_KEY=") + sandbox_process::secret_key};
  }

  // Options for the CLI as a whole go before "ec2", the command and its own options after it. The
  // JSON output format is fixed here because the tests parse what is printed.
  cli_result aws(const sandbox_process& sb, std::vector<std::string> args) const {
    std::vector<std::string> full = {aws_cli_path, "--endpoint-url", sb.endpoint(), "--region",
                                     "us-east-1",  "--output",       "json",        "ec2"};
    full.insert(full.end(), args.begin(), args.end());
    return run(full, environment(sb));
  }

  std::string home_;
};

// The same CLI and keys, for STS.
class aws_cli_sts : public aws_cli {};

TEST_P(aws_cli, parses_the_sandbox_answer) {
  const cli_case& c = GetParam();
  sandbox_process sb(OSTREL_SANDBOX, cli_world());
  cli_result r = aws(sb, c.args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Some commands print nothing on success, and json::parse throws on empty text, so such a case
  // gets an empty object.
  json out = r.out.empty() ? json::object() : json::parse(r.out);
  // The state is fetched after the CLI has exited, so it shows what the call changed.
  c.check(out, sb.state());
}

INSTANTIATE_TEST_SUITE_P(operations, aws_cli, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// "describe-instances" -> "DescribeInstances".
std::string action_of(const std::string& command) {
  std::string out;
  bool upper = true;
  for (char c : command) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

TEST(aws_cli_coverage, every_emulated_operation_has_a_cli_case) {
  // A set, so the two describe-snapshots cases count once. The comparison fails both ways: for an
  // operation without a case and for a case whose operation the sandbox does not list. It starts
  // no CLI, so it runs even where the others are skipped.
  std::set<std::string> covered;
  for (const auto& c : cases()) covered.insert(action_of(c.args.front()));
  const auto& actions = sandbox::supported_actions();
  EXPECT_EQ(covered, std::set<std::string>(actions.begin(), actions.end()));
}

// STS on the sandbox's endpoint names the account of each key it knows.
TEST_F(aws_cli_sts, get_caller_identity_names_each_keys_account) {
  json world = cli_world();
  // The second key has to be made known twice: the world ties it to an account, and --extra-key
  // gives the sandbox its secret.
  world["accounts"]["AKIDOTHERACCOUNT"] = {{"account_id", "444455556666"}};
  sandbox_process sb(OSTREL_SANDBOX, world, {"--extra-key", "AKIDOTHERACCOUNT:other/secret"});
  const struct {
    const char* key;
    const char* secret;
    const char* account;
  } keys[] = {{sandbox_process::access_key, sandbox_process::secret_key, "111122223333"},
              {"AKIDOTHERACCOUNT", "other/secret", "444455556666"}};
  for (const auto& k : keys) {
    // A fresh copy for each key, in which only the two credential entries are replaced; rfind from
    // position 0 tests for a prefix.
    std::vector<std::string> env = environment(sb);
    for (auto& kv : env) {
      if (kv.rfind("AWS_ACCESS_KEY_ID=", 0) == 0) kv = std::string("AWS_ACCESS_KEY_ID=") + k.key;
      if (kv.rfind("AWS_SECRET_ACCESS_KEY=", 0) == 0)
        kv = std::string("AWS_SECRET_ACCESS_KEY=") + k.secret;
    }
    // Calls run() directly, since aws() would put "ec2" before the command.
    const cli_result r = run({aws_cli_path, "--endpoint-url", sb.endpoint(), "--region",
                              "us-east-1", "--output", "json", "sts", "get-caller-identity"},
                             env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["Account"], k.account) << r.out;
  }
}

// A fixture of its own, so that the test below runs once with its single parameter and not once
// for each row of cases().
class aws_cli_errors : public aws_cli {};

TEST_P(aws_cli_errors, unknown_id_and_bad_key_come_back_as_ec2_errors) {
  sandbox_process sb(OSTREL_SANDBOX, cli_world());
  cli_result r = aws(sb, {"describe-instances", "--instance-ids", "i-0000000000000dead"});
  EXPECT_NE(r.exit_code, 0);
  // On a refusal the CLI writes EC2's error code and message to its error stream, so finding both
  // there shows that it could parse the sandbox's error answer.
  EXPECT_NE(r.err.find("InvalidInstanceID.NotFound"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The instance ID 'i-0000000000000dead' does not exist"), std::string::npos)
      << r.err;

  // This sandbox expects another secret while environment() still signs with the usual one, so the
  // signatures cannot match.
  sandbox_process other_keys(OSTREL_SANDBOX, cli_world(), {"--secret-key", "a-different-secret"});
  r = aws(other_keys, {"describe-instances"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("AuthFailure"), std::string::npos) << r.err;
}

// The parameter only gives the test its name; its empty args and check are not used by the body.
INSTANTIATE_TEST_SUITE_P(refusals, aws_cli_errors, ::testing::Values(cli_case{"errors", {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
