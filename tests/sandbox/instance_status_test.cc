// DescribeInstanceStatus in the sandbox: the checks of an instance that
// comes to running initialize for the lifecycle's describes or seconds,
// then show what the scenario has them come to; stopped instances only
// with IncludeAllInstances, and with not-applicable checks; the knobs in
// the scenario and the dump.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>

#include "sandbox/operations.h"
#include "sandbox/state.h"
#include "sandbox/timed_lifecycle.h"
#include "test_world.h"

namespace {

using sandbox::params;
using sandbox_test::running_instance;
using sandbox_test::stopped_instance;

// The checks of one item as one line: "running instance=ok system=ok
// ebs=ok" with each check's reachability detail where there is one.
std::string item_line(const pugi::xml_node& item) {
  std::string out = item.child("instanceState").child_value("name");
  for (const char* name : {"instanceStatus", "systemStatus", "attachedEbsStatus"}) {
    const pugi::xml_node summary = item.child(name);
    // A check the reply leaves out is left out of the line too. With attached_ebs set to "" the
    // line therefore ends after systemStatus.
    if (!summary) continue;
    out += std::string(" ") + name + "=" + summary.child_value("status");
    const pugi::xml_node detail = summary.child("details").child("item");
    if (detail)
      out +=
          std::string("(") + detail.child_value("name") + " " + detail.child_value("status") + ")";
  }
  return out;
}

// Runs the operations in process, with no HTTP or signatures: load builds a world from the test
// scenario, call performs a request on it, and statuses and status turn the XML into lines to
// compare. Time comes from now, so a test moves it by hand.
struct instance_status : ::testing::Test {
  void SetUp() override {
    // The lambda holds this, so it reads now afresh at each call, and it must not outlive the
    // fixture. That is why the clock it replaces is kept and put back in TearDown.
    saved = sandbox::set_lifecycle_clock([this] { return now; });
  }
  void TearDown() override { sandbox::set_lifecycle_clock(saved); }

  void load(const char* lifecycle = "{}", const char* running_checks = nullptr) {
    nlohmann::json scenario = sandbox_test::test_world();
    scenario["lifecycle"] = nlohmann::json::parse(lifecycle);
    // Index 0 has to be the running instance, as the callers compare its line after giving it
    // checks of its own.
    if (running_checks)
      scenario["instances"][0]["status_checks"] = nlohmann::json::parse(running_checks);
    w = sandbox::world_from_json(scenario);
  }

  // A refusal leaves here as a thrown sandbox::ec2_error, not as an XML error body.
  std::string call(params p) {
    p["Version"] = "2016-11-15";
    return sandbox::perform(w, p, "req-1");
  }

  // One line per listed instance, "ID: line".
  std::vector<std::string> statuses(std::vector<std::string> ids, bool include_all = true) {
    params p{{"Action", "DescribeInstanceStatus"}};
    // Request lists count from 1, so ids[0] goes out as InstanceId.1. With no ids the request
    // names no instance.
    for (std::size_t i = 0; i < ids.size(); ++i) p["InstanceId." + std::to_string(i + 1)] = ids[i];
    if (include_all) p["IncludeAllInstances"] = "true";
    const std::string body = call(p);
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(body.c_str())) << body;
    std::vector<std::string> out;
    for (const auto& item :
         doc.child("DescribeInstanceStatusResponse").child("instanceStatusSet").children("item"))
      out.push_back(std::string(item.child_value("instanceId")) + ": " + item_line(item));
    return out;
  }
  // Each use sends one real describe and so uses up one of the counted pending or initializing
  // describes. From the single line "ID: text" it cuts off the ID and the two characters after it;
  // any other number of lines comes back as text such as "<0 items>", which matches no expected
  // line.
  std::string status(const std::string& id) {
    auto lines = statuses({id});
    return lines.size() == 1 ? lines[0].substr(id.size() + 2)
                             : "<" + std::to_string(lines.size()) + " items>";
  }

  void start_stopped() { call({{"Action", "StartInstances"}, {"InstanceId.1", stopped_instance}}); }

  double now = 1000;
  sandbox::lifecycle_clock saved;
  sandbox::world w;
};

const std::string all_ok =
    "running instanceStatus=ok(reachability passed) systemStatus=ok(reachability passed) "
    "attachedEbsStatus=ok(reachability passed)";
const std::string all_initializing =
    "running instanceStatus=initializing(reachability initializing) "
    "systemStatus=initializing(reachability initializing) "
    "attachedEbsStatus=initializing(reachability initializing)";

TEST_F(instance_status, a_running_instance_of_the_scenario_has_passed_its_checks) {
  load();
  EXPECT_EQ(status(running_instance), all_ok);
}

TEST_F(instance_status, stopped_instances_are_listed_only_when_all_are_asked_for) {
  load();
  EXPECT_EQ(statuses({running_instance, stopped_instance}, false),
            (std::vector<std::string>{std::string(running_instance) + ": " + all_ok}));
  EXPECT_EQ(statuses({stopped_instance}),
            (std::vector<std::string>{
                std::string(stopped_instance) +
                ": stopped instanceStatus=not-applicable systemStatus=not-applicable "
                "attachedEbsStatus=not-applicable"}));
  EXPECT_EQ(statuses({}, false).size(), 1u) << "without IDs: every running instance";
}

TEST_F(instance_status, checks_initialize_for_the_lifecycle_describes_once_it_runs) {
  // Four describes follow the start: the first uses up the one pending describe, the second and
  // third the two initializing ones, and the fourth shows the outcome.
  load(R"({"instance_pending_describes": 1, "status_initializing_describes": 2})");
  start_stopped();
  EXPECT_EQ(status(stopped_instance),
            "pending instanceStatus=not-applicable systemStatus=not-applicable "
            "attachedEbsStatus=not-applicable");
  // The describe that shows it running is the first of the checks' two.
  EXPECT_EQ(status(stopped_instance), all_initializing);
  EXPECT_EQ(status(stopped_instance), all_initializing);
  EXPECT_EQ(status(stopped_instance), all_ok);
}

TEST_F(instance_status, timed_checks_initialize_for_their_seconds_however_often_asked) {
  // Both describe counts are 0, so only the seconds hold the checks back. The clock stands at 1000
  // for all five describes; at 1030, exactly 30 seconds on, the checks are already done.
  load(R"({"instance_pending_describes": 0, "status_initializing_describes": 0,
           "status_initializing_seconds": 30})");
  start_stopped();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status(stopped_instance), all_initializing) << i;
  now += 30;
  EXPECT_EQ(status(stopped_instance), all_ok);
}

TEST_F(instance_status, checks_come_to_what_the_scenario_says) {
  // The lifecycle's status_checks apply to instances in general, and an instance's own win check
  // by check. In the third row the instance check is the instance's own, attached_ebs comes from
  // the lifecycle, and system, set by neither, is ok.
  struct {
    const char* lifecycle;
    const char* own;  // the running instance's own status_checks
    std::string shown;
  } cases[] = {
      {R"({"status_checks": {"instance": "impaired"}})", nullptr,
       "running instanceStatus=impaired(reachability failed) systemStatus=ok(reachability "
       "passed) attachedEbsStatus=ok(reachability passed)"},
      {"{}", R"({"system": "impaired", "attached_ebs": ""})",
       "running instanceStatus=ok(reachability passed) systemStatus=impaired(reachability "
       "failed)"},
      {R"({"status_checks": {"attached_ebs": "impaired"}})", R"({"instance": "insufficient-data"})",
       "running instanceStatus=insufficient-data(reachability insufficient-data) "
       "systemStatus=ok(reachability passed) attachedEbsStatus=impaired(reachability failed)"},
  };
  for (const auto& c : cases) {
    load(c.lifecycle, c.own);
    EXPECT_EQ(status(running_instance), c.shown) << c.lifecycle;
  }
}

TEST_F(instance_status, a_launched_instance_initializes_then_shows_the_lifecycle_outcome) {
  // With no pending describes the new instance runs at its first describe, which is also its one
  // initializing describe. The second shows the lifecycle's outcome, as the RunInstances call
  // names no checks.
  load(R"({"instance_pending_describes": 0, "status_initializing_describes": 1,
           "status_checks": {"system": "impaired"}})");
  const std::string body = call({{"Action", "RunInstances"},
                                 {"ImageId", "ami-00000000000000001"},
                                 {"MinCount", "1"},
                                 {"MaxCount", "1"}});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body.c_str()));
  const std::string id = doc.select_node("//instancesSet/item/instanceId").node().text().get();
  EXPECT_EQ(status(id), all_initializing);
  EXPECT_EQ(status(id),
            "running instanceStatus=ok(reachability passed) systemStatus=impaired(reachability "
            "failed) attachedEbsStatus=ok(reachability passed)");
}

TEST_F(instance_status, an_unknown_instance_is_refused_as_ec2_does) {
  load();
  // The error passes through call and statuses uncaught, so the code is checked on the exception
  // itself; reaching ADD_FAILURE means the unknown ID was accepted.
  try {
    statuses({"i-0000000000000dead"});
    ADD_FAILURE() << "no refusal";
  } catch (const sandbox::ec2_error& e) {
    EXPECT_EQ(e.code, "InvalidInstanceID.NotFound");
  }
}

TEST_F(instance_status, the_knobs_are_read_and_dumped) {
  load(R"({"status_initializing_describes": 4, "status_initializing_seconds": 12,
           "status_checks": {"instance": "impaired", "attached_ebs": ""}})",
       R"({"system": "insufficient-data"})");
  const nlohmann::json dump = sandbox::world_to_json(w);
  EXPECT_EQ(dump["lifecycle"]["status_initializing_describes"], 4);
  EXPECT_EQ(dump["lifecycle"]["status_initializing_seconds"], 12.0);
  EXPECT_EQ(dump["lifecycle"]["status_checks"],
            (nlohmann::json{{"instance", "impaired"}, {"system", "ok"}, {"attached_ebs", ""}}));
  // An instance's own checks are dumped already merged: only system was given here, and the other
  // two come from the lifecycle.
  EXPECT_EQ(dump["instances"][0]["status_checks"],
            (nlohmann::json{
                {"instance", "impaired"}, {"system", "insufficient-data"}, {"attached_ebs", ""}}));
  // An instance without checks of its own is not given a copy of the lifecycle's in the dump.
  EXPECT_EQ(dump["instances"][1]["status_checks"], nullptr);
  // A dump seeds the same world.
  const sandbox::world again = sandbox::world_from_json(dump);
  EXPECT_EQ(sandbox::world_to_json(again), dump);

  // Three ways to be wrong: an unknown status, an empty one for system although attached_ebs may
  // have it, and a string where an object is needed.
  for (const char* bad : {R"({"status_checks": {"instance": "broken"}})",
                          R"({"status_checks": {"system": ""}})", R"({"status_checks": "ok"})"}) {
    nlohmann::json scenario = sandbox_test::test_world();
    scenario["lifecycle"] = nlohmann::json::parse(bad);
    EXPECT_THROW(sandbox::world_from_json(scenario), std::runtime_error) << bad;
  }
}

}  // namespace
