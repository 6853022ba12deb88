// Transitions that last seconds: what a describe shows before and after the
// time is up, however many calls come in between; the call counts still
// rule the transitions without a time; the knobs in the scenario and dump.
#include "sandbox/timed_lifecycle.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>

#include "sandbox/operations.h"
#include "sandbox/state.h"
#include "test_world.h"

namespace {

using sandbox::params;

// Each test gets a fresh fixture with its own world and a clock that moves only when the test
// changes now, so seconds pass without any sleeping.
struct timed_world : ::testing::Test {
  void SetUp() override {
    // The lambda reads now through this, so later changes to the field are seen at once. It must
    // not outlive the fixture, which is why TearDown puts the previous clock back.
    saved = sandbox::set_lifecycle_clock([this] { return now; });
  }
  void TearDown() override { sandbox::set_lifecycle_clock(saved); }

  // Builds a new world from the shared scenario with this lifecycle object set in it. Call it
  // before the first request, since it replaces whatever w held.
  void load(const char* lifecycle) {
    nlohmann::json scenario = sandbox_test::test_world();
    scenario["lifecycle"] = nlohmann::json::parse(lifecycle);
    w = sandbox::world_from_json(scenario);
  }

  std::string call(params p, const std::string& xpath = "") {
    p["Version"] = "2016-11-15";
    std::string body = sandbox::perform(w, p, "req-1");
    if (xpath.empty()) return body;
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(body.c_str())) << body;
    pugi::xpath_node n = doc.select_node(xpath.c_str());
    return n ? n.node().text().get() : "<none>";
  }

  // These helpers are real describe requests, so each use also counts as a call against the
  // count-based knobs.
  std::string instance_state(const std::string& id) {
    return call({{"Action", "DescribeInstances"}, {"InstanceId.1", id}},
                "//instancesSet/item/instanceState/name");
  }
  std::string attachment_state(const std::string& volume) {
    return call({{"Action", "DescribeVolumes"}, {"VolumeId.1", volume}},
                "//volumeSet/item/attachmentSet/item/status");
  }
  std::string volume_state(const std::string& volume) {
    return call({{"Action", "DescribeVolumes"}, {"VolumeId.1", volume}}, "//volumeSet/item/status");
  }

  double now = 1000;
  sandbox::lifecycle_clock saved;
  sandbox::world w;
};

TEST_F(timed_world, a_timed_stop_lasts_its_seconds_however_often_it_is_asked) {
  load(R"({"instance_stopping_seconds": 20, "instance_stopping_describes": 0})");
  call({{"Action", "StopInstances"}, {"InstanceId.1", sandbox_test::running_instance}});
  // Fifty describes at the same instant show that neither the number of calls nor the zero
  // describe count ends the stop. The clock then goes from 1000 to 1019.9, still stopping, and on
  // to 1020, stopped.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(instance_state(sandbox_test::running_instance), "stopping") << i;
  now += 19.9;
  EXPECT_EQ(instance_state(sandbox_test::running_instance), "stopping");
  now += 0.1;
  EXPECT_EQ(instance_state(sandbox_test::running_instance), "stopped");
}

TEST_F(timed_world, timed_detach_and_attach_settle_after_their_seconds) {
  // The call counts of 100 are far above the calls made here, so a change that settles after 3
  // seconds can only come from the clock.
  load(R"({"volume_detaching_seconds": 3, "volume_attaching_seconds": 3,
           "volume_detaching_calls": 100, "volume_attaching_calls": 100})");
  const std::string stopped = sandbox_test::stopped_instance;
  const std::string root = sandbox_test::stopped_root;
  call({{"Action", "DetachVolume"}, {"VolumeId", root}});
  now += 2.9;
  EXPECT_EQ(attachment_state(root), "detaching");
  now += 0.1;
  EXPECT_EQ(volume_state(root), "available");
  // A detached volume has no attachment item left, so the xpath finds nothing.
  EXPECT_EQ(attachment_state(root), "<none>");

  call({{"Action", "AttachVolume"},
        {"VolumeId", root},
        {"InstanceId", stopped},
        {"Device", "/dev/xvda"}});
  // The attach begins at 1003, where the detach ended: it is still attaching at 1005.5 and
  // attached at 1006.
  EXPECT_EQ(attachment_state(root), "attaching");
  now += 2.5;
  EXPECT_EQ(attachment_state(root), "attaching");
  now += 0.5;
  EXPECT_EQ(attachment_state(root), "attached");
}

TEST_F(timed_world, transitions_without_seconds_keep_their_call_counts) {
  load(R"({"volume_detaching_seconds": 3, "instance_stopping_describes": 2,
           "volume_attaching_calls": 1})");
  // Stopping has no time: the describes count, and the clock does not matter.
  call({{"Action", "StopInstances"}, {"InstanceId.1", sandbox_test::running_instance}});
  // With a count of 2, two describes still show the old state and the third shows the new one. The
  // attach below has a count of 1, so its second describe is already settled.
  EXPECT_EQ(instance_state(sandbox_test::running_instance), "stopping");
  EXPECT_EQ(instance_state(sandbox_test::running_instance), "stopping");
  EXPECT_EQ(instance_state(sandbox_test::running_instance), "stopped");

  call({{"Action", "AttachVolume"},
        {"VolumeId", sandbox_test::spare_zone_a},
        {"InstanceId", sandbox_test::stopped_instance},
        {"Device", "/dev/sdg"}});
  EXPECT_EQ(attachment_state(sandbox_test::spare_zone_a), "attaching");
  EXPECT_EQ(attachment_state(sandbox_test::spare_zone_a), "attached");
}

TEST_F(timed_world, the_knobs_come_from_the_scenario_and_go_to_the_dump) {
  load(R"({"instance_stopping_seconds": 20, "volume_attaching_seconds": 1.5})");
  nlohmann::json dump = sandbox::world_to_json(w);
  EXPECT_EQ(dump["lifecycle"]["instance_stopping_seconds"], 20.0);
  EXPECT_EQ(dump["lifecycle"]["volume_attaching_seconds"], 1.5);
  // A knob the scenario leaves out is dumped as zero, not omitted.
  EXPECT_EQ(dump["lifecycle"]["volume_detaching_seconds"], 0.0);
  EXPECT_EQ(sandbox::world_from_json(dump).knobs.seconds.volume_attaching, 1.5);

  for (const char* bad :
       {R"({"volume_detaching_seconds": -1})", R"({"instance_pending_seconds": "soon"})"}) {
    nlohmann::json scenario = sandbox_test::test_world();
    scenario["lifecycle"] = nlohmann::json::parse(bad);
    try {
      sandbox::world_from_json(scenario);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      // The message has to name the kind of knob at fault. The JSON library's own exceptions do
      // not derive from std::runtime_error, so one leaking out of the loader would miss this catch
      // and fail the test.
      EXPECT_NE(std::string(e.what()).find("_seconds"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
