// Compares the client's request parameters and signatures with what botocore
// produces for the same inputs, by running botocore_reference.py under the
// system interpreter. Skipped where that interpreter or botocore is missing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "cloud/ec2_client_internal.h"
#include "cloud/ec2_wire.h"
#include "cloud/sigv4.h"

namespace cloud {
namespace {

using nlohmann::json;

// This path and the script's are pasted unquoted into a shell command in ask_botocore, so both
// must be free of spaces and shell metacharacters.
const std::string python = OSTREL_SYSTEM_PYTHON;
const std::string script = std::string(OSTREL_CLOUD_TEST_DIR) + "/botocore_reference.py";

// Runs the reference script; nullopt (after GTEST_SKIP) when botocore is not
// there to ask.
std::optional<json> ask_botocore(const std::string& mode, const json& input) {
  // An interpreter that cannot be executed gives nullopt, which the tests turn into a skip rather
  // than a failure.
  if (access(python.c_str(), X_OK) != 0) return std::nullopt;
  // mkstemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  char path[] = "/tmp/ostrel-botocore-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  // The stream is a temporary that is flushed and closed at the end of this statement, so the
  // whole input is on disk before the command below opens it.
  std::ofstream(path) << input.dump();
  // The input goes through a file because popen with "r" gives a pipe in one direction. Folding
  // stderr into the output puts a Python traceback into the exception text below; it also means a
  // successful run must print nothing besides its JSON.
  std::string command = python + " " + script + " " + mode + " < " + path + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[4096];
  while (pipe && fgets(buf, sizeof buf, pipe)) output += buf;
  // When popen fails the status becomes -1. That does not count as a normal exit, so it passes the
  // check for exit code 3 and ends in the exception below.
  int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  // Exit code 3 is how the script says that botocore cannot be used, and it leads to a skip. Any
  // other nonzero status is a real failure and throws with the captured output.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (status != 0) throw std::runtime_error("reference script failed: " + output);
  return json::parse(output).at("results");
}

// ---- the same inputs as botocore's parameter dictionaries -------------------

template <class T>
void put(json& j, const char* key, const std::optional<T>& v) {
  // An unset optional leaves its key out altogether. Storing a JSON null instead would hand
  // botocore a parameter that has a value.
  if (v) j[key] = *v;
}

json tags_json(const std::vector<tag>& tags) {
  // Starting from an explicit array keeps an empty tag list as [] where a default-constructed json
  // would stay null. The untagged volume case depends on this.
  json out = json::array();
  for (const auto& t : tags) out.push_back({{"Key", t.Key}, {"Value", t.Value}});
  return out;
}

json tag_specs_json(const std::vector<tag_specification>& specs) {
  json out = json::array();
  for (const auto& s : specs)
    out.push_back({{"ResourceType", s.ResourceType}, {"Tags", tags_json(s.Tags)}});
  return out;
}

// In these overloads a braced list of name and value pairs becomes a JSON object. The keys must be
// spelled as botocore's parameter names, not as they appear on the wire, where for example Filters
// turns into Filter.1.Name.
json as_json(const describe_instances_request& r) { return {{"InstanceIds", r.InstanceIds}}; }
json as_json(const describe_volumes_request& r) { return {{"VolumeIds", r.VolumeIds}}; }
json as_json(const stop_instances_request& r) { return {{"InstanceIds", r.InstanceIds}}; }
json as_json(const start_instances_request& r) { return {{"InstanceIds", r.InstanceIds}}; }
json as_json(const detach_volume_request& r) { return {{"VolumeId", r.VolumeId}}; }
json as_json(const attach_volume_request& r) {
  return {{"Device", r.Device}, {"InstanceId", r.InstanceId}, {"VolumeId", r.VolumeId}};
}

json as_json(const describe_snapshots_request& r) {
  json filters = json::array();
  for (const auto& f : r.Filters) filters.push_back({{"Name", f.Name}, {"Values", f.Values}});
  json j = {{"Filters", filters}, {"SnapshotIds", r.SnapshotIds}};
  // OwnerIds is dropped when empty, whereas Filters and SnapshotIds are passed even as empty
  // lists, so botocore's handling of empty lists is compared too.
  if (!r.OwnerIds.empty()) j["OwnerIds"] = r.OwnerIds;
  return j;
}

json as_json(const run_instances_request& r) {
  json j;
  put(j, "ImageId", r.ImageId);
  put(j, "InstanceType", r.InstanceType);
  put(j, "KeyName", r.KeyName);
  // The counts and the security group list are not optional here and are written unconditionally,
  // unlike the fields that go through put().
  j["MaxCount"] = r.MaxCount;
  j["MinCount"] = r.MinCount;
  j["SecurityGroupIds"] = r.SecurityGroupIds;
  put(j, "SubnetId", r.SubnetId);
  j["TagSpecifications"] = tag_specs_json(r.TagSpecifications);
  // The object is created as soon as the outer optional is set, so a structure with no members set
  // reaches botocore as {} and not as an absent parameter.
  if (r.InstanceMarketOptions) {
    j["InstanceMarketOptions"] = json::object();
    put(j["InstanceMarketOptions"], "MarketType", r.InstanceMarketOptions->MarketType);
  }
  if (r.IamInstanceProfile) {
    j["IamInstanceProfile"] = json::object();
    put(j["IamInstanceProfile"], "Arn", r.IamInstanceProfile->Arn);
    put(j["IamInstanceProfile"], "Name", r.IamInstanceProfile->Name);
  }
  put(j, "ClientToken", r.ClientToken);
  return j;
}

json as_json(const create_volume_request& r) {
  json j = {{"AvailabilityZone", r.AvailabilityZone}};
  put(j, "SnapshotId", r.SnapshotId);
  put(j, "VolumeType", r.VolumeType);
  put(j, "Size", r.Size);
  j["TagSpecifications"] = tag_specs_json(r.TagSpecifications);
  put(j, "Iops", r.Iops);
  put(j, "Throughput", r.Throughput);
  put(j, "ClientToken", r.ClientToken);
  return j;
}

json as_json(const modify_instance_attribute_request& r) {
  json mappings = json::array();
  for (const auto& m : r.BlockDeviceMappings) {
    // This starts as null and turns into an object when the first key is stored.
    json e;
    put(e, "DeviceName", m.DeviceName);
    if (m.Ebs) {
      e["Ebs"] = json::object();
      put(e["Ebs"], "DeleteOnTermination", m.Ebs->DeleteOnTermination);
      put(e["Ebs"], "VolumeId", m.Ebs->VolumeId);
    }
    mappings.push_back(e);
  }
  json j = {{"InstanceId", r.InstanceId}, {"BlockDeviceMappings", mappings}};
  put(j, "Attribute", r.Attribute);
  return j;
}

struct serialization_case {
  std::string operation;
  json input;
  query_params ours;
};

// Both sides are derived from one request object, so the botocore input and the client's
// parameters cannot drift apart as cases are edited.
template <class Request>
serialization_case make_case(const std::string& operation, const Request& r) {
  return {operation, as_json(r), wire::to_params(r)};
}

std::vector<serialization_case> serialization_cases() {
  std::vector<serialization_case> cases;
  cases.push_back(
      make_case("DescribeInstances", describe_instances_request{{"i-1234567890abcdef0"}}));

  describe_snapshots_request by_volume;
  // Two values under one filter check the inner numbering, Filter.1.Value.1 and Filter.1.Value.2.
  by_volume.Filters = {{"volume-id", {"vol-0aaaaaaaaaaaaaaaa", "vol-0bbbbbbbbbbbbbbbb"}}};
  cases.push_back(make_case("DescribeSnapshots", by_volume));
  describe_snapshots_request by_description;
  by_description.Filters = {{"description", {"Created by CreateImage(i-1234567890abcdef0) for*"}}};
  cases.push_back(make_case("DescribeSnapshots", by_description));
  describe_snapshots_request by_tag;
  by_tag.Filters = {{"tag:instance-id", {"i-1234567890abcdef0"}}};
  cases.push_back(make_case("DescribeSnapshots", by_tag));
  describe_snapshots_request no_volumes;  // a found instance with no volumes
  // The filter has a name but an empty value list, so the client has to match whatever botocore
  // sends for a list without elements.
  no_volumes.Filters = {{"volume-id", {}}};
  cases.push_back(make_case("DescribeSnapshots", no_volumes));
  describe_snapshots_request by_id;
  by_id.SnapshotIds = {"snap-1", "snap-2", "snap-3"};
  by_id.OwnerIds = {"self"};
  cases.push_back(make_case("DescribeSnapshots", by_id));

  cases.push_back(make_case("DescribeVolumes", describe_volumes_request{{"vol-1", "vol-2"}}));

  run_instances_request clone;
  clone.ImageId = "ami-0abcdef1234567890";
  clone.InstanceType = "t3.micro";
  clone.KeyName = "my key";
  clone.SecurityGroupIds = {"sg-0123456789abcdef0", "sg-1"};
  clone.SubnetId = "subnet-0123456789abcdef0";
  // The tag value mixes UTF-8, a slash and characters that matter in form encoding. The literal is
  // split after \xA4 because a hex escape takes as many hex digits as follow, and the "c" of "ck"
  // would be read as one. The bytes must stay valid UTF-8, or dump() throws.
  clone.TagSpecifications = {{"instance",
                              {{"Name", "web 1"},
                               {"aws:cloudformation:stack-name",
                                "st\xC3\xA4"
                                "ck/+=&"},
                               {"RestoredByOstrel", "True"}}}};
  clone.InstanceMarketOptions = instance_market_options{};
  // The profile is given by Arn with Name unset, so Name must be absent on both sides.
  clone.IamInstanceProfile =
      iam_instance_profile_specification{"arn:aws:iam::123456789012:instance-profile/app", {}};
  clone.ClientToken = "3f2a9c1e-0d4b-4c55-9a77-2b1f0c9e8d11";
  cases.push_back(make_case("RunInstances", clone));
  // SubnetId and IamInstanceProfile stay unset here, which covers the branches of as_json that the
  // clone request does not take.
  run_instances_request from_options;
  from_options.ImageId = "ami-1";
  from_options.InstanceType = "t3.small";
  from_options.KeyName = "k";
  from_options.SecurityGroupIds = {"sg-1"};
  from_options.TagSpecifications = {
      {"instance", {{"Name", "restore_of_instance_i-1"}, {"RestoredByOstrel", "True"}}}};
  from_options.InstanceMarketOptions = instance_market_options{};
  from_options.ClientToken = "t";
  cases.push_back(make_case("RunInstances", from_options));

  create_volume_request gp3;
  gp3.AvailabilityZone = "us-east-1a";
  gp3.SnapshotId = "snap-1234567890abcdef0";
  gp3.VolumeType = "gp3";
  gp3.Size = 8;
  gp3.TagSpecifications = {{"volume", {{"Name", "data"}, {"RestoredByOstrel", "True"}}}};
  // Iops and Throughput are set in this case and left unset in the gp2 one, so both the written
  // and the omitted form are compared.
  gp3.Iops = 3000;
  gp3.Throughput = 125;
  gp3.ClientToken = "c0ffee00-0000-4000-8000-000000000001";
  cases.push_back(make_case("CreateVolume", gp3));
  create_volume_request untagged;  // a snapshot missing from the listing
  untagged.AvailabilityZone = "us-east-1b";
  untagged.SnapshotId = "snap-2";
  untagged.VolumeType = "gp2";
  untagged.Size = 100;
  // A tag specification with a resource type and no tags checks that the type is treated as
  // botocore treats it when the Tags list is empty.
  untagged.TagSpecifications = {{"volume", {}}};
  untagged.ClientToken = "x";
  cases.push_back(make_case("CreateVolume", untagged));

  cases.push_back(make_case("StopInstances", stop_instances_request{{"i-1"}}));
  cases.push_back(make_case("StartInstances", start_instances_request{{"i-1"}}));
  cases.push_back(make_case("DetachVolume", detach_volume_request{"vol-1"}));
  cases.push_back(make_case("AttachVolume", attach_volume_request{"/dev/sdf", "i-1", "vol-2"}));
  modify_instance_attribute_request modify;
  modify.InstanceId = "i-1234567890abcdef0";
  modify.Attribute = "blockDeviceMapping";
  // DeleteOnTermination is a JSON true on botocore's side, so the client's spelling of a boolean
  // is compared along with the nested numbering.
  modify.BlockDeviceMappings = {
      {"/dev/sdf", ebs_instance_block_device_specification{true, "vol-a"}},
      {"/dev/xvda", ebs_instance_block_device_specification{true, "vol-b"}}};
  cases.push_back(make_case("ModifyInstanceAttribute", modify));
  return cases;
}

TEST(botocore_compat, every_request_serializes_as_botocore_does) {
  auto cases = serialization_cases();
  // All cases travel in one script run, which starts the interpreter once. Results are matched to
  // cases by position.
  json input = {{"cases", json::array()}};
  for (const auto& c : cases)
    input["cases"].push_back({{"operation", c.operation}, {"params", c.input}});
  std::optional<json> results = ask_botocore("serialize", input);
  // GTEST_SKIP returns from the enclosing function, so it has to stand in the test body and not
  // inside ask_botocore.
  if (!results) GTEST_SKIP() << python << " with botocore is not available";
  ASSERT_EQ(results->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    query_params theirs;
    // Both halves of a pair must be JSON strings, as get<std::string>() throws on a number. A size
    // of 8 is therefore compared as the text "8".
    for (const auto& pair : (*results)[i])
      theirs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    // The comparison covers the order of the parameters as well as their names and values.
    EXPECT_EQ(cases[i].ours, theirs)
        << "case " << i << " (" << cases[i].operation << "): " << cases[i].input.dump();
  }
}

TEST(botocore_compat, signatures_match_botocore_s_signer) {
  struct sign_case {
    std::string url, body, region, service, token, time;
  };
  const std::string d1 =
      "Action=DescribeInstances&Version=2016-11-15&InstanceId.1=i-1234567890abcdef0";
  // This body comes from the client's own serializer and encoder, so the signature is computed
  // over escaped text like that of a real request.
  const std::string encoded = form_body(wire::to_params(
      describe_snapshots_request{{{"description", {"Created by CreateImage(i-1) for*"}}}, {}, {}}));
  // The cases vary what enters a signature: token present or empty, an explicit port, a path other
  // than "/", an empty body, a second service, and dates such as a leap day and the last second of
  // a year.
  std::vector<sign_case> cases = {
      {"https://ec2.us-east-1.amazonaws.com/", d1, "us-east-1", "ec2", "", "20150830T123600Z"},
      {"https://ec2.eu-west-1.amazonaws.com/", d1, "eu-west-1", "ec2", "AQoDYXdzEXAMPLE/+=token",
       "20231231T235959Z"},
      {"https://ec2.cn-north-1.amazonaws.com.cn/", encoded, "cn-north-1", "ec2", "",
       "20240229T000000Z"},
      {"http://127.0.0.1:8931/", encoded, "us-west-2", "ec2", "tok", "20200101T120000Z"},
      {"https://localhost.localstack.cloud:4566/ec2/", "", "ap-south-1", "ec2", "",
       "20260101T010203Z"},
      {"https://sts.us-east-1.amazonaws.com/",
       "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%"
       "2Fdemo&RoleSessionName=s1",
       "us-east-1", "sts", "", "20150830T123600Z"},
  };
  json input = {{"cases", json::array()}};
  for (const auto& c : cases) {
    input["cases"].push_back({{"url", c.url},
                              {"body", c.body},
                              {"region", c.region},
                              {"service", c.service},
                              {"access_key", "AKIDEXAMPLE"},
                              {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                              {"token", c.token},
                              {"time", c.time}});
  }
  std::optional<json> results = ask_botocore("sign", input);
  if (!results) GTEST_SKIP() << python << " with botocore is not available";
  ASSERT_EQ(results->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The Host value and the path come from the client's own URL parser. Both are signed, so a
    // port handled differently from botocore shows up as a different signature.
    endpoint_url u = parse_endpoint_url(c.url);
    header_list headers{{"Host", u.host_header()},
                        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    // The compact time is cut by position, skipping the T at index 8: 20150830T123600Z becomes
    // 2015-08-30T12:36:00Z.
    std::string iso = c.time.substr(0, 4) + "-" + c.time.substr(4, 2) + "-" + c.time.substr(6, 2) +
                      "T" + c.time.substr(9, 2) + ":" + c.time.substr(11, 2) + ":" +
                      c.time.substr(13, 2) + "Z";
    std::tm tm{};
    strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // timegm reads the fields as UTC. mktime would shift the signing time by the machine's time
    // zone.
    auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
    header_list added = sign_request(
        {"POST", u.path, "", headers, c.body}, c.region, c.service,
        {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token, {}}, when);
    // As JSON objects the headers compare regardless of order, but names are case-sensitive and an
    // additional or absent header fails the case. The check thus covers everything the signer
    // adds.
    json ours = json::object();
    for (const auto& [k, v] : added) ours[k] = v;
    EXPECT_EQ(ours, (*results)[i]) << c.url;
  }
}

}  // namespace
}  // namespace cloud
