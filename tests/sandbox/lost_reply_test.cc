// Faults that lose a reply after the work is done, calls held in flight,
// which account signed, and a state dump that stays JSON whatever a
// request carried.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "signed_client.h"
#include "support/sandbox_process.h"
#include "test_world.h"

namespace {

using sandbox_test::call_options;
using sandbox_test::ec2_call;
using test_support::http_reply;
using test_support::sandbox_process;

// Scans the dumped instances for the ID. An absent instance comes back as "<gone>", so a
// comparison fails with a readable value instead of throwing.
std::string instance_state(const nlohmann::json& state, const std::string& id) {
  for (const auto& i : state["instances"])
    if (i["id"] == id) return i["state"];
  return "<gone>";
}

const cloud::query_params detach_data = {{"Action", "DetachVolume"},
                                         {"VolumeId", sandbox_test::running_data}};
// Sent twice in one test: the first reply is lost, the second must answer 200 although the
// instance is already stopping.
const cloud::query_params stop_running = {{"Action", "StopInstances"},
                                          {"InstanceId.1", sandbox_test::running_instance}};

// A status of 0 stands for no HTTP answer at all, as in the "closed" case; "answered_500" gets a
// reply that hides the completed work.
struct drop_case {
  const char* name;
  nlohmann::json fault;
  int status;  // what the client sees
};

TEST(sandbox_lost_replies, apply_then_drop_carries_the_call_out_and_loses_the_reply) {
  const std::vector<drop_case> cases = {
      {"closed", {{"operation", "StopInstances"}, {"kind", "apply_then_drop"}}, 0},
      {"answered_500",
       {{"operation", "StopInstances"}, {"kind", "apply_then_drop"}, {"reply", "500"}},
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case gives a running instance and an empty call log, which the count
    // of one call below relies on.
    sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world());
    sb.add_faults(c.fault);
    http_reply r = ec2_call(sb.port(), stop_running);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find("<StopInstancesResponse"), std::string::npos) << r.body;
    nlohmann::json state = sb.state();
    // Done although unanswered.
    EXPECT_EQ(instance_state(state, sandbox_test::running_instance), "stopping");
    // Fatal, because the next check indexes the first entry.
    ASSERT_EQ(state["calls"].size(), 1u);
    EXPECT_NE(state["calls"][0]["code"].get<std::string>().find("after applied"),
              std::string::npos);
    // Only the first matching call loses its reply.
    EXPECT_EQ(ec2_call(sb.port(), stop_running).status, 200);
  }
}

TEST(sandbox_lost_replies, after_skips_matching_calls_and_first_counts_from_there) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world());
  // Calls 1 and 2 pass under "after": 2, calls 3 and 4 use up "first": 2 and get 503, and call 5
  // passes again.
  sb.add_faults(
      {{"operation", "DescribeVolumes"}, {"kind", "throttle"}, {"after", 2}, {"first", 2}});
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i)
    statuses.push_back(ec2_call(sb.port(), {{"Action", "DescribeVolumes"}}).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 503, 200}));
}

TEST(sandbox_lost_replies, a_held_call_waits_for_the_release_and_is_then_carried_out) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world());
  sb.add_faults({{"operation", "DetachVolume"}, {"kind", "hold"}});
  http_reply reply;
  // The held call blocks until the release, so it needs its own thread. That thread writes reply,
  // which must not be read before the join.
  std::thread caller([&] { reply = ec2_call(sb.port(), detach_data); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the sandbox reports the held call, for at most 30 seconds, so a call that never
  // arrives fails the checks below instead of looping forever.
  while (sb.state()["held"] != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  nlohmann::json state = sb.state();
  // Not fatal on purpose: an early return here would destroy a thread that is still joinable,
  // which ends the whole process.
  EXPECT_EQ(state["held"], 1);
  EXPECT_TRUE(state["calls"].empty()) << "a held call is not carried out yet";
  // Must come before the join, since the caller only gets its reply once the call is released.
  test_support::http_request(sb.port(), "POST", "/_sandbox/release");
  caller.join();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(sb.state()["held"], 0);
}

TEST(sandbox_lost_replies, each_call_names_the_key_that_signed_it) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world(),
                     {"--extra-key", "AKIDOTHERACCOUNT:other/secret"});
  call_options other;
  other.access_key = "AKIDOTHERACCOUNT";
  other.secret_key = "other/secret";
  EXPECT_EQ(ec2_call(sb.port(), {{"Action", "DescribeVolumes"}}).status, 200);
  EXPECT_EQ(ec2_call(sb.port(), {{"Action", "DescribeVolumes"}}, other).status, 200);
  // The known key with a wrong secret is answered 401, yet the call is still logged under the key
  // it named, hence the third entry below.
  other.secret_key = "wrong";
  EXPECT_EQ(ec2_call(sb.port(), {{"Action", "DescribeVolumes"}}, other).status, 401);
  std::vector<std::string> keys;
  const nlohmann::json state = sb.state();
  for (const auto& c : state["calls"]) keys.push_back(c["access_key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{sandbox_process::access_key, "AKIDOTHERACCOUNT",
                                            "AKIDOTHERACCOUNT"}));
}

TEST(sandbox_lost_replies, the_state_stays_json_when_a_request_holds_invalid_utf8) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world());
  // The bytes ff and fe never occur in valid UTF-8. The answer to this call is ignored; only its
  // trace in the log matters.
  ec2_call(sb.port(), {{"Action", "DescribeVolumes"}, {"VolumeId.1", "vol-\xff\xfe"}});
  http_reply r = test_support::http_request(sb.port(), "GET", "/_sandbox/state");
  ASSERT_EQ(r.status, 200);
  nlohmann::json state = nlohmann::json::parse(r.body);  // throws when it is not JSON
  ASSERT_EQ(state["calls"].size(), 1u);
  // A prefix test: rfind from position 0 can match only at the start. How the invalid bytes are
  // rendered is left open.
  EXPECT_EQ(state["calls"][0]["params"]["VolumeId.1"].get<std::string>().rfind("vol-", 0), 0u);
}

}  // namespace
