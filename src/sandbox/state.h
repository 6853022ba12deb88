// The sandbox's world: the EC2 resources of one account in one region, the
// lifecycle knobs that decide how long transitional states last, and the
// idempotency records of RunInstances and CreateVolume.
//
// The scenario file and the state dump (GET /_sandbox/state) share one JSON
// schema, so a dump can seed another run:
//
//   {
//     "account_id": "111122223333",
//     "lifecycle": { "instance_pending_describes": 1,   // DescribeInstances
//                    "instance_stopping_describes": 1,  //   showing the state
//                    "volume_creating_calls": 1,        // later calls of any
//                    "volume_attaching_calls": 1,       //   kind before the
//                    "volume_detaching_calls": 0,       //   volume settles
//                    "page_size": 0,                    // >0: pages even
//                                                       //   without MaxResults
//                    "new_instance_not_found_describes": 0,  // EC2's
//                                        // eventual consistency: describes
//                                        // naming a new instance that still
//                                        // answer InvalidInstanceID.NotFound
//                    "volume_creating_ends_in": "available",  // what a new
//                                        // volume becomes when `creating` is
//                                        // over: "available", or as when the
//                                        // caller cannot use the snapshot's
//                                        // KMS key, "error" or "gone" (EC2
//                                        // deletes it and stops listing it)
//                    "status_initializing_describes": 1,  // DescribeInstance-
//                                        // Status answers after an instance
//                                        // comes to running that still show
//                                        // its checks `initializing`
//                    "status_checks": {"instance": "ok", "system": "ok",
//                                      "attached_ebs": "ok"} },  // what every
//                                        // instance's checks come to then,
//                                        // unless the instance has its own
//                                        // "status_checks" (same shape)
//                    "initialization_default_mib_per_s": 100,  // how fast a new
//                                        // volume without a provisioned rate loads
//                    "initialization_rate_supported": true,  // false: CreateVolume
//                                        // refuses VolumeInitializationRate, as
//                                        // in a region without the feature
//                    ... and the "*_seconds" knobs of timed_lifecycle.h
//     "subnets": [ {"id": "subnet-…", "zone": "us-east-1a"} ],
//     "security_groups": [ {"id": "sg-…", "name": "web"} ],
//     "key_pairs": [ "demo-key" ],
//     "images": [ {"id": "ami-…", "root_device_name": "/dev/xvda",
//                  "root_snapshot_id": "snap-…", "root_size": 8,
//                  "root_volume_type": "gp3"} ],
//     "instances": [ {"id": "i-…", "image_id": "ami-…", "instance_type": "t3.micro",
//                     "key_name": "demo-key", "security_groups": ["sg-…"],
//                     "subnet_id": "subnet-…", "zone": "us-east-1a",
//                     "tags": [{"Key": "Name", "Value": "web"}],
//                     "iam_instance_profile": {"arn": "arn:…", "id": "AIPA…"},
//                     "root_device_name": "/dev/xvda",
//                     "block_device_mappings": [ {"device_name": "/dev/xvda",
//                                                 "volume_id": "vol-…",
//                                                 "delete_on_termination": true} ],
//                     "state": "running",
//                     "status_checks": {"instance": "impaired"},  // optional
//                     "status_describes_left": 0} ],  // still initializing
//     "volumes": [ {"id": "vol-…", "zone": "…", "size": 8, "volume_type": "gp3",
//                   "iops": 3000, "throughput": 125, "snapshot_id": "",
//                   "initialization": {"type": "volume-copy", "rate": 0,  // optional;
//                                      "progress": 40},  // seeded: complete
//                   "tags": [...]} ],
//     "snapshots": [ {"id": "snap-…", "volume_id": "vol-…", "volume_size": 8,
//                     "owner_id": "…", "public": false,
//                     "start_time": "2026-12-15T03:00:12.000Z",
//                     "state": "completed", "pending_describes": 0,
//                     "description": "…", "encrypted": false,
//                     "kms_key_id": "arn:aws:kms:…",   // optional
//                     "fast_snapshot_restores": {"us-east-1a": "enabled"},  // zone ->
//                                        // enabling, optimizing, enabled, disabling
//                     "tags": [...]} ],
//     "denied_actions": [ "AttachVolume" ],   // see permissions.h
//     "regions": { "us-west-2": { ... a world of the same schema ... } },
//     "accounts": { "AKID…": { ... a world of the same schema, with its own
//                   "account_id" and "regions" ... } },  // top level only:
//                         // a request signed with that access key goes to
//                         // that account's world
//     a snapshot's "create_volume_permissions": ["444455556666"] lists the
//     accounts it is shared with (ModifySnapshotAttribute); they see it by
//     its ID and may copy it
//     "kms_key_shares": { "arn:aws:kms:…:key/…": ["444455556666"] },  // the
//                         // accounts this account's keys are shared with:
//                         // another account's CopySnapshot of a snapshot
//                         // encrypted with a key not shared with it (or with
//                         // the AWS managed alias/aws/ebs) is refused
//                         // further regions, each a world of its own; a
//                         // request signed for one of them goes to it, any
//                         // other region to this top world
//     snapshot copies (CopySnapshot) take "snapshot_copy_seconds" on the
//     clock (0: "snapshot_copy_describes" describes that show them
//     pending) and end in "snapshot_copy_ends_in" ("completed", or
//     "error" with "snapshot_copy_error_message"), all in "lifecycle";
//     a copy in the dump names "copied_from" {"region", "snapshot_id"}
//     "faults": [ ... see faults.h ... ]
//   }
//
// A volume's attachment is given by the instance's block_device_mappings;
// volumes named there are in use, all others available. Omitted members get
// EC2's usual values (zone from the subnet, owner from the account, ...).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/timed_lifecycle.h"

namespace sandbox {

struct tag {
  std::string Key;
  std::string Value;
  friend bool operator==(const tag&, const tag&) = default;
};

// What the status checks of a running instance come to once they are no
// longer initializing: "ok", "impaired" (its reachability check failed) or
// "insufficient-data". An empty attached_ebs: EC2 reports no attached EBS
// check for the instance, as for instance types that have none.
struct status_check_results {
  std::string instance = "ok";
  std::string system = "ok";
  std::string attached_ebs = "ok";
};

struct lifecycle_knobs {
  int instance_pending_describes = 1;
  int instance_stopping_describes = 1;
  int volume_creating_calls = 1;
  int volume_attaching_calls = 1;
  int volume_detaching_calls = 0;
  int page_size = 0;
  int new_instance_not_found_describes = 0;
  // Where the clock of a pending or stopping instance ends when it is not
  // running or stopped: e.g. "terminated", with EC2's reason for it.
  std::string pending_ends_in = "running";
  std::string stopping_ends_in = "stopped";
  std::string end_reason_code;
  std::string end_reason_message;
  std::string volume_creating_ends_in = "available";
  // Transitions that last seconds instead of calls (timed_lifecycle.h).
  transition_seconds seconds;
  int status_initializing_describes = 1;
  status_check_results status_checks;
  double initialization_default_mib_per_s = 100;
  bool initialization_rate_supported = true;
  // CopySnapshot: how long a copy stays pending and how it ends.
  double snapshot_copy_seconds = 0;
  int snapshot_copy_describes = 1;
  std::string snapshot_copy_ends_in = "completed";
  std::string snapshot_copy_error_message;
};

struct subnet {
  std::string id;
  std::string zone;
};

struct security_group {
  std::string id;
  std::string name;
};

struct image {
  std::string id;
  std::string root_device_name = "/dev/xvda";
  std::string root_snapshot_id;
  std::int64_t root_size = 8;
  std::string root_volume_type = "gp3";
};

// One device of an instance; the attachment's details live on the volume.
struct device_ref {
  std::string device_name;
  std::string volume_id;
};

struct instance {
  std::string id;
  std::string reservation_id;
  std::string image_id;
  std::string instance_type;
  std::optional<std::string> key_name;
  std::vector<std::string> security_groups;  // IDs
  std::string subnet_id;
  std::string zone;
  std::vector<tag> tags;
  std::optional<std::string> profile_arn;
  std::optional<std::string> profile_id;
  std::string root_device_name = "/dev/xvda";
  std::vector<device_ref> devices;  // in mapping order
  std::string state = "running";
  // Describes left before a transitional state (pending, stopping) moves on.
  int describes_left = 0;
  // When a timed transition (pending, stopping) is over, on the sandbox's
  // clock; unset while the describe count decides.
  std::optional<double> settles_at;
  // Describes naming it that still say it does not exist (just launched).
  int unseen_describes = 0;
  // EC2's StateReason, shown when the code is set.
  std::string state_reason_code;
  std::string state_reason_message;
  std::string launch_time;
  std::string client_token;
  // Its own outcome of the status checks; unset: the lifecycle's.
  std::optional<status_check_results> status_checks;
  // While running: DescribeInstanceStatus answers, or the time on the
  // sandbox's clock, before its checks stop initializing.
  int status_describes_left = 0;
  std::optional<double> status_settles_at;
};

struct attachment {
  std::string instance_id;
  std::string device;
  std::string status;  // attaching, attached, detaching
  std::string attach_time;
  bool delete_on_termination = false;
};

struct volume {
  std::string id;
  std::string zone;
  std::int64_t size = 8;
  std::string volume_type = "gp3";
  std::optional<std::int64_t> iops;
  std::optional<std::int64_t> throughput;
  std::string snapshot_id;
  std::string state = "available";  // creating, available, in-use, error
  std::string create_time;
  bool encrypted = false;
  std::vector<tag> tags;
  std::optional<attachment> attached;
  // Later calls left before creating/attaching/detaching settles.
  int calls_left = 0;
  // As for instances: set while a timed transition decides instead.
  std::optional<double> settles_at;
  std::string client_token;
  // How its blocks are loaded: "" for an empty volume, else default,
  // provisioned-rate or volume-copy. It is `initialization_from` percent
  // loaded at `initialization_began` (the sandbox's clock; unset: it stays
  // there) and loads `initialization_rate` MiB/s from then on.
  std::string initialization_type;
  double initialization_rate = 0;
  double initialization_from = 100;
  std::optional<double> initialization_began;
};

struct snapshot {
  std::string id;
  std::string volume_id;
  std::int64_t volume_size = 8;
  std::string owner_id;
  bool is_public = false;
  std::string start_time;
  std::string state = "completed";
  int pending_describes = 0;  // describes that still show it pending
  std::string description;
  bool encrypted = false;
  std::optional<std::string> kms_key_id;
  std::vector<tag> tags;
  // Fast snapshot restore state per availability zone.
  std::map<std::string, std::string> fast_restores;
  // As the last describe saw it; empty: from the state (100% or 0%).
  std::string progress;
  // EC2's statusMessage, set when a copy ends in error.
  std::string state_message;
  // A copy: where it came from, and its course on the sandbox's clock.
  std::string copied_from_region;
  std::string copied_from_snapshot;
  std::optional<double> copy_started_at;
  std::optional<double> copy_settles_at;
  // What a copy becomes when pending is over, and why, when it fails.
  std::string copy_ends_in;
  std::string copy_error_message;
  // The accounts it is shared with (createVolumePermission).
  std::vector<std::string> shared_with;
};

// What an idempotent call was given and what it made.
struct token_record {
  std::string fingerprint;
  std::vector<std::string> resource_ids;  // instances or the one volume
  std::string reservation_id;
};

struct world {
  std::string account_id = "111122223333";
  lifecycle_knobs knobs;
  std::vector<subnet> subnets;
  std::vector<security_group> security_groups;
  std::vector<std::string> key_pairs;
  std::vector<image> images;
  // Kept in creation order: EC2 lists resources in a stable order, and the
  // tests read the dump by position.
  std::vector<instance> instances;
  std::vector<volume> volumes;
  std::vector<snapshot> snapshots;
  std::map<std::string, token_record> run_tokens;
  std::map<std::string, token_record> volume_tokens;
  // Actions the caller is not allowed (see permissions.h).
  std::vector<std::string> denied_actions;
  std::uint64_t next_id = 1;
  // The other regions, by name; this world answers for every region not
  // named here.
  std::map<std::string, world> regions;
  // The other accounts, by the access key that signs for them (top world
  // only).
  std::map<std::string, world> accounts;
  // This account's KMS keys shared with other accounts: key -> account IDs.
  std::map<std::string, std::vector<std::string>> kms_key_shares;

  instance* find_instance(const std::string& id);
  volume* find_volume(const std::string& id);
  snapshot* find_snapshot(const std::string& id);
  const image* find_image(const std::string& id) const;
  const subnet* find_subnet(const std::string& id) const;
  const security_group* find_group(const std::string& id) const;
  bool zone_exists(const std::string& zone) const;

  // A fresh ID with EC2's 17 hex digits, e.g. new_id("vol") = "vol-0…".
  std::string new_id(const std::string& prefix);
};

// Reads a scenario; throws std::runtime_error naming the bad member.
world world_from_json(const nlohmann::json& scenario);
nlohmann::json world_to_json(const world& w);

// How far `v` is loaded now, in percent (0 to 100), on the sandbox's clock.
double initialization_progress(const volume& v);

// The current time in EC2's form, "2026-12-18T15:04:05.000Z".
std::string now_timestamp();

}  // namespace sandbox
