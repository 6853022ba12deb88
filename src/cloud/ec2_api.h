// The EC2 operations the restore phases use, behind one interface, so
// that the phases run unchanged against the real client and an in-memory
// fake. One object serves one attempt, one region, on one thread.
#pragma once

#include "cloud/ec2_types.h"
#include "cloud/errors.h"

namespace cloud {

// The members EC2 sends with every item are plain values in the records,
// and no caller checks for them: errors.h lists them, with the error a reply
// without one throws.

// Every call throws service_error, response_error or transport_error on
// failure, or whatever the interrupt hook throws when the operator presses
// Ctrl-C during the call.
struct ec2_api {
  virtual ~ec2_api() = default;

  virtual describe_instances_response describe_instances(const describe_instances_request&) = 0;
  // Follows NextToken until the listing is complete.
  virtual describe_snapshots_response describe_snapshots(const describe_snapshots_request&) = 0;
  virtual describe_volumes_response describe_volumes(const describe_volumes_request&) = 0;
  // Follows NextToken until the listing is complete.
  virtual describe_instance_status_response describe_instance_status(
      const describe_instance_status_request&) = 0;
  // Follows NextToken until the listing is complete.
  virtual describe_fast_snapshot_restores_response describe_fast_snapshot_restores(
      const describe_fast_snapshot_restores_request&) = 0;
  // Follows NextToken until the listing is complete.
  virtual describe_volume_status_response describe_volume_status(
      const describe_volume_status_request&) = 0;
  virtual run_instances_response run_instances(const run_instances_request&) = 0;
  virtual create_volume_response create_volume(const create_volume_request&) = 0;
  virtual void stop_instances(const stop_instances_request&) = 0;
  virtual void start_instances(const start_instances_request&) = 0;
  virtual void detach_volume(const detach_volume_request&) = 0;
  virtual void attach_volume(const attach_volume_request&) = 0;
  virtual void modify_instance_attribute(const modify_instance_attribute_request&) = 0;
  // Called in the region the copy is made in. CopySnapshot takes no client
  // token: a call whose reply was lost is not sent again (the caller finds
  // the copy by its tags).
  virtual copy_snapshot_response copy_snapshot(const copy_snapshot_request&) = 0;
  // Sharing a snapshot with another account (createVolumePermission).
  virtual void modify_snapshot_attribute(const modify_snapshot_attribute_request&) = 0;
  virtual describe_snapshot_attribute_response describe_snapshot_attribute(
      const describe_snapshot_attribute_request&) = 0;
  // The account the client's credentials belong to (STS GetCallerIdentity,
  // asked once); "" from a client that cannot tell.
  virtual std::string account_id() { return {}; }
};

}  // namespace cloud
