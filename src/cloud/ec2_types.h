// Plain records for the EC2 operations the tool calls. Requests carry the
// members the tool sends; replies mirror the service's XML. A member EC2
// sends with every item is a plain value, and the reader refuses a reply
// without it (errors.h lists them); every other member is std::optional (a
// missing list wrapper reads as an absent list, an empty wrapper as an empty
// one).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cloud {

// EC2 timestamps are UTC instants with millisecond precision.
using timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

struct tag {
  std::string Key;
  std::string Value;
  friend bool operator==(const tag&, const tag&) = default;
};

struct filter {
  std::string Name;
  std::vector<std::string> Values;
};

struct tag_specification {
  std::string ResourceType;  // "instance", "volume"
  std::vector<tag> Tags;
};

// ---- DescribeInstances ---------------------------------------------------

struct ebs_instance_block_device {
  std::optional<std::string> VolumeId;
  std::optional<bool> DeleteOnTermination;
  std::optional<std::string> Status;
};

struct instance_block_device_mapping {
  std::optional<std::string> DeviceName;
  std::optional<ebs_instance_block_device> Ebs;
};

struct placement {
  std::string AvailabilityZone;
};

struct instance_state {
  std::optional<int> Code;
  std::optional<std::string> Name;
};

// Why an instance changed state, e.g. Server.InternalError and its text.
struct state_reason {
  std::optional<std::string> Code;
  std::optional<std::string> Message;
};

struct group_identifier {
  std::optional<std::string> GroupId;
  std::optional<std::string> GroupName;
};

struct iam_instance_profile {
  std::optional<std::string> Arn;
  std::optional<std::string> Id;
};

struct instance {
  std::string InstanceId;
  std::optional<std::string> ImageId;
  std::optional<instance_state> State;
  std::optional<state_reason> StateReason;
  std::optional<std::string> KeyName;
  std::optional<std::string> InstanceType;
  placement Placement;
  std::optional<std::string> SubnetId;
  std::optional<std::vector<group_identifier>> SecurityGroups;
  std::optional<std::string> RootDeviceName;
  std::optional<std::vector<instance_block_device_mapping>> BlockDeviceMappings;
  std::optional<iam_instance_profile> IamInstanceProfile;
  std::optional<std::vector<tag>> Tags;
};

struct reservation {
  std::optional<std::string> ReservationId;
  std::optional<std::vector<instance>> Instances;
};

struct describe_instances_request {
  std::vector<std::string> InstanceIds;
};

struct describe_instances_response {
  std::optional<std::vector<reservation>> Reservations;
};

// ---- DescribeSnapshots ---------------------------------------------------

struct snapshot {
  std::string SnapshotId;
  std::string VolumeId;              // the volume it was taken of, which may be gone
  std::optional<std::string> State;  // wire element `status`
  timestamp StartTime;
  std::optional<std::string> Progress;
  std::optional<std::string> OwnerId;
  std::optional<std::string> Description;
  std::optional<std::int64_t> VolumeSize;  // GiB
  std::optional<bool> Encrypted;
  // The key of an encrypted snapshot: a volume made from it needs the
  // caller to be allowed to use that key.
  std::optional<std::string> KmsKeyId;
  std::optional<std::vector<tag>> Tags;
  // Why a copy ended in `error` (wire element `statusMessage`).
  std::optional<std::string> StateMessage;

  friend bool operator==(const snapshot&, const snapshot&) = default;
};

struct describe_snapshots_request {
  std::vector<filter> Filters;
  std::vector<std::string> OwnerIds;  // "self", "amazon" or account IDs
  std::vector<std::string> SnapshotIds;
};

// The client follows NextToken itself: Snapshots holds every page.
struct describe_snapshots_response {
  std::optional<std::vector<snapshot>> Snapshots;
};

// ---- DescribeVolumes -----------------------------------------------------

struct volume_attachment {
  std::optional<std::string> InstanceId;
  std::optional<std::string> Device;
  std::optional<std::string> State;  // wire element `status`: attaching, attached, detaching
};

struct volume {
  std::string VolumeId;
  std::optional<std::int64_t> Size;
  std::optional<std::string> SnapshotId;
  std::optional<std::string> AvailabilityZone;
  std::optional<std::string> State;  // wire element `status`
  std::optional<std::string> VolumeType;
  std::optional<std::int64_t> Iops;
  std::optional<std::int64_t> Throughput;  // MiB/s
  std::optional<std::vector<tag>> Tags;
  std::optional<std::vector<volume_attachment>> Attachments;
};

struct describe_volumes_request {
  std::vector<std::string> VolumeIds;
};

struct describe_volumes_response {
  std::optional<std::vector<volume>> Volumes;
};

// ---- DescribeInstanceStatus ----------------------------------------------

// One check of a summary, e.g. reachability passed.
struct status_detail {
  std::optional<std::string> Name;    // reachability
  std::optional<std::string> Status;  // passed, failed, insufficient-data, initializing
};

// InstanceStatusSummary and EbsStatusSummary have the same shape.
struct status_summary {
  // ok, impaired, insufficient-data, not-applicable, initializing
  std::optional<std::string> Status;
  std::optional<std::vector<status_detail>> Details;
};

struct instance_status {
  std::string InstanceId;
  std::optional<std::string> AvailabilityZone;
  std::optional<instance_state> InstanceState;
  std::optional<status_summary> InstanceStatus;
  std::optional<status_summary> SystemStatus;
  // Absent where EC2 does not report the attached EBS check.
  std::optional<status_summary> AttachedEbsStatus;
};

struct describe_instance_status_request {
  std::vector<std::string> InstanceIds;
  // Without it EC2 leaves out every instance that is not running.
  bool IncludeAllInstances = true;
};

// The client follows NextToken itself.
struct describe_instance_status_response {
  std::optional<std::vector<instance_status>> InstanceStatuses;
};

// ---- DescribeFastSnapshotRestores ----------------------------------------

// One snapshot in one zone: whether volumes made from it there are fully
// initialized at creation ("enabled").
struct fast_snapshot_restore {
  std::optional<std::string> SnapshotId;
  std::optional<std::string> AvailabilityZone;
  std::optional<std::string> State;  // enabling, optimizing, enabled, disabling, disabled
};

struct describe_fast_snapshot_restores_request {
  std::vector<filter> Filters;  // snapshot-id, availability-zone, state, owner-id
};

// The client follows NextToken itself.
struct describe_fast_snapshot_restores_response {
  std::optional<std::vector<fast_snapshot_restore>> FastSnapshotRestores;
};

// ---- DescribeVolumeStatus --------------------------------------------------

// How a volume made from a snapshot is being loaded; absent for an empty
// volume.
struct initialization_status_details {
  std::optional<std::string> InitializationType;  // default, provisioned-rate, volume-copy
  std::optional<std::int64_t> Progress;           // percent; 100 when complete
  // Only for a provisioned rate; 0 when complete.
  std::optional<std::int64_t> EstimatedTimeToCompleteInSeconds;
};

struct volume_status_item {
  std::string VolumeId;
  std::optional<std::string> AvailabilityZone;
  std::optional<status_summary> VolumeStatus;  // ok, impaired, warning, insufficient-data
  std::optional<initialization_status_details> InitializationStatusDetails;
};

struct describe_volume_status_request {
  std::vector<std::string> VolumeIds;
};

// The client follows NextToken itself.
struct describe_volume_status_response {
  std::optional<std::vector<volume_status_item>> VolumeStatuses;
};

// ---- RunInstances --------------------------------------------------------

struct instance_market_options {
  std::optional<std::string> MarketType;  // empty structure: nothing is sent
};

struct iam_instance_profile_specification {
  std::optional<std::string> Arn;
  std::optional<std::string> Name;
};

struct run_instances_request {
  std::optional<std::string> ImageId;
  std::optional<std::string> InstanceType;
  std::optional<std::string> KeyName;
  int MaxCount = 1;
  int MinCount = 1;
  std::vector<std::string> SecurityGroupIds;
  std::optional<std::string> SubnetId;
  std::vector<tag_specification> TagSpecifications;
  std::optional<instance_market_options> InstanceMarketOptions;
  std::optional<iam_instance_profile_specification> IamInstanceProfile;
  // Left empty, the client makes one per logical call and reuses it for
  // that call's retries, so a retry never launches a second instance.
  std::optional<std::string> ClientToken;
  // Only asks whether the call would be allowed; EC2 changes nothing.
  bool DryRun = false;
};

struct run_instances_response {
  std::optional<std::string> ReservationId;
  std::optional<std::vector<instance>> Instances;
};

// ---- CreateVolume --------------------------------------------------------

struct create_volume_request {
  std::string AvailabilityZone;
  std::optional<std::string> SnapshotId;
  std::optional<std::string> VolumeType;
  std::optional<std::int64_t> Size;
  std::vector<tag_specification> TagSpecifications;
  std::optional<std::int64_t> Iops;
  std::optional<std::int64_t> Throughput;
  std::optional<std::string> ClientToken;  // as for RunInstances
  // MiB/s at which EC2 loads the snapshot's blocks (100 to 300); absent:
  // fast snapshot restore where enabled, else EC2's default rate.
  std::optional<std::int64_t> VolumeInitializationRate = std::nullopt;
  // Only asks whether the call would be allowed; EC2 changes nothing.
  bool DryRun = false;
};

struct create_volume_response {
  std::string VolumeId;
  std::optional<std::string> State;
  std::optional<std::string> AvailabilityZone;
};

// ---- CopySnapshot --------------------------------------------------------

// Sent to the region the copy is made in; the snapshot comes from
// SourceRegion. An encrypted source needs PresignedUrl over the Query API:
// the client makes it (and sets DestinationRegion) when the request says
// the source is encrypted.
struct copy_snapshot_request {
  std::string SourceRegion;
  std::string SourceSnapshotId;
  std::optional<std::string> Description;
  std::optional<std::string> DestinationRegion;
  std::optional<bool> Encrypted;
  std::optional<std::string> KmsKeyId;
  std::optional<std::string> PresignedUrl;
  std::vector<tag_specification> TagSpecifications;  // ResourceType "snapshot"
  // Not sent: whether the source is encrypted, so that the client presigns.
  bool source_encrypted = false;
  // Only asks whether the call would be allowed; EC2 changes nothing.
  bool DryRun = false;
};

struct copy_snapshot_response {
  std::string SnapshotId;
};

// ---- ModifySnapshotAttribute / DescribeSnapshotAttribute -----------------

// Shares a snapshot with other accounts (createVolumePermission), or takes
// the share back: OperationType "add" or "remove".
struct modify_snapshot_attribute_request {
  std::string SnapshotId;
  std::string OperationType;         // "add" or "remove"
  std::vector<std::string> UserIds;  // account IDs
  // Not sent: the snapshot's region and its account's profile (none: the
  // default chain's), for the record of the share.
  std::string region;
  std::optional<std::string> profile;
  bool DryRun = false;
};

struct describe_snapshot_attribute_request {
  std::string SnapshotId;  // Attribute is always createVolumePermission
};

struct describe_snapshot_attribute_response {
  std::vector<std::string> UserIds;  // the accounts it is shared with
  bool Public = false;               // shared with group "all"
};

// ---- Stop/Start, Detach/Attach, ModifyInstanceAttribute --------------------

struct stop_instances_request {
  std::vector<std::string> InstanceIds;
  // Only asks whether the call would be allowed; EC2 changes nothing.
  bool DryRun = false;
};

struct start_instances_request {
  std::vector<std::string> InstanceIds;
  // Only asks whether the call would be allowed; EC2 changes nothing.
  bool DryRun = false;
};

struct detach_volume_request {
  std::string VolumeId;
  // Only asks whether the call would be allowed; EC2 changes nothing.
  bool DryRun = false;
};

struct attach_volume_request {
  std::string Device;
  std::string InstanceId;
  std::string VolumeId;
  // Only asks whether the call would be allowed; EC2 changes nothing.
  bool DryRun = false;
};

struct ebs_instance_block_device_specification {
  std::optional<bool> DeleteOnTermination;
  std::optional<std::string> VolumeId;
};

struct instance_block_device_mapping_specification {
  std::optional<std::string> DeviceName;
  std::optional<ebs_instance_block_device_specification> Ebs;
};

struct modify_instance_attribute_request {
  std::string InstanceId;
  std::optional<std::string> Attribute;  // "blockDeviceMapping"
  std::vector<instance_block_device_mapping_specification> BlockDeviceMappings;
  // Only asks whether the call would be allowed; EC2 changes nothing.
  bool DryRun = false;
};

}  // namespace cloud
