// Volume initialization in the sandbox: CreateVolume's
// VolumeInitializationRate checked as EC2 does, a new volume loaded at that
// rate, at once from a snapshot with fast snapshot restore enabled in its
// zone, or at the default rate; DescribeVolumeStatus with the progress on
// the sandbox's clock and an estimate for provisioned rates only; and
// DescribeFastSnapshotRestores by snapshot and zone.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "sandbox/operations.h"
#include "sandbox/state.h"
#include "sandbox/timed_lifecycle.h"
#include "test_world.h"

namespace {

using sandbox::params;

// Each test gets a fresh world and a clock that stands still until the test adds seconds to now,
// so progress can be checked exactly and without sleeping.
struct volume_initialization : ::testing::Test {
  void SetUp() override {
    // The lambda reads now at each call, so a later change to it takes effect at once. It holds a
    // pointer to this fixture, which is why TearDown must put the saved clock back before the
    // fixture is destroyed.
    saved = sandbox::set_lifecycle_clock([this] { return now; });
    nlohmann::json scenario = sandbox_test::test_world();
    // snap-…01 is 8 GiB: fast snapshot restore in us-east-1a only.
    scenario["snapshots"][0]["fast_snapshot_restores"] = {{"us-east-1a", "enabled"},
                                                          {"us-east-1b", "enabling"}};
    // At 64 MiB/s the 8 GiB snapshot, 8192 MiB, takes 128 s to load, half the speed of the 128
    // MiB/s volume it is compared with.
    scenario["lifecycle"] = {{"initialization_default_mib_per_s", 64}};
    w = sandbox::world_from_json(scenario);
  }
  void TearDown() override { sandbox::set_lifecycle_clock(saved); }

  // An ec2_error is not caught here: tests of refusals catch it themselves, and in the others it
  // fails the test.
  std::string call(params p) {
    p["Version"] = "2016-11-15";
    return sandbox::perform(w, p, "req-1");
  }

  std::string create(const std::string& zone, const char* rate = nullptr) {
    params p{{"Action", "CreateVolume"},
             {"AvailabilityZone", zone},
             {"SnapshotId", "snap-00000000000000001"},
             {"VolumeType", "gp3"}};
    // A null rate leaves the parameter out altogether, which is how a test asks for the default
    // rate or for fast snapshot restore.
    if (rate) p["VolumeInitializationRate"] = rate;
    pugi::xml_document doc;
    const std::string body = call(p);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(doc.load_string(body.c_str())) << body;
    return doc.child("CreateVolumeResponse").child_value("volumeId");
  }

  // "type progress [estimate]" per volume, "-" without details.
  std::vector<std::string> status(const std::vector<std::string>& ids) {
    params p{{"Action", "DescribeVolumeStatus"}};
    // List parameters of the Query API count from 1, so ids[0] goes out as VolumeId.1.
    for (std::size_t i = 0; i < ids.size(); ++i) p["VolumeId." + std::to_string(i + 1)] = ids[i];
    const std::string body = call(p);
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(body.c_str())) << body;
    std::vector<std::string> out;
    // The lines come out in the order of the reply, not in the order of ids, so expected lists
    // must follow the reply.
    for (const auto& item :
         doc.child("DescribeVolumeStatusResponse").child("volumeStatusSet").children("item")) {
      EXPECT_STREQ(item.child("volumeStatus").child_value("status"), "ok");
      const pugi::xml_node d = item.child("initializationStatusDetails");
      if (!d) {
        out.push_back("-");
        continue;
      }
      std::string line =
          std::string(d.child_value("initializationType")) + " " + d.child_value("progress");
      // The presence of the element is tested, not its value: an estimate of 0 is still printed,
      // as in "provisioned-rate 100 0", while a default-rate volume has no third word.
      if (d.child("estimatedTimeToCompleteInSeconds"))
        line += std::string(" ") + d.child_value("estimatedTimeToCompleteInSeconds");
      out.push_back(line);
    }
    return out;
  }

  double now = 1000;
  sandbox::lifecycle_clock saved;
  sandbox::world w;
};

TEST_F(volume_initialization, a_rate_outside_what_ec2_takes_is_refused_with_its_error) {
  struct {
    const char* rate;
    // 99 and 301 lie just outside the two ends of the range. 0 is refused like them and not read
    // as "no rate given".
    const char* code;
  } cases[] = {{"99", "InvalidParameterValue"},
               {"301", "InvalidParameterValue"},
               {"0", "InvalidParameterValue"}};
  for (const auto& c : cases) {
    try {
      create("us-east-1a", c.rate);
      // Reached only when create() did not throw; without it a rate wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << c.rate << " was taken";
    } catch (const sandbox::ec2_error& e) {
      EXPECT_EQ(e.code, c.code) << c.rate;
      EXPECT_NE(std::string(e.what()).find("must be between 100 and 300 MiB/s"), std::string::npos)
          << e.what();
    }
  }
  // Nor for an empty volume, nor anywhere in a region without the feature.
  try {
    call({{"Action", "CreateVolume"},
          {"AvailabilityZone", "us-east-1a"},
          {"Size", "8"},
          {"VolumeInitializationRate", "200"}});
    ADD_FAILURE() << "an empty volume took a rate";
  } catch (const sandbox::ec2_error& e) {
    EXPECT_EQ(e.code, "InvalidParameterCombination");
  }
  // 200 is within the range and the volume comes from a snapshot, so this switch is the only
  // reason left for the refusal.
  w.knobs.initialization_rate_supported = false;
  try {
    create("us-east-1a", "200");
    ADD_FAILURE() << "a region without the feature took a rate";
  } catch (const sandbox::ec2_error& e) {
    EXPECT_EQ(e.code, "InvalidParameter");
  }
  // Compared with a freshly built test world: none of the refused calls may have added a volume.
  EXPECT_EQ(w.volumes.size(), sandbox_test::test_world()["volumes"].size());
}

TEST_F(volume_initialization, progress_follows_the_clock_and_the_rate) {
  const std::string rated = create("us-east-1b", "128");  // 8 GiB: 64 s
  const std::string fast = create("us-east-1a");          // enabled there: at once
  const std::string slow = create("us-east-1b");          // only enabling there: 64 MiB/s
  // This volume was not made from a snapshot, so it has no initialization details and shows as
  // "-".
  const std::string empty = sandbox_test::spare_zone_a;
  // Listed in the account's order, the seeded empty volume first.
  EXPECT_EQ(status({rated, fast, slow, empty}),
            (std::vector<std::string>{"-", "provisioned-rate 0 64", "default 100", "default 0"}));
  // After 16 s the rated volume has loaded 16 * 128 = 2048 of 8192 MiB, 25%, with 48 s to go. The
  // default one has 1024 MiB, 12.5%, and the fraction is dropped in the reply.
  now += 16;
  EXPECT_EQ(status({rated, slow}),
            (std::vector<std::string>{"provisioned-rate 25 48", "default 12"}));
  // 64 s in total: the rated volume is just complete, and the default one is at 4096 of 8192 MiB.
  now += 48;
  EXPECT_EQ(status({rated, slow}),
            (std::vector<std::string>{"provisioned-rate 100 0", "default 50"}));
  // Far beyond both loading times, to show that progress stops at 100 and the estimate at 0.
  now += 1000;
  EXPECT_EQ(status({rated, slow}),
            (std::vector<std::string>{"provisioned-rate 100 0", "default 100"}));
  // DescribeVolumes shows the rate asked for.
  const std::string body = call({{"Action", "DescribeVolumes"}, {"VolumeId.1", rated}});
  EXPECT_NE(body.find("<volumeInitializationRate>128</volumeInitializationRate>"),
            std::string::npos)
      << body;
  // The dump keeps it, so that a dump seeds another run.
  const auto j = sandbox::world_to_json(w);
  // Without this flag the loop would pass without checking anything if the volume were absent from
  // the dump.
  bool seen = false;
  for (const auto& v : j.at("volumes"))
    if (v.at("id") == rated) {
      seen = true;
      EXPECT_EQ(v.at("initialization").at("type"), "provisioned-rate");
      EXPECT_EQ(v.at("initialization").at("progress"), 100.0);
    }
  EXPECT_TRUE(seen);
}

TEST_F(volume_initialization, fast_snapshot_restores_are_listed_by_snapshot_and_zone) {
  // Values within one filter are alternatives, while both filters must match. The us-east-1a entry
  // of the first snapshot therefore drops out, and its us-east-1b entry is listed although it is
  // still "enabling".
  const std::string body = call({{"Action", "DescribeFastSnapshotRestores"},
                                 {"Filter.1.Name", "snapshot-id"},
                                 {"Filter.1.Value.1", "snap-00000000000000001"},
                                 {"Filter.1.Value.2", "snap-00000000000000002"},
                                 {"Filter.2.Name", "availability-zone"},
                                 {"Filter.2.Value.1", "us-east-1b"}});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body.c_str())) << body;
  std::vector<std::string> items;
  for (const auto& item : doc.child("DescribeFastSnapshotRestoresResponse")
                              .child("fastSnapshotRestoreSet")
                              .children("item"))
    items.push_back(std::string(item.child_value("snapshotId")) + " " +
                    item.child_value("availabilityZone") + " " + item.child_value("state"));
  EXPECT_EQ(items, (std::vector<std::string>{"snap-00000000000000001 us-east-1b enabling"}));
}

}  // namespace
