// The failures of a call to AWS, kept apart from the EC2 interface so that
// the transport, the credential sources and the reply readers can throw
// them without seeing the operations.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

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
//   DescribeInstanceStatus           instanceId of every item
//   DescribeVolumeStatus             volumeId of every item
//   CreateVolume                     volumeId
// Every other member may be absent and stays optional; the phases decide
// what its absence means.

// The request never got an answer (connection refused, time-out, TLS, ...),
// after the retries.
struct transport_error : std::runtime_error {
  using std::runtime_error::runtime_error;
  // Whether any of the call's requests began to go out, so that EC2 may have
  // acted on it. The EC2 client sets it from what its transport saw; a
  // failure that does not know keeps the cautious default.
  bool request_sent = true;
};

}  // namespace cloud
