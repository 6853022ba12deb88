// The sandbox's request decoding and operations on whatever a client sends:
// the form (or query string) is decoded and run against a small world. Each
// request either succeeds with a reply the tool's own reader accepts, or
// is refused with an EC2 error, never anything else. Decoding is stable: a
// decoded form written back and decoded again gives the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/ec2_api.h"
#include "cloud/ec2_wire.h"
#include "cloud/query.h"
#include "sandbox/operations.h"
#include "sandbox/state.h"

namespace {

const sandbox::world& seed_world() {
  static const sandbox::world w = sandbox::world_from_json(nlohmann::json::parse(R"({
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
  })"));
  return w;
}

// The tool's reader of the same operation, on the sandbox's reply.
void read_back(const std::string& action, const std::string& body) {
  using namespace cloud::wire;
  if (action == "DescribeInstances")
    read_describe_instances(body);
  else if (action == "DescribeSnapshots")
    read_describe_snapshots(body);
  else if (action == "DescribeVolumes")
    read_describe_volumes(body);
  else if (action == "RunInstances")
    read_run_instances(body);
  else if (action == "CreateVolume")
    read_create_volume(body);
  else
    read_acknowledgement(action, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const cloud::query_params pairs = cloud::parse_form(body);
  if (cloud::parse_form(cloud::form_body(pairs)) != pairs) std::abort();

  sandbox::params p;
  for (const auto& [k, v] : pairs) p[k] = v;
  sandbox::world w = seed_world();
  std::string reply;
  try {
    reply = sandbox::perform(w, p, "fuzz-request");
  } catch (const sandbox::ec2_error& e) {
    if (e.code.empty() || e.status < 400 || e.status > 599) std::abort();
    if (!cloud::wire::read_error(sandbox::error_xml(e.code, e.what(), "fuzz-request")))
      std::abort();
    return 0;
  }
  try {
    read_back(p.at("Action"), reply);
  } catch (const cloud::response_error&) {
    std::abort();  // the sandbox answered something the tool cannot read
  }
  return 0;
}
