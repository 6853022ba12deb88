// The ten EC2 operations the restore phases use, behind one interface, so
// that the phases run unchanged against the real client and an in-memory
// fake. One object serves one attempt, one region, on one thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "cloud/ec2_types.h"

namespace cloud {

// The service answered with an error document. what() reads as the AWS CLI
// puts it: "An error occurred (CODE) when calling the OP operation: MESSAGE".
struct service_error : std::runtime_error {
  service_error(std::string code, std::string message, std::string operation,
                int http_status = 400);
  std::string code;       // e.g. "InvalidInstanceID.NotFound"
  std::string message;    // the service's own text
  std::string operation;  // e.g. "DescribeInstances"
  int http_status;
};

// The service's reply could not be used: not XML, truncated, the wrong shape,
// or a member the tool relies on is missing. what() names the operation and
// what was wrong.
struct response_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A reply without a member EC2 always sends. what() is "the OPERATION reply
// has no MEMBER for an item", with no further prefix.
struct missing_member_error : response_error {
  missing_member_error(std::string_view operation, std::string_view member);
};

// The members EC2 sends with every item, which the reply readers insist on
// ("the DescribeVolumes reply has no volumeId for an item"), so that the
// records hold them as plain values and no caller checks for them:
//   DescribeInstances, RunInstances  instanceId and placement/availabilityZone
//                                    of every instance
//   DescribeSnapshots                snapshotId, volumeId and startTime of
//                                    every snapshot
//   DescribeVolumes                  volumeId of every volume
//   CreateVolume                     volumeId
// Every other member may be absent and stays optional; the phases decide
// what its absence means.

// The request never got an answer (connection refused, time-out, TLS, ...),
// after the retries.
struct transport_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every call throws service_error, response_error or transport_error on
// failure, or whatever the interrupt hook throws when the operator presses
// Ctrl-C during the call.
struct ec2_api {
  virtual ~ec2_api() = default;

  virtual describe_instances_response describe_instances(const describe_instances_request&) = 0;
  // Follows NextToken until the listing is complete.
  virtual describe_snapshots_response describe_snapshots(const describe_snapshots_request&) = 0;
  virtual describe_volumes_response describe_volumes(const describe_volumes_request&) = 0;
  virtual run_instances_response run_instances(const run_instances_request&) = 0;
  virtual create_volume_response create_volume(const create_volume_request&) = 0;
  virtual void stop_instances(const stop_instances_request&) = 0;
  virtual void start_instances(const start_instances_request&) = 0;
  virtual void detach_volume(const detach_volume_request&) = 0;
  virtual void attach_volume(const attach_volume_request&) = 0;
  virtual void modify_instance_attribute(const modify_instance_attribute_request&) = 0;
};

}  // namespace cloud
