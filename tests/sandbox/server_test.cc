// The sandbox over HTTP, through the real executable: which requests it
// lets in, how it pages, and how scripted faults reach a client.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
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

// Gives "" when nothing matches the path, which callers read as an absent element, and a marker
// that equals no expected code when the body is not XML.
std::string xml_text(const std::string& body, const char* xpath) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return "<not xml>";
  return doc.select_node(xpath).node().text().get();
}

std::string error_code(const http_reply& r) {
  return xml_text(r.body, "/Response/Errors/Error/Code");
}

// Asks the sandbox for its own state instead of sending a DescribeInstances, so the check uses up
// no scripted fault and adds no entry to the recorded calls.
std::string instance_state(const sandbox_process& sb, const std::string& id) {
  nlohmann::json state = sb.state();
  for (const auto& i : state["instances"])
    if (i["id"] == id) return i["state"];
  return "<gone>";
}

// A call that changes the world, so that one wrongly let in shows up as an instance that is no
// longer running.
const cloud::query_params stop_running = {{"Action", "StopInstances"},
                                          {"InstanceId.1", sandbox_test::running_instance}};

struct auth_case {
  const char* name;
  call_options options;
  std::string code;
};

// Each case spoils one thing in an otherwise good call. Assigning {} to o before each new case
// restores the defaults, or a change such as sign = false would carry over and hide what the next
// case is meant to test.
std::vector<auth_case> auth_cases() {
  std::vector<auth_case> cases;
  call_options o;
  o.sign = false;
  cases.push_back({"unsigned", o, "AuthFailure"});
  o = {};
  o.secret_key = "not-the-sandbox-secret";
  cases.push_back({"wrong_secret", o, "AuthFailure"});
  o = {};
  o.access_key = "AKIDSOMEONEELSE";
  cases.push_back({"unknown_access_key", o, "AuthFailure"});
  o = {};
  o.service = "s3";
  cases.push_back({"other_service", o, "AuthFailure"});
  o = {};
  // The replacement has the same length and leaves a well-formed ID, so the changed body can be
  // told only by its signature.
  o.tamper = [](std::string& body) { body.replace(body.find("i-0"), 3, "i-1"); };
  cases.push_back({"body_changed_after_signing", o, "AuthFailure"});
  // Region names of no AWS form, so that a mistyped region fails as it
  // would against EC2.
  for (const char* region : {"useast1", "us-east1", "US-EAST-1", "us-east-1a", "us_east_1", ""}) {
    o = {};
    o.region = region;
    cases.push_back({"region_of_no_aws_form", o, "AuthFailure"});
  }
  o = {};
  // The signature itself is right but too old, which has its own code and, in the test below,
  // status 400 instead of 401.
  o.when = std::chrono::system_clock::now() - std::chrono::hours(1);
  cases.push_back({"signed_an_hour_ago", o, "RequestExpired"});
  return cases;
}

TEST(sandbox_signatures, bad_or_missing_signatures_are_refused_and_change_nothing) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world());
  for (const auth_case& c : auth_cases()) {
    SCOPED_TRACE(c.name);
    http_reply r = ec2_call(sb.port(), stop_running, c.options);
    EXPECT_EQ(r.status, c.code == "AuthFailure" ? 401 : 400);
    EXPECT_EQ(error_code(r), c.code);
    EXPECT_FALSE(xml_text(r.body, "/Response/RequestID").empty());
  }
  EXPECT_EQ(instance_state(sb, sandbox_test::running_instance), "running");
}

TEST(sandbox_signatures, accepts_any_region_of_the_aws_form_and_signed_get_requests) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world());
  for (const char* region :
       {"eu-west-1", "ap-southeast-2", "us-gov-west-1", "cn-north-1", "us-iso-east-1"}) {
    call_options other;
    other.region = region;
    http_reply r = ec2_call(
        sb.port(),
        {{"Action", "DescribeInstances"}, {"InstanceId.1", sandbox_test::running_instance}}, other);
    ASSERT_EQ(r.status, 200) << region << r.body;
    EXPECT_EQ(xml_text(r.body, "//instancesSet/item/instanceId"), sandbox_test::running_instance);
  }
  call_options typo;
  typo.region = "useast1";
  const http_reply refused = ec2_call(sb.port(), stop_running, typo);
  // Compared in full, down to the space at the end of the message.
  EXPECT_EQ(xml_text(refused.body, "/Response/Errors/Error/Message"),
            "Credential should be scoped to a valid region, not 'useast1'. ");

  // The same stop sent as a GET. The one before it was refused, so the state "stopping" can only
  // come from this one.
  call_options get;
  get.use_get = true;
  const http_reply r = ec2_call(sb.port(), stop_running, get);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(instance_state(sb, sandbox_test::running_instance), "stopping");
}

TEST(sandbox_signatures, other_keys_can_be_configured) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world(),
                     {"--access-key", "AKIDCUSTOM", "--secret-key", "custom/secret+key"});
  // The configured pair replaces the default one: a call signed with the default keys is now
  // refused.
  EXPECT_EQ(ec2_call(sb.port(), stop_running).status, 401);
  call_options custom;
  custom.access_key = "AKIDCUSTOM";
  custom.secret_key = "custom/secret+key";
  EXPECT_EQ(ec2_call(sb.port(), stop_running, custom).status, 200);
}

// Replaces the test world's snapshots with n of one volume. All share one start_time, so a pager
// that went by time alone would skip or repeat some.
nlohmann::json many_snapshots(int n) {
  nlohmann::json world = sandbox_test::test_world();
  world["snapshots"] = nlohmann::json::array();
  for (int i = 1; i <= n; ++i) {
    char id[32];
    // The number is hex, padded to 17 digits: 12 becomes sixteen zeros and a c. With the prefix
    // that is 22 characters, which fits the buffer.
    std::snprintf(id, sizeof id, "snap-%017x", i);
    world["snapshots"].push_back({{"id", id},
                                  {"volume_id", sandbox_test::running_data},
                                  {"start_time", "2026-12-01T00:00:00.000Z"},
                                  {"description", "run " + std::to_string(i)}});
  }
  return world;
}

std::vector<std::string> ids_in(const std::string& body) {
  pugi::xml_document doc;
  doc.load_string(body.c_str());
  std::vector<std::string> ids;
  for (auto n : doc.select_nodes("/DescribeSnapshotsResponse/snapshotSet/item/snapshotId"))
    ids.push_back(n.node().text().get());
  return ids;
}

TEST(sandbox_paging, max_results_pages_through_every_snapshot_once) {
  sandbox_process sb(OSTREL_SANDBOX, many_snapshots(12));
  const cloud::query_params query = {{"Action", "DescribeSnapshots"},
                                     {"Filter.1.Name", "volume-id"},
                                     {"Filter.1.Value.1", sandbox_test::running_data},
                                     {"MaxResults", "5"}};
  // Twelve snapshots at five a page give 5, 5 and 2. The last reply has no nextToken, which
  // xml_text returns as "" and which ends the loop.
  std::vector<std::size_t> page_sizes;
  std::vector<std::string> all;
  std::string token;
  // Ten rounds are more than the three needed; the bound only keeps a sandbox that goes on handing
  // out tokens from looping the test forever.
  for (int guard = 0; guard < 10; ++guard) {
    cloud::query_params q = query;
    // The rest of the query is repeated unchanged, because a token is accepted only with the query
    // it came from.
    if (!token.empty()) q.emplace_back("NextToken", token);
    http_reply r = ec2_call(sb.port(), q);
    ASSERT_EQ(r.status, 200) << r.body;
    auto ids = ids_in(r.body);
    page_sizes.push_back(ids.size());
    all.insert(all.end(), ids.begin(), ids.end());
    token = xml_text(r.body, "/DescribeSnapshotsResponse/nextToken");
    if (token.empty()) break;
    // The token must survive percent-encoding: it holds '=' at least.
    EXPECT_NE(token.find('='), std::string::npos);
  }
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{5, 5, 2}));
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 12u);

  cloud::query_params bad = query;
  bad.emplace_back("NextToken", "bm90IGEgdG9rZW4=");
  http_reply r = ec2_call(sb.port(), bad);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_code(r), "InvalidPaginationToken");

  // A token belongs to the query that made it.
  cloud::query_params first = query;
  http_reply p1 = ec2_call(sb.port(), first);
  // Same action and page size, but without the volume filter, so the token from the filtered query
  // does not fit.
  cloud::query_params other = {
      {"Action", "DescribeSnapshots"},
      {"MaxResults", "5"},
      {"NextToken", xml_text(p1.body, "/DescribeSnapshotsResponse/nextToken")}};
  EXPECT_EQ(error_code(ec2_call(sb.port(), other)), "InvalidPaginationToken");
}

TEST(sandbox_paging, page_size_knob_pages_even_without_max_results) {
  nlohmann::json world = many_snapshots(7);
  // The knob caps a reply at 3 of the 7 snapshots although the request sets no MaxResults, so a
  // client that ignores nextToken would miss four.
  world["lifecycle"] = {{"page_size", 3}};
  sandbox_process sb(OSTREL_SANDBOX, world);
  http_reply r = ec2_call(sb.port(), {{"Action", "DescribeSnapshots"}, {"Owner.1", "self"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(ids_in(r.body).size(), 3u);
  EXPECT_FALSE(xml_text(r.body, "/DescribeSnapshotsResponse/nextToken").empty());
}

const cloud::query_params describe_running = {{"Action", "DescribeInstances"},
                                              {"InstanceId.1", sandbox_test::running_instance}};

TEST(sandbox_faults, throttling_server_errors_and_dropped_connections_reach_the_client) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world());
  // Each fault waits for calls of its own operation. The throttle takes the first two; the
  // internal error and the close, which give no count, take one call each, as the successful
  // second tries show.
  sb.add_faults(nlohmann::json::array(
      {{{"operation", "DescribeInstances"}, {"kind", "throttle"}, {"first", 2}},
       {{"operation", "DescribeVolumes"}, {"kind", "internal_error"}},
       {{"operation", "DescribeSnapshots"}, {"kind", "close"}},
       {{"operation", "StopInstances"}, {"kind", "delay"}, {"delay_ms", 20}}}));
  for (int i = 0; i < 2; ++i) {
    http_reply r = ec2_call(sb.port(), describe_running);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(error_code(r), "RequestLimitExceeded");
  }
  EXPECT_EQ(ec2_call(sb.port(), describe_running).status, 200);

  http_reply r = ec2_call(sb.port(), {{"Action", "DescribeVolumes"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_code(r), "InternalError");
  EXPECT_EQ(ec2_call(sb.port(), {{"Action", "DescribeVolumes"}}).status, 200);

  r = ec2_call(sb.port(), {{"Action", "DescribeSnapshots"}});
  // The client helper reports status 0 when no reply came.
  EXPECT_EQ(r.status, 0) << "the connection should close without an answer";
  EXPECT_EQ(ec2_call(sb.port(), {{"Action", "DescribeSnapshots"}}).status, 200);

  // A delayed call is still carried out.
  EXPECT_EQ(ec2_call(sb.port(), stop_running).status, 200);
  EXPECT_EQ(instance_state(sb, sandbox_test::running_instance), "stopping");

  std::vector<std::string> codes;
  nlohmann::json state = sb.state();
  for (const auto& c : state["calls"]) codes.push_back(c["code"]);
  // Eight EC2 calls in the order sent, with "" for success. The dropped connection is recorded
  // too, and reading the state adds nothing.
  EXPECT_EQ(codes, (std::vector<std::string>{"RequestLimitExceeded", "RequestLimitExceeded", "",
                                             "InternalError", "", "connection closed", "", ""}));
}

TEST(sandbox_faults, nth_call_refusal_from_the_scenario_leaves_the_world_alone) {
  nlohmann::json world = sandbox_test::test_world();
  // Loaded with the scenario instead of added later. With nth 2 the first AttachVolume is carried
  // out and the second gets the scripted code and message.
  world["faults"] = {{{"operation", "AttachVolume"},
                      {"kind", "error"},
                      {"nth", 2},
                      {"code", "VolumeInUse"},
                      {"message", "vol is already attached to an instance"}}};
  sandbox_process sb(OSTREL_SANDBOX, world);
  auto attach = [&](const std::string& vol, const std::string& device) {
    return ec2_call(sb.port(), {{"Action", "AttachVolume"},
                                {"Device", device},
                                {"InstanceId", sandbox_test::stopped_instance},
                                {"VolumeId", vol}});
  };
  EXPECT_EQ(attach(sandbox_test::spare_zone_a, "/dev/sdf").status, 200);
  http_reply second = ec2_call(sb.port(), {{"Action", "AttachVolume"},
                                           {"Device", "/dev/sdg"},
                                           {"InstanceId", sandbox_test::running_instance},
                                           {"VolumeId", sandbox_test::stopped_root}});
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(error_code(second), "VolumeInUse");
  EXPECT_EQ(xml_text(second.body, "/Response/Errors/Error/Message"),
            "vol is already attached to an instance");

  nlohmann::json state = sb.state();
  // Stays 0 if the instance is missing, which fails the check below. A third device would mean
  // that the refused attach had still been made.
  std::size_t devices_of_running = 0;
  for (const auto& i : state["instances"])
    if (i["id"] == sandbox_test::running_instance)
      devices_of_running = i["block_device_mappings"].size();
  EXPECT_EQ(devices_of_running, 2u);
  // Counts both calls, the one let through as well as the one refused.
  EXPECT_EQ(state["faults"][0]["seen"], 2);
}

TEST(sandbox_faults, bad_fault_scripts_are_refused) {
  sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world());
  http_reply r = test_support::http_request(sb.port(), "POST", "/_sandbox/faults", {},
                                            R"({"operation": "AttachVolume", "kind": "explode"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("explode"), std::string::npos);
}

TEST(sandbox_state, request_log_and_state_record_what_was_asked) {
  // mkdtemp writes the real name over the X characters, so this has to be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/ostrel-sandbox-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string log = std::string(dir_template) + "/requests.jsonl";
  {
    // Lives only in this inner block, so the sandbox is ended before its log is read back.
    sandbox_process sb(OSTREL_SANDBOX, sandbox_test::test_world(), {"--log", log});
    ASSERT_EQ(ec2_call(sb.port(), describe_running).status, 200);
    ASSERT_EQ(
        ec2_call(sb.port(), {{"Action", "DetachVolume"}, {"VolumeId", sandbox_test::running_root}})
            .status,
        400);
    nlohmann::json calls = sb.state()["calls"];
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["action"], "DetachVolume");
    EXPECT_EQ(calls[1]["params"]["VolumeId"], sandbox_test::running_root);
    EXPECT_EQ(calls[1]["code"], "IncorrectInstanceState");
  }
  std::ifstream in(log);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["action"], "DescribeInstances");
  EXPECT_EQ(lines[1]["status"], 400);
  std::string text;
  // Reads the whole file as one text, so the secret key would be found anywhere in it, not just in
  // the fields the test knows.
  std::ifstream again(log);
  text.assign(std::istreambuf_iterator<char>(again), {});
  EXPECT_EQ(text.find(sandbox_process::secret_key), std::string::npos);
  // The file goes first, as rmdir removes only an empty directory.
  std::remove(log.c_str());
  rmdir(dir_template);
}

TEST(sandbox_state, a_state_dump_seeds_the_same_world) {
  sandbox_process first(OSTREL_SANDBOX, sandbox_test::test_world());
  // A detach makes the dumped world differ from the test world, so a sandbox that ignored its seed
  // could not pass.
  ASSERT_EQ(
      ec2_call(first.port(), {{"Action", "DetachVolume"}, {"VolumeId", sandbox_test::running_data}})
          .status,
      200);
  nlohmann::json dump = first.state();
  // Calls and faults are the record of one run and not part of the world, so they are taken out of
  // both dumps before comparing.
  dump.erase("calls");
  dump.erase("faults");
  sandbox_process second(OSTREL_SANDBOX, dump);
  nlohmann::json again = second.state();
  again.erase("calls");
  again.erase("faults");
  EXPECT_EQ(again, dump);
}

TEST(sandbox_state, a_broken_scenario_stops_the_sandbox_with_a_reason) {
  nlohmann::json world = sandbox_test::test_world();
  // Points the device at a volume the world does not hold. The refusal reaches the test as an
  // exception from the sandbox_process constructor.
  world["instances"][0]["block_device_mappings"][0]["volume_id"] = "vol-0000000000000dead";
  EXPECT_THROW(sandbox_process(OSTREL_SANDBOX, world), std::runtime_error);
}

}  // namespace
