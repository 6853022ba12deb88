// One restore attempt from start to finish against an in-memory EC2: which
// calls the driver's phases make, in which order, and on which instance, for
// each kind of target.
#include "app/driver.h"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "cloud/ec2_forwarding.h"
#include "restore/fake_ec2.h"
#include "restore/launch_options.h"
#include "restore/orderly_stop.h"
#include "support/ui_env.h"
#include "ui/env.h"
#include "ui/terminal_operator.h"

namespace {

using restore::testing::fake_ec2;

cloud::instance_block_device_mapping mapping(std::string device, std::string volume) {
  return {std::move(device), cloud::ebs_instance_block_device{std::move(volume), true, "attached"}};
}

// The caller picks id, zone and volumes; the rest is the same for each machine. The zones differ
// on purpose: us-east-1a is the source, 1b the target and 1c the clone, so a "CreateVolume
// us-east-1c" in the journal tells whose zone was used.
cloud::instance machine(std::string id, std::string zone,
                        std::vector<cloud::instance_block_device_mapping> mappings) {
  cloud::instance i;
  i.InstanceId = std::move(id);
  i.ImageId = "ami-0base";
  i.InstanceType = "t3.micro";
  i.KeyName = "ops-key";
  i.SubnetId = "subnet-0a";
  i.SecurityGroups = std::vector<cloud::group_identifier>{{"sg-0web", "web"}};
  i.Placement = cloud::placement{std::move(zone)};
  i.State = cloud::instance_state{16, "running"};
  // Must equal the device of the root mapping the callers pass, or the root volume could not be
  // told from the data volume.
  i.RootDeviceName = "/dev/xvda";
  i.BlockDeviceMappings = std::move(mappings);
  i.Tags = std::vector<cloud::tag>{{"Name", "web"}};
  return i;
}

cloud::snapshot snapshot(std::string id, std::string volume, std::int64_t size) {
  cloud::snapshot s;
  s.SnapshotId = std::move(id);
  s.VolumeId = std::move(volume);
  s.State = "completed";
  s.StartTime = cloud::timestamp(std::chrono::hours(24 * 20000 + 3));
  s.OwnerId = "111122223333";
  // Names i-0source and ami-0base, the instance the test asks to restore and the image machine()
  // gives, so the snapshot still points to its origin when that instance is gone.
  s.Description = "Created by CreateImage(i-0source) for ami-0base";
  s.VolumeSize = size;
  s.Tags = std::vector<cloud::tag>{};
  return s;
}

// EC2 as the attempt meets it: instances that exist (and stop when asked),
// a clone that RunInstances makes, the source's snapshots and volumes.
struct account {
  fake_ec2 ec2;
  // Keyed by InstanceId and shared by the handlers: RunInstances adds to it, StopInstances changes
  // a state in it, and DescribeInstances reads whatever is there at that moment.
  std::map<std::string, cloud::instance> instances;
  int volumes_made = 0;

  explicit account(bool source_exists) {
    if (source_exists)
      add(machine("i-0source", "us-east-1a",
                  {mapping("/dev/xvda", "vol-0srcroot"), mapping("/dev/sdf", "vol-0srcdata")}));
    add(machine("i-0target", "us-east-1b", {mapping("/dev/xvda", "vol-0tgtroot")}));
    ec2.describe_instances_op.always([this](const cloud::describe_instances_request& r) {
      const auto it = instances.find(r.InstanceIds.at(0));
      if (it == instances.end())
        throw fake_ec2::error("InvalidInstanceID.NotFound", "no such instance",
                              "DescribeInstances");
      return cloud::describe_instances_response{
          std::vector<cloud::reservation>{{"r-1", std::vector<cloud::instance>{it->second}}}};
    });
    ec2.run_instances_op.always([this](const cloud::run_instances_request&) {
      cloud::instance clone =
          machine("i-0clone", "us-east-1c", {mapping("/dev/xvda", "vol-0cloneroot")});
      add(clone);
      return cloud::run_instances_response{"r-2", std::vector<cloud::instance>{clone}};
    });
    ec2.stop_instances_op.always([this](const cloud::stop_instances_request& r) {
      instances.at(r.InstanceIds.at(0)).State = cloud::instance_state{80, "stopped"};
      return restore::testing::no_response{};
    });
    ec2.describe_snapshots_op.always(restore::testing::snapshot_store(
        {snapshot("snap-0root", "vol-0srcroot", 8), snapshot("snap-0data", "vol-0srcdata", 20)}));
    ec2.describe_volumes_op.always([](const cloud::describe_volumes_request& r) {
      cloud::describe_volumes_response out;
      out.Volumes.emplace();
      for (const auto& id : r.VolumeIds) {
        cloud::volume v;
        v.VolumeId = id;
        // The volumes it made are ready at once; the source's are attached.
        v.State = id.starts_with("vol-0new") ? "available" : "in-use";
        v.VolumeType = "gp3";
        v.Iops = 3000;
        v.Throughput = 125;
        out.Volumes->push_back(v);
      }
      return out;
    });
    ec2.create_volume_op.always([this](const cloud::create_volume_request& r) {
      return cloud::create_volume_response{"vol-0new" + std::to_string(++volumes_made), "creating",
                                           r.AvailabilityZone};
    });
  }

  // std::move is only a cast here; the key is looked up and copied before the assignment empties
  // i. An entry with the same id is replaced.
  void add(cloud::instance i) { instances[i.InstanceId] = std::move(i); }

  // Each call as "Operation subject": the instance it acts on, the volume
  // it detaches, or the zone a volume is created in.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& call : ec2.journal) {
      std::string subject = std::visit(
          [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, cloud::describe_instances_request> ||
                          std::is_same_v<R, cloud::stop_instances_request> ||
                          std::is_same_v<R, cloud::start_instances_request> ||
                          std::is_same_v<R, cloud::describe_instance_status_request>)
              return r.InstanceIds.at(0);
            else if constexpr (std::is_same_v<R, cloud::attach_volume_request>)
              return r.InstanceId + " " + r.VolumeId;
            else if constexpr (std::is_same_v<R, cloud::detach_volume_request>)
              return r.VolumeId;
            else if constexpr (std::is_same_v<R, cloud::create_volume_request>)
              return r.AvailabilityZone;
            else
              return "";
          },
          call.request);
      out.push_back(subject.empty() ? call.operation : call.operation + " " + subject);
    }
    return out;
  }
};

// Hands the attempt a client that is the test's fake: the attempt owns its
// client, the test keeps the account to read afterwards.
struct borrowed_ec2 final : cloud::ec2_forwarding {
  using cloud::ec2_forwarding::ec2_forwarding;
};

struct target_case {
  const char* name;
  bool source_exists;
  restore::restore_mode mode;
  // When set, it wins over create_new_instance: existing_target has both and expects no
  // RunInstances.
  std::optional<std::string> restore_to;
  std::vector<std::string> calls;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(const target_case& c, std::ostream* out) { *out << c.name; }

class driver : public ::testing::TestWithParam<target_case> {
 protected:
  void SetUp() override {
    console = std::tmpfile();
    ui::env e = test_support::test_env(console);
    e.log_sinks = {std::make_shared<spdlog::sinks::null_sink_mt>()};
    // The first offer every time: the newest restore point, then (with no
    // source to match) the first volume and device as the root.
    e.choose = [](std::string_view, const std::vector<ui::choice>& choices) {
      return choices.at(0).value;
    };
    // Yes to the stop of an existing instance, unless a test says no.
    e.confirm = [this](std::string_view question) {
      confirmations.emplace_back(question);
      return stop_answer;
    };
    env.emplace(std::move(e));
  }
  void TearDown() override {
    env.reset();
    std::fclose(console);
  }

  std::FILE* console = nullptr;
  std::optional<ui::scoped_env> env;
  std::vector<std::string> confirmations;
  bool stop_answer = true;
};

std::vector<std::string> then(std::vector<std::string> head, std::vector<std::string> tail);

// The question asked before the instance that receives the volumes is
// stopped, for the cases where it exists already.
std::vector<std::string> stop_question(const target_case& c) {
  if (c.mode == restore::restore_mode::in_place)
    return {"Stop instance i-0source (web) and replace its volumes? [y/N]"};
  if (c.mode == restore::restore_mode::existing_target)
    return {"Stop instance i-0target (web) and replace its volumes? [y/N]"};
  return {};
}

TEST_P(driver, runs_the_phases_in_order_on_the_right_instance) {
  const target_case& c = GetParam();
  account aws(c.source_exists);
  restore::cli_args args;
  args.instance_id = "i-0source";
  args.region = "us-east-1";
  args.aws_profile = "ops";
  args.restore_to_instance_id = c.restore_to;
  args.mode = c.mode;
  if (!c.source_exists)
    ::testing::give_launch_options(
        args, {"ops-key", "arn:aws:iam::111122223333:instance-profile/web", "ami-0base", "t3.micro",
               "subnet-0a", "sg-0web"});
  std::vector<std::string> asked_for;
  const app::client_factory factory = [&](const std::string& region, const std::string& profile) {
    asked_for.push_back(region + " " + profile);
    return std::make_unique<borrowed_ec2>(aws.ec2);
  };

  ui::terminal_operator io;
  EXPECT_EQ(app::run_attempt(args, factory, io), 0);
  EXPECT_EQ(asked_for, std::vector<std::string>{"us-east-1 ops"});
  // After the start, how the new volumes are initialized.
  EXPECT_EQ(aws.calls(), then(c.calls, {"DescribeVolumeStatus"}));
  // A new clone is the tool's own: nothing that exists is stopped.
  EXPECT_EQ(confirmations, stop_question(c));
}

// No (or Enter alone) to the stop question: the attempt ends with status 1
// before its first change; --yes is the answer given in advance.
TEST_P(driver, the_stop_question_answered_no_changes_nothing_and_yes_skips_it) {
  const target_case& c = GetParam();
  if (stop_question(c).empty()) GTEST_SKIP() << "a new clone is not asked about";
  for (const bool yes_option : {false, true}) {
    account aws(c.source_exists);
    restore::cli_args args;
    args.instance_id = "i-0source";
    args.region = "us-east-1";
    args.restore_to_instance_id = c.restore_to;
    args.mode = c.mode;
    args.yes = yes_option;
    confirmations.clear();
    stop_answer = false;
    const app::client_factory factory = [&](const std::string&, const std::string&) {
      return std::make_unique<borrowed_ec2>(aws.ec2);
    };
    ui::terminal_operator io;
    int status = -1;
    try {
      status = app::run_attempt(args, factory, io);
    } catch (const restore::orderly_stop& stop) {
      status = stop.status;
    }
    if (yes_option) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(confirmations, std::vector<std::string>{});
      EXPECT_EQ(aws.calls(), then(c.calls, {"DescribeVolumeStatus"}));
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(confirmations, stop_question(c));
    for (const auto& call : aws.calls()) EXPECT_TRUE(call.starts_with("Describe")) << call;
  }
}

// --verify on every kind of target: after the start, the started instance's
// status checks; checks that pass end in 0, an impaired one in 3, and the
// ledger keeps what was found for the report.
TEST_P(driver, with_verify_checks_the_started_target_and_ends_in_3_when_it_fails) {
  const target_case& c = GetParam();
  for (const bool impaired : {false, true}) {
    account aws(c.source_exists);
    restore::cli_args args;
    args.instance_id = "i-0source";
    args.region = "us-east-1";
    args.restore_to_instance_id = c.restore_to;
    args.mode = c.mode;
    args.verify = true;
    if (!c.source_exists)
      ::testing::give_launch_options(
          args, {"ops-key", "arn:aws:iam::111122223333:instance-profile/web", "ami-0base",
                 "t3.micro", "subnet-0a", "sg-0web"});
    aws.ec2.describe_instance_status_op.always(
        [impaired](const cloud::describe_instance_status_request& r) {
          cloud::instance_status st;
          st.InstanceId = r.InstanceIds.at(0);
          st.InstanceState = cloud::instance_state{16, "running"};
          st.InstanceStatus = cloud::status_summary{impaired ? "impaired" : "ok", std::nullopt};
          st.SystemStatus = cloud::status_summary{"ok", std::nullopt};
          return cloud::describe_instance_status_response{std::vector<cloud::instance_status>{st}};
        });
    const app::client_factory factory = [&](const std::string&, const std::string&) {
      return std::make_unique<borrowed_ec2>(aws.ec2);
    };
    restore::change_ledger ledger;
    ledger.begin_attempt();
    ui::terminal_operator io;
    EXPECT_EQ(app::run_attempt(args, factory, io, &ledger), impaired ? 3 : 0) << impaired;
    const std::string started = c.calls.back().substr(std::string("StartInstances ").size());
    // A target that did not pass ends the run before the volumes' initialization is read.
    EXPECT_EQ(aws.calls(),
              then(c.calls, impaired ? std::vector<std::string>{"DescribeInstanceStatus " + started}
                                     : std::vector<std::string>{"DescribeInstanceStatus " + started,
                                                                "DescribeVolumeStatus"}))
        << impaired;
    ASSERT_TRUE(ledger.verified());
    EXPECT_EQ(ledger.verified()->instance_id, started);
    EXPECT_EQ(ledger.verified()->result, impaired ? restore::verification::outcome::failed
                                                  : restore::verification::outcome::passed);
  }
}

// Common to every kind of target: discovery, the restore point's listing,
// the readiness wait.
const std::vector<std::string> source_and_snapshots = {"DescribeInstances i-0source",
                                                       "DescribeSnapshots", "DescribeSnapshots"};

// Takes head by value: the shared opening is copied, and the constant stays intact for the next
// case.
std::vector<std::string> then(std::vector<std::string> head, std::vector<std::string> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    targets, driver,
    ::testing::Values(
        target_case{"clone", true, restore::restore_mode::new_clone, std::nullopt,
                    then(source_and_snapshots,
                         {"DescribeVolumes", "DescribeFastSnapshotRestores", "RunInstances",
                          "DescribeInstances i-0clone", "CreateVolume us-east-1c",
                          "CreateVolume us-east-1c", "DescribeVolumes", "StopInstances i-0clone",
                          "DescribeInstances i-0clone", "DetachVolume vol-0cloneroot",
                          "AttachVolume i-0clone vol-0new1", "AttachVolume i-0clone vol-0new2",
                          "StartInstances i-0clone"})},
        target_case{
            "existing_target",
            true,
            restore::restore_mode::existing_target,
            "i-0target",
            // The target is looked at once as discovery ends, and
            // again for its zone and volumes as it is provisioned.
            {"DescribeInstances i-0source", "DescribeInstances i-0target", "DescribeSnapshots",
             "DescribeSnapshots", "DescribeVolumes", "DescribeInstances i-0target",
             "DescribeFastSnapshotRestores", "CreateVolume us-east-1b", "CreateVolume us-east-1b",
             "DescribeVolumes", "StopInstances i-0target", "DescribeInstances i-0target",
             "DetachVolume vol-0tgtroot", "AttachVolume i-0target vol-0new1",
             "AttachVolume i-0target vol-0new2", "StartInstances i-0target"}},
        target_case{
            "in_place", true, restore::restore_mode::in_place, std::nullopt,
            then(source_and_snapshots,
                 {"DescribeVolumes", "DescribeFastSnapshotRestores", "CreateVolume us-east-1a",
                  "CreateVolume us-east-1a", "DescribeVolumes", "StopInstances i-0source",
                  "DescribeInstances i-0source", "DetachVolume vol-0srcroot",
                  "DetachVolume vol-0srcdata", "AttachVolume i-0source vol-0new1",
                  "AttachVolume i-0source vol-0new2", "StartInstances i-0source"})},
        // No source: the clone's zone is not known before it is launched.
        target_case{"source_gone",
                    false,
                    restore::restore_mode::new_clone,
                    std::nullopt,
                    {"DescribeInstances i-0source", "DescribeSnapshots", "DescribeSnapshots",
                     "RunInstances", "DescribeInstances i-0clone", "CreateVolume us-east-1c",
                     "CreateVolume us-east-1c", "DescribeVolumes", "StopInstances i-0clone",
                     "DescribeInstances i-0clone", "DetachVolume vol-0cloneroot",
                     "AttachVolume i-0clone vol-0new1", "AttachVolume i-0clone vol-0new2",
                     "StartInstances i-0clone"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
