// The small world the sandbox tests start from: two instances in one zone
// (one running with a root and a data volume, one stopped), spare volumes
// in two zones, snapshots of several owners and states.
#pragma once

#include <nlohmann/json.hpp>

namespace sandbox_test {

// These ids repeat by hand the ones inside the JSON below. Change both places together, or a test
// will ask for something the world does not hold.
inline constexpr const char* running_instance = "i-00000000000000001";
inline constexpr const char* stopped_instance = "i-00000000000000002";
inline constexpr const char* running_root = "vol-000000000000000a1";
// The running instance keeps this volume when it is terminated (delete_on_termination is false),
// while its root volume has the flag set to true.
inline constexpr const char* running_data = "vol-000000000000000a2";
inline constexpr const char* stopped_root = "vol-000000000000000b1";
// Both instances sit in the subnet of us-east-1a, so this spare volume shares their zone and the
// next one, in us-east-1b, does not.
inline constexpr const char* spare_zone_a = "vol-000000000000000c1";
inline constexpr const char* spare_zone_b = "vol-000000000000000c2";

// Each call parses the text anew and returns its own value, so a test can add or replace keys,
// such as "lifecycle", without touching what another test gets.
inline nlohmann::json test_world() {
  // The raw string ends at the first closing parenthesis followed directly by a double quote. The
  // one in "CreateImage(...) for ami-1" is followed by a space, so it does no harm; a description
  // ending in a parenthesis would cut the JSON short. Snapshots with an owner_id name an account
  // other than account_id, and the volumes numbered ff, fe and fd appear in snapshots without
  // being listed under "volumes".
  return nlohmann::json::parse(R"({
    "account_id": "111122223333",
    "subnets": [ {"id": "subnet-0000000000000000a", "zone": "us-east-1a"},
                 {"id": "subnet-0000000000000000b", "zone": "us-east-1b"} ],
    "security_groups": [ {"id": "sg-00000000000000001", "name": "web"} ],
    "key_pairs": [ "k1" ],
    "images": [ {"id": "ami-00000000000000001", "root_device_name": "/dev/xvda",
                 "root_snapshot_id": "snap-000000000000000f0", "root_size": 8,
                 "root_volume_type": "gp3"} ],
    "instances": [
      {"id": "i-00000000000000001", "image_id": "ami-00000000000000001", "instance_type": "t3.micro",
       "key_name": "k1", "security_groups": ["sg-00000000000000001"],
       "subnet_id": "subnet-0000000000000000a", "state": "running",
       "tags": [ {"Key": "Name", "Value": "web-1"} ],
       "iam_instance_profile": {"arn": "arn:aws:iam::111122223333:instance-profile/app", "id": "AIPAEXAMPLE1"},
       "block_device_mappings": [
         {"device_name": "/dev/xvda", "volume_id": "vol-000000000000000a1", "delete_on_termination": true},
         {"device_name": "/dev/sdf", "volume_id": "vol-000000000000000a2", "delete_on_termination": false} ]},
      {"id": "i-00000000000000002", "image_id": "ami-00000000000000001", "instance_type": "t3.micro",
       "subnet_id": "subnet-0000000000000000a", "state": "stopped",
       "block_device_mappings": [
         {"device_name": "/dev/xvda", "volume_id": "vol-000000000000000b1"} ]} ],
    "volumes": [
      {"id": "vol-000000000000000a1", "size": 8, "volume_type": "gp3"},
      {"id": "vol-000000000000000a2", "size": 20, "volume_type": "io2", "iops": 4000},
      {"id": "vol-000000000000000b1", "size": 8, "volume_type": "gp2", "iops": 100},
      {"id": "vol-000000000000000c1", "zone": "us-east-1a", "size": 8, "volume_type": "gp3"},
      {"id": "vol-000000000000000c2", "zone": "us-east-1b", "size": 8, "volume_type": "gp3"} ],
    "snapshots": [
      {"id": "snap-00000000000000001", "volume_id": "vol-000000000000000a1", "volume_size": 8,
       "start_time": "2026-12-15T03:00:00.000Z", "description": "Created by CreateImage(i-00000000000000001) for ami-1",
       "tags": [ {"Key": "instance-id", "Value": "i-00000000000000001"} ]},
      {"id": "snap-00000000000000002", "volume_id": "vol-000000000000000a2", "volume_size": 20,
       "start_time": "2026-12-16T03:00:00.000Z", "pending_describes": 2, "description": "nightly"},
      {"id": "snap-00000000000000003", "volume_id": "vol-000000000000000ff", "volume_size": 8,
       "start_time": "2026-11-01T00:00:00.000Z", "owner_id": "099720109477", "public": true,
       "description": "someone's public image"},
      {"id": "snap-00000000000000004", "volume_id": "vol-000000000000000fe", "volume_size": 8,
       "start_time": "2026-11-01T00:00:00.000Z", "owner_id": "444455556666", "public": false},
      {"id": "snap-000000000000000f0", "volume_id": "vol-000000000000000fd", "volume_size": 8,
       "start_time": "2026-10-01T00:00:00.000Z"} ]
  })");
}

}  // namespace sandbox_test
