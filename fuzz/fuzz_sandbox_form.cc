// The sandbox's request decoding and operations on whatever a client sends:
// the form (or query string) is decoded and run against one of a few small
// worlds. Each request either succeeds with a reply the tool's own reader
// accepts, or is refused with an EC2 error, never anything else. Decoding is stable: a
// decoded form written back and decoded again gives the same pairs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/ec2_wire.h"
#include "cloud/errors.h"
#include "cloud/query.h"
#include "sandbox/operations.h"
#include "sandbox/state.h"

namespace {

// The worlds a request runs against, picked by a leading digit ("0".."4");
// any other first byte is a form for the first world. Each holds resources
// in the states the handlers act on, so that a request naming them gets
// past the checks of IDs and states to the work itself.
constexpr const char* world_texts[] = {
    // A running instance with two attached volumes, a free volume, a
    // completed and a pending snapshot.
    R"({
    "subnets": [{"id": "subnet-0000000a", "zone": "us-east-1a"}],
    "security_groups": [{"id": "sg-0000000a", "name": "web"}],
    "key_pairs": ["k"],
    "images": [{"id": "ami-0000000a", "root_snapshot_id": "snap-0000000a"}],
    "instances": [{"id": "i-0000000a", "image_id": "ami-0000000a", "instance_type": "t3.micro",
                   "subnet_id": "subnet-0000000a", "security_groups": ["sg-0000000a"],
                   "tags": [{"Key": "Name", "Value": "web"}],
                   "block_device_mappings": [{"device_name": "/dev/xvda", "volume_id": "vol-0000000a"},
                                             {"device_name": "/dev/sdf", "volume_id": "vol-0000000b"}]}],
    "volumes": [{"id": "vol-0000000a", "zone": "us-east-1a"}, {"id": "vol-0000000b", "zone": "us-east-1a"},
                {"id": "vol-0000000c", "zone": "us-east-1a"}],
    "snapshots": [{"id": "snap-0000000a", "volume_id": "vol-0000000a", "start_time": "2026-12-15T03:00:12.000Z"},
                  {"id": "snap-0000000b", "volume_id": "vol-0000000b", "state": "pending",
                   "pending_describes": 1, "start_time": "2026-12-15T03:00:13.000Z"}]
  })",
    // A stopped instance with a profile and its root volume only, a free
    // volume in its zone and one in another, tagged snapshots, no delays.
    R"({
    "lifecycle": {"instance_pending_describes": 0, "instance_stopping_describes": 0,
                  "volume_creating_calls": 0, "volume_attaching_calls": 0, "volume_detaching_calls": 0},
    "subnets": [{"id": "subnet-0000000b", "zone": "us-east-1b"}, {"id": "subnet-0000000c", "zone": "us-east-1c"}],
    "security_groups": [{"id": "sg-0000000b", "name": "default"}],
    "key_pairs": ["ops"],
    "images": [{"id": "ami-0000000b", "root_snapshot_id": "snap-0000000c", "root_size": 16}],
    "instances": [{"id": "i-0000000b", "image_id": "ami-0000000b", "instance_type": "m5.large",
                   "subnet_id": "subnet-0000000b", "key_name": "ops", "state": "stopped",
                   "iam_instance_profile": {"arn": "arn:aws:iam::111122223333:instance-profile/ops", "id": "AIPA0"},
                   "tags": [{"Key": "Name", "Value": "db"}, {"Key": "team", "Value": "data"}],
                   "block_device_mappings": [{"device_name": "/dev/xvda", "volume_id": "vol-0000000d",
                                              "delete_on_termination": true}]}],
    "volumes": [{"id": "vol-0000000d", "zone": "us-east-1b", "size": 16},
                {"id": "vol-0000000e", "zone": "us-east-1b", "size": 100, "volume_type": "io2", "iops": 5000,
                 "tags": [{"Key": "Name", "Value": "data"}]},
                {"id": "vol-0000000f", "zone": "us-east-1c", "volume_type": "gp3", "throughput": 250}],
    "snapshots": [{"id": "snap-0000000c", "volume_id": "vol-0000000d", "volume_size": 16,
                   "start_time": "2026-12-14T03:00:12.000Z", "description": "nightly",
                   "tags": [{"Key": "Name", "Value": "db-root"}]},
                  {"id": "snap-0000000d", "volume_id": "vol-0000000e", "volume_size": 100,
                   "start_time": "2026-12-15T03:00:12.000Z", "tags": [{"Key": "team", "Value": "data"}]},
                  {"id": "snap-0000000e", "volume_id": "vol-0000000d", "volume_size": 16, "public": true,
                   "owner_id": "999988887777", "start_time": "2026-12-13T03:00:12.000Z"}]
  })",
    // Paged answers and denied actions.
    R"({
    "lifecycle": {"page_size": 1, "new_instance_not_found_describes": 1},
    "denied_actions": ["StopInstances", "ModifyInstanceAttribute"],
    "subnets": [{"id": "subnet-0000000d", "zone": "us-east-1a"}],
    "security_groups": [{"id": "sg-0000000d", "name": "default"}],
    "images": [{"id": "ami-0000000d", "root_snapshot_id": "snap-0000000f"}],
    "instances": [{"id": "i-0000000d", "image_id": "ami-0000000d", "instance_type": "t3.micro",
                   "subnet_id": "subnet-0000000d",
                   "block_device_mappings": [{"device_name": "/dev/xvda", "volume_id": "vol-00000010"}]},
                  {"id": "i-0000000e", "image_id": "ami-0000000d", "instance_type": "t3.small",
                   "subnet_id": "subnet-0000000d", "state": "stopped"}],
    "volumes": [{"id": "vol-00000010", "zone": "us-east-1a"}, {"id": "vol-00000011", "zone": "us-east-1a"},
                {"id": "vol-00000012", "zone": "us-east-1a"}],
    "snapshots": [{"id": "snap-0000000f", "volume_id": "vol-00000010", "start_time": "2026-12-15T03:00:12.000Z"},
                  {"id": "snap-00000010", "volume_id": "vol-00000011", "start_time": "2026-12-15T04:00:12.000Z"}]
  })",
    // Nothing but a subnet: every describe is empty, every ID unknown.
    R"({"subnets": [{"id": "subnet-0000000e", "zone": "us-east-1a"}]})",
    // Everything in transition: instances pending (ending terminated),
    // stopping, terminated and just launched; volumes creating, attaching
    // and detaching; an image whose root is a magnetic volume.
    R"({
    "lifecycle": {"pending_ends_in": "terminated", "end_reason_code": "Server.InsufficientInstanceCapacity",
                  "end_reason_message": "no capacity"},
    "subnets": [{"id": "subnet-0000000f", "zone": "us-east-1a"}],
    "security_groups": [{"id": "sg-0000000f", "name": "default"}],
    "images": [{"id": "ami-0000000f", "root_snapshot_id": "snap-00000011", "root_volume_type": "standard"}],
    "instances": [{"id": "i-00000010", "image_id": "ami-0000000f", "subnet_id": "subnet-0000000f",
                   "state": "pending", "describes_left": 1},
                  {"id": "i-00000011", "image_id": "ami-0000000f", "subnet_id": "subnet-0000000f",
                   "state": "stopping", "describes_left": 0,
                   "block_device_mappings": [{"device_name": "/dev/xvda", "volume_id": "vol-00000013"},
                                             {"device_name": "/dev/sdf", "volume_id": "vol-00000014",
                                              "status": "attaching", "calls_left": 1},
                                             {"device_name": "/dev/sdg", "volume_id": "vol-00000015",
                                              "status": "detaching", "calls_left": 0}]},
                  {"id": "i-00000012", "image_id": "ami-0000000f", "subnet_id": "subnet-0000000f",
                   "state": "terminated"},
                  {"id": "i-00000013", "image_id": "ami-0000000f", "subnet_id": "subnet-0000000f",
                   "unseen_describes": 1}],
    "volumes": [{"id": "vol-00000013", "zone": "us-east-1a"}, {"id": "vol-00000014", "zone": "us-east-1a"},
                {"id": "vol-00000015", "zone": "us-east-1a"},
                {"id": "vol-00000016", "zone": "us-east-1a", "state": "creating", "calls_left": 1}],
    "snapshots": [{"id": "snap-00000011", "volume_id": "vol-00000013", "start_time": "2026-12-15T03:00:12.000Z"}]
  })",
};

const sandbox::world& seed_world(std::size_t which) {
  static const std::vector<sandbox::world> worlds = [] {
    std::vector<sandbox::world> out;
    for (const char* text : world_texts)
      out.push_back(sandbox::world_from_json(nlohmann::json::parse(text)));
    return out;
  }();
  return worlds[which];
}

// The tool's reader of the same operation, on the sandbox's reply; a
// describe's NextToken, if any.
std::optional<std::string> read_back(const std::string& action, const std::string& body) {
  using namespace cloud::wire;
  if (action == "DescribeInstances") return read_describe_instances(body).NextToken;
  if (action == "DescribeSnapshots") return read_describe_snapshots(body).NextToken;
  if (action == "DescribeVolumes") return read_describe_volumes(body).NextToken;
  if (action == "RunInstances")
    read_run_instances(body);
  else if (action == "CreateVolume")
    read_create_volume(body);
  else
    read_acknowledgement(action, body);
  return std::nullopt;
}

// One request: refused with a well-formed EC2 error, or answered with a
// reply the tool reads. The NextToken of a paged answer, if any.
std::optional<std::string> request(sandbox::world& w, const sandbox::params& p) {
  std::string reply;
  try {
    reply = sandbox::perform(w, p, "fuzz-request");
  } catch (const sandbox::ec2_error& e) {
    if (e.code.empty() || e.status < 400 || e.status > 599) std::abort();
    if (!cloud::wire::read_error(sandbox::error_xml(e.code, e.what(), "fuzz-request")))
      std::abort();
    return std::nullopt;
  }
  try {
    return read_back(p.at("Action"), reply);
  } catch (const cloud::response_error&) {
    std::abort();  // the sandbox answered something the tool cannot read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::size_t which = 0;
  if (!body.empty() && body[0] >= '0' &&
      static_cast<std::size_t>(body[0] - '0') < std::size(world_texts)) {
    which = static_cast<std::size_t>(body[0] - '0');
    body.remove_prefix(1);
  }
  const cloud::query_params pairs = cloud::parse_form(body);
  if (cloud::parse_form(cloud::form_body(pairs)) != pairs) std::abort();

  sandbox::params p;
  for (const auto& [k, v] : pairs) p[k] = v;
  sandbox::world w = seed_world(which);
  // An action is run exactly when the sandbox names it as one it supports.
  const auto& actions = sandbox::supported_actions();
  const auto action = p.find("Action");
  const bool supported = action != p.end() &&
                         std::find(actions.begin(), actions.end(), action->second) != actions.end();
  if (!supported) {
    try {
      sandbox::perform(w, p, "fuzz-request");
    } catch (const sandbox::ec2_error& e) {
      if (e.code != "MissingAction" && e.code != "InvalidAction") std::abort();
      return 0;
    }
    std::abort();
  }
  // A paged describe is followed to its next page, as the tool follows it.
  if (const auto next = request(w, p); next && !next->empty()) {
    p["NextToken"] = *next;
    request(w, p);
  }
  return 0;
}
