/*
 * Translates between the EC2 records and the wire: to_params turns a request into Query API
 * parameters, and the read functions turn an XML body into a response record. Each to_params
 * overload gets its writer from start, which puts Action and Version in first, and then adds the
 * request's members. The reply readers pass the body through load, which refuses anything but the
 * expected root element, before they pick out members. Bad replies surface as exceptions that name
 * the operation, whereas read_error returns an empty optional for a body it does not recognise.
 * Nothing is kept between calls; a paged operation carries its position in NextToken, which goes
 * in with the request and comes out with the page.
 */
#include "cloud/ec2_wire.h"

#include <limits>

#include "cloud/errors.h"
#include "cloud/xml.h"

namespace cloud::wire {
namespace {

// The returned writer fills the caller's out, so out must stay alive and in place while the writer
// is used. Callers declare out first and return it once the last member is added.
param_writer start(query_params& out, const char* action) {
  param_writer w{out, query_dialect::ec2};
  w.add("Action", action);
  w.add("Version", ec2_api_version);
  return w;
}

// Nests one numbered list in another. If the second filter has the values a and b, the inner call
// extends the prefix Filter.2 and yields Filter.2.Value.1=a and Filter.2.Value.2=b.
void add_filters(param_writer& w, const std::vector<filter>& filters) {
  w.add_list("Filter", filters, [&](const std::string& prefix, const filter& f) {
    w.add(prefix + ".Name", f.Name);
    w.add_list(prefix + ".Value", f.Values);
  });
}

// The key comes from the caller because tags sit below another numbered element, as in
// TagSpecification.1.Tag, where the first tag's key becomes TagSpecification.1.Tag.1.Key.
void add_tags(param_writer& w, const std::string& key, const std::vector<tag>& tags) {
  w.add_list(key, tags, [&](const std::string& prefix, const tag& t) {
    w.add(prefix + ".Key", t.Key);
    w.add(prefix + ".Value", t.Value);
  });
}

void add_tag_specifications(param_writer& w, const std::vector<tag_specification>& specs) {
  w.add_list("TagSpecification", specs, [&](const std::string& prefix, const tag_specification& s) {
    w.add(prefix + ".ResourceType", s.ResourceType);
    add_tags(w, prefix + ".Tag", s.Tags);
  });
}

// ---- reading ---------------------------------------------------------------

struct parsed {
  // Owns the tree. pugi nodes are only handles into it, so a parsed object must live until the
  // last value has been copied out of root.
  pugi::xml_document doc;
  // The document element, set by load only after the parse succeeded.
  pugi::xml_node root;
};

// Parses the body and checks the root element; the operation name goes in
// front of every message so that the run loop's one line says which call.
void load(parsed& p, std::string_view operation, std::string_view body) {
  // Checked on the raw text, ahead of the parse, so that an oversized reply is refused before a
  // tree is built for it.
  if (const auto at = xml::oversized_member(body))
    throw response_error(std::string(operation) + ": the reply has a member over 1 MiB (at byte " +
                         std::to_string(*at) + ")");
  pugi::xml_parse_result result = xml::load_reply(p.doc, body);
  if (!result) {
    throw response_error(std::string(operation) + ": the reply is not a readable XML document (" +
                         result.description() + " at byte " + std::to_string(result.offset) +
                         " of " + std::to_string(body.size()) + ")");
  }
  // For DescribeVolumes the root must be DescribeVolumesResponse. An EC2 error body has the root
  // Response and is refused here too, so such a body belongs to read_error and not to the reply
  // readers.
  p.root = p.doc.document_element();
  std::string expected = std::string(operation) + "Response";
  if (xml::local_name(p.root) != expected) {
    throw response_error(std::string(operation) + ": unexpected reply, root element <" +
                         std::string(xml::local_name(p.root)) + "> instead of <" + expected + ">");
  }
}

// Runs a reader, prefixing value errors (a bad integer or timestamp) with
// the operation's name.
template <class F>
auto reading(std::string_view operation, F&& read) {
  // Handlers are tried in order, so the one for missing_member_error has to stay in front of the
  // general one, or the operation's name would be put into its message twice.
  try {
    return read();
  } catch (const missing_member_error&) {
    throw;  // names the operation already
  } catch (const response_error& e) {
    // An out-of-range state code in a DescribeInstances reply, for example, comes out as
    // "DescribeInstances: element 'code' is out of range".
    throw response_error(std::string(operation) + ": " + e.what());
  }
}

// A member every item of the reply has (errors.h lists them).
std::string required_text(const pugi::xml_node& n, std::string_view name,
                          std::string_view operation) {
  std::optional<std::string> value = xml::text(n, name);
  if (!value) throw missing_member_error(operation, name);
  // The move takes the string out of the optional; returning *value directly would copy it.
  return std::move(*value);
}

// An absent element gives an empty optional, while a number that does not fit an int throws. That
// message lacks the operation's name, so callers run inside reading, which adds it.
std::optional<int> small_int(const pugi::xml_node& n, std::string_view name) {
  std::optional<std::int64_t> v = xml::integer(n, name);
  if (!v) return std::nullopt;
  // Compared while still 64 bits wide, because after the cast an overflow could no longer be seen.
  // With a 32-bit int, 2147483647 passes and 2147483648 throws.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    throw response_error("element '" + std::string(name) + "' is out of range");
  }
  return static_cast<int>(*v);
}

// A tag's members are plain strings, so an item with a key but no value becomes a tag with an
// empty Value and is not dropped. Code that compares tags cannot tell the two cases apart.
std::optional<std::vector<tag>> read_tags(const pugi::xml_node& n) {
  return xml::read_list(n, "tagSet", [](const pugi::xml_node& item) {
    return tag{xml::text(item, "key").value_or(""), xml::text(item, "value").value_or("")};
  });
}

// The required members are read last, so that an unreadable value in the
// item is what the message names.
instance read_instance(const pugi::xml_node& n, std::string_view op) {
  instance i;
  i.ImageId = xml::text(n, "imageId");
  // A missing child is a null node, which tests false and leaves State unset. An instanceState
  // element without children still sets State, with both of its members empty, so a caller has to
  // test each level. The other nested structures below follow the same pattern.
  if (pugi::xml_node s = xml::child(n, "instanceState")) {
    i.State = instance_state{small_int(s, "code"), xml::text(s, "name")};
  }
  if (pugi::xml_node r = xml::child(n, "stateReason")) {
    i.StateReason = state_reason{xml::text(r, "code"), xml::text(r, "message")};
  }
  i.KeyName = xml::text(n, "keyName");
  i.InstanceType = xml::text(n, "instanceType");
  i.SubnetId = xml::text(n, "subnetId");
  i.SecurityGroups = xml::read_list(n, "groupSet", [](const pugi::xml_node& g) {
    return group_identifier{xml::text(g, "groupId"), xml::text(g, "groupName")};
  });
  i.RootDeviceName = xml::text(n, "rootDeviceName");
  i.BlockDeviceMappings = xml::read_list(n, "blockDeviceMapping", [](const pugi::xml_node& m) {
    instance_block_device_mapping mapping;
    mapping.DeviceName = xml::text(m, "deviceName");
    // A mapping without an ebs element stays in the list with only its device name.
    if (pugi::xml_node e = xml::child(m, "ebs")) {
      mapping.Ebs = ebs_instance_block_device{
          xml::text(e, "volumeId"), xml::boolean(e, "deleteOnTermination"), xml::text(e, "status")};
    }
    return mapping;
  });
  if (pugi::xml_node p = xml::child(n, "iamInstanceProfile")) {
    i.IamInstanceProfile = iam_instance_profile{xml::text(p, "arn"), xml::text(p, "id")};
  }
  i.Tags = read_tags(n);
  i.InstanceId = required_text(n, "instanceId", op);
  // The wrapper is tested on its own so that the error names placement when the whole element is
  // missing, and availabilityZone when only the zone inside it is.
  pugi::xml_node p = xml::child(n, "placement");
  if (!p) throw missing_member_error(op, "placement");
  i.Placement = placement{required_text(p, "availabilityZone", op)};
  return i;
}

// Shared by two replies that hold instancesSet at different depths: under each reservation in
// DescribeInstances and directly under the root in RunInstances. That is why op is a parameter
// here, while the single-operation readers below spell the name out.
std::optional<std::vector<instance>> read_instances(const pugi::xml_node& n, std::string_view op) {
  return xml::read_list(n, "instancesSet",
                        [op](const pugi::xml_node& i) { return read_instance(i, op); });
}

// The numbers are optional, so an absent iops or throughput stays distinct from zero. An
// unreadable one throws, and read_list_page adds the operation's name to the error.
volume read_volume(const pugi::xml_node& n) {
  volume v;
  v.Size = xml::integer(n, "size");
  v.SnapshotId = xml::text(n, "snapshotId");
  v.AvailabilityZone = xml::text(n, "availabilityZone");
  v.State = xml::text(n, "status");
  v.VolumeType = xml::text(n, "volumeType");
  v.Iops = xml::integer(n, "iops");
  v.Throughput = xml::integer(n, "throughput");
  v.Tags = read_tags(n);
  v.Attachments = xml::read_list(n, "attachmentSet", [](const pugi::xml_node& a) {
    return volume_attachment{xml::text(a, "instanceId"), xml::text(a, "device"),
                             xml::text(a, "status")};
  });
  // Read after the optional members for the same reason as in read_instance: if a number is also
  // unreadable, that error is the one reported.
  v.VolumeId = required_text(n, "volumeId", "DescribeVolumes");
  return v;
}

// InstanceStatusSummary and EbsStatusSummary alike: a status and its
// checks (the impairedSince of a check is not read).
std::optional<status_summary> read_status_summary(const pugi::xml_node& n, std::string_view name) {
  // The name selects which summary of the item to read, so one function serves the instance,
  // system, EBS and volume checks. An absent element gives an empty optional, which differs from a
  // summary whose Status is missing.
  pugi::xml_node s = xml::child(n, name);
  if (!s) return std::nullopt;
  status_summary out;
  out.Status = xml::text(s, "status");
  out.Details = xml::read_list(s, "details", [](const pugi::xml_node& d) {
    return status_detail{xml::text(d, "name"), xml::text(d, "status")};
  });
  return out;
}

instance_status read_instance_status(const pugi::xml_node& n) {
  instance_status st;
  st.AvailabilityZone = xml::text(n, "availabilityZone");
  if (pugi::xml_node s = xml::child(n, "instanceState"))
    st.InstanceState = instance_state{small_int(s, "code"), xml::text(s, "name")};
  st.InstanceStatus = read_status_summary(n, "instanceStatus");
  st.SystemStatus = read_status_summary(n, "systemStatus");
  st.AttachedEbsStatus = read_status_summary(n, "attachedEbsStatus");
  st.InstanceId = required_text(n, "instanceId", "DescribeInstanceStatus");
  return st;
}

fast_snapshot_restore read_fast_snapshot_restore(const pugi::xml_node& n) {
  // Filled by position, so the order must match the struct's members. All three have the same
  // type, and a swapped pair would still compile. None is required, so an item lacking one is
  // still accepted.
  return {xml::text(n, "snapshotId"), xml::text(n, "availabilityZone"), xml::text(n, "state")};
}

volume_status_item read_volume_status_item(const pugi::xml_node& n) {
  volume_status_item item;
  item.AvailabilityZone = xml::text(n, "availabilityZone");
  item.VolumeStatus = read_status_summary(n, "volumeStatus");
  // Also filled by position. Progress and the time estimate share a type, so their order here must
  // follow the struct.
  if (pugi::xml_node d = xml::child(n, "initializationStatusDetails"))
    item.InitializationStatusDetails = initialization_status_details{
        xml::text(d, "initializationType"), xml::integer(d, "progress"),
        xml::integer(d, "estimatedTimeToCompleteInSeconds")};
  item.VolumeId = required_text(n, "volumeId", "DescribeVolumeStatus");
  return item;
}

// A page of a describe call whose reply is one list (`set`) and a
// nextToken.
template <typename Response, typename Items, typename Read>
page<Response> read_list_page(std::string_view op, std::string_view body, const char* set,
                              Items Response::*member, Read read) {
  // load stays outside reading because its messages already begin with the operation's name. Only
  // the value errors from the item reader need the prefix.
  parsed p;
  load(p, op, body);
  return reading(op, [&] {
    page<Response> out;
    // The member pointer says which list of the response to fill, which lets one template serve
    // replies that differ only in element name and item type. An absent wrapper leaves that list
    // unset.
    out.response.*member = xml::read_list(p.root, set, read);
    out.NextToken = xml::text(p.root, "nextToken");
    return out;
  });
}

}  // namespace

// ---- requests ----------------------------------------------------------------

query_params to_params(const describe_instances_request& r,
                       const std::optional<std::string>& next_token) {
  query_params out;
  param_writer w = start(out, "DescribeInstances");
  w.add_list("InstanceId", r.InstanceIds);
  // Empty on the first page, in which case no parameter is sent. For later pages the caller passes
  // the NextToken of the page before, with the rest of the request unchanged.
  w.add("NextToken", next_token);
  return out;
}

query_params to_params(const describe_snapshots_request& r,
                       const std::optional<std::string>& next_token) {
  query_params out;
  param_writer w = start(out, "DescribeSnapshots");
  add_filters(w, r.Filters);
  w.add("NextToken", next_token);
  w.add_list("Owner", r.OwnerIds);
  w.add_list("SnapshotId", r.SnapshotIds);
  return out;
}

query_params to_params(const describe_volumes_request& r,
                       const std::optional<std::string>& next_token) {
  query_params out;
  param_writer w = start(out, "DescribeVolumes");
  w.add_list("VolumeId", r.VolumeIds);
  w.add("NextToken", next_token);
  return out;
}

query_params to_params(const describe_instance_status_request& r,
                       const std::optional<std::string>& next_token) {
  query_params out;
  param_writer w = start(out, "DescribeInstanceStatus");
  w.add_list("InstanceId", r.InstanceIds);
  w.add("NextToken", next_token);
  // EC2 takes an absent parameter as false, so only true has to be sent.
  if (r.IncludeAllInstances) w.add_bool("IncludeAllInstances", true);
  return out;
}

query_params to_params(const describe_fast_snapshot_restores_request& r,
                       const std::optional<std::string>& next_token) {
  query_params out;
  param_writer w = start(out, "DescribeFastSnapshotRestores");
  add_filters(w, r.Filters);
  w.add("NextToken", next_token);
  return out;
}

query_params to_params(const describe_volume_status_request& r,
                       const std::optional<std::string>& next_token) {
  query_params out;
  param_writer w = start(out, "DescribeVolumeStatus");
  w.add("NextToken", next_token);
  w.add_list("VolumeId", r.VolumeIds);
  return out;
}

query_params to_params(const run_instances_request& r) {
  query_params out;
  param_writer w = start(out, "RunInstances");
  w.add("ImageId", r.ImageId);
  w.add("InstanceType", r.InstanceType);
  w.add("KeyName", r.KeyName);
  // Widened to the 64-bit integer that the writer takes for numbers; the braces would reject a
  // narrowing conversion at compile time.
  w.add("MaxCount", std::int64_t{r.MaxCount});
  w.add("MinCount", std::int64_t{r.MinCount});
  w.add_list("SecurityGroupId", r.SecurityGroupIds);
  w.add("SubnetId", r.SubnetId);
  // Written as given, and left out when unset. For a retry to count as the same launch, the token
  // must be in the request before the first attempt and stay the same afterwards.
  w.add("ClientToken", r.ClientToken);
  if (r.IamInstanceProfile) {
    w.add("IamInstanceProfile.Arn", r.IamInstanceProfile->Arn);
    w.add("IamInstanceProfile.Name", r.IamInstanceProfile->Name);
  }
  add_tag_specifications(w, r.TagSpecifications);
  // Options without a MarketType add nothing, so the request then reads the same as one with no
  // options at all.
  if (r.InstanceMarketOptions)
    w.add("InstanceMarketOptions.MarketType", r.InstanceMarketOptions->MarketType);
  // EC2 answers a dry run that would have been allowed with the error code DryRunOperation, so
  // even that outcome arrives as an error document for read_error and not as a
  // RunInstancesResponse.
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

query_params to_params(const create_volume_request& r) {
  query_params out;
  param_writer w = start(out, "CreateVolume");
  w.add("AvailabilityZone", r.AvailabilityZone);
  w.add("Iops", r.Iops);
  w.add("Size", r.Size);
  w.add("SnapshotId", r.SnapshotId);
  w.add("VolumeType", r.VolumeType);
  add_tag_specifications(w, r.TagSpecifications);
  w.add("Throughput", r.Throughput);
  w.add("ClientToken", r.ClientToken);
  w.add("VolumeInitializationRate", r.VolumeInitializationRate);
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

// PresignedUrl and DestinationRegion are written only if the request already holds them, so they
// have to be filled in before this call. source_encrypted is not consulted here.
query_params to_params(const copy_snapshot_request& r) {
  query_params out;
  param_writer w = start(out, "CopySnapshot");
  w.add("Description", r.Description);
  w.add("DestinationRegion", r.DestinationRegion);
  w.add("Encrypted", r.Encrypted);
  w.add("KmsKeyId", r.KmsKeyId);
  w.add("PresignedUrl", r.PresignedUrl);
  w.add("SourceRegion", r.SourceRegion);
  w.add("SourceSnapshotId", r.SourceSnapshotId);
  add_tag_specifications(w, r.TagSpecifications);
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

query_params to_params(const modify_snapshot_attribute_request& r) {
  query_params out;
  param_writer w = start(out, "ModifySnapshotAttribute");
  // Fixed to the one attribute this record can describe; UserId entries are meant for it. The
  // request's region and profile stay out of the parameters.
  w.add("Attribute", std::string("createVolumePermission"));
  w.add("OperationType", r.OperationType);
  w.add("SnapshotId", r.SnapshotId);
  w.add_list("UserId", r.UserIds);
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

query_params to_params(const describe_snapshot_attribute_request& r) {
  query_params out;
  param_writer w = start(out, "DescribeSnapshotAttribute");
  w.add("Attribute", std::string("createVolumePermission"));
  w.add("SnapshotId", r.SnapshotId);
  return out;
}

query_params to_params(const stop_instances_request& r) {
  query_params out;
  param_writer w = start(out, "StopInstances");
  w.add_list("InstanceId", r.InstanceIds);
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

query_params to_params(const start_instances_request& r) {
  query_params out;
  param_writer w = start(out, "StartInstances");
  w.add_list("InstanceId", r.InstanceIds);
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

query_params to_params(const detach_volume_request& r) {
  query_params out;
  param_writer w = start(out, "DetachVolume");
  w.add("VolumeId", r.VolumeId);
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

query_params to_params(const attach_volume_request& r) {
  query_params out;
  param_writer w = start(out, "AttachVolume");
  w.add("Device", r.Device);
  w.add("InstanceId", r.InstanceId);
  w.add("VolumeId", r.VolumeId);
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

query_params to_params(const modify_instance_attribute_request& r) {
  query_params out;
  param_writer w = start(out, "ModifyInstanceAttribute");
  w.add("Attribute", r.Attribute);
  // A first mapping that keeps its volume on termination yields BlockDeviceMapping.1.DeviceName
  // and BlockDeviceMapping.1.Ebs.DeleteOnTermination=false. An unset flag is left out, which is
  // different from sending false.
  w.add_list("BlockDeviceMapping", r.BlockDeviceMappings,
             [&](const std::string& prefix, const instance_block_device_mapping_specification& m) {
               w.add(prefix + ".DeviceName", m.DeviceName);
               if (m.Ebs) {
                 w.add(prefix + ".Ebs.DeleteOnTermination", m.Ebs->DeleteOnTermination);
                 w.add(prefix + ".Ebs.VolumeId", m.Ebs->VolumeId);
               }
             });
  w.add("InstanceId", r.InstanceId);
  if (r.DryRun) w.add_bool("DryRun", true);
  return out;
}

// ---- replies -----------------------------------------------------------------

describe_instances_page read_describe_instances(std::string_view body) {
  constexpr std::string_view op = "DescribeInstances";
  parsed p;
  load(p, op, body);
  return reading(op, [&] {
    describe_instances_page page;
    // Two lists deep, reservations and then their instances, with op handed down so that an
    // instance lacking a required member is reported under this operation.
    page.response.Reservations =
        xml::read_list(p.root, "reservationSet", [op](const pugi::xml_node& r) {
          return reservation{xml::text(r, "reservationId"), read_instances(r, op)};
        });
    page.NextToken = xml::text(p.root, "nextToken");
    return page;
  });
}

// read_describe_snapshots lives with the streaming reader
// (snapshot_stream_reader.cc).

describe_volumes_page read_describe_volumes(std::string_view body) {
  return read_list_page("DescribeVolumes", body, "volumeSet", &describe_volumes_response::Volumes,
                        read_volume);
}

describe_instance_status_page read_describe_instance_status(std::string_view body) {
  return read_list_page("DescribeInstanceStatus", body, "instanceStatusSet",
                        &describe_instance_status_response::InstanceStatuses, read_instance_status);
}

describe_fast_snapshot_restores_page read_describe_fast_snapshot_restores(std::string_view body) {
  return read_list_page("DescribeFastSnapshotRestores", body, "fastSnapshotRestoreSet",
                        &describe_fast_snapshot_restores_response::FastSnapshotRestores,
                        read_fast_snapshot_restore);
}

describe_volume_status_page read_describe_volume_status(std::string_view body) {
  return read_list_page("DescribeVolumeStatus", body, "volumeStatusSet",
                        &describe_volume_status_response::VolumeStatuses, read_volume_status_item);
}

run_instances_response read_run_instances(std::string_view body) {
  constexpr std::string_view op = "RunInstances";
  parsed p;
  load(p, op, body);
  return reading(op, [&] {
    // The root of this reply is itself a reservation, so its ID and instancesSet are read straight
    // from the root. The reading wrapper is needed because the instances' state codes are numbers
    // that can fail to convert.
    return run_instances_response{xml::text(p.root, "reservationId"), read_instances(p.root, op)};
  });
}

create_volume_response read_create_volume(std::string_view body) {
  constexpr std::string_view op = "CreateVolume";
  parsed p;
  load(p, op, body);
  // Only text is read, so no number error needs the prefix from reading, and required_text names
  // the operation itself. Without a volume ID the reply is refused, since the caller could not
  // refer to the new volume.
  return create_volume_response{required_text(p.root, "volumeId", op), xml::text(p.root, "status"),
                                xml::text(p.root, "availabilityZone")};
}

copy_snapshot_response read_copy_snapshot(std::string_view body) {
  constexpr std::string_view op = "CopySnapshot";
  parsed p;
  load(p, op, body);
  return copy_snapshot_response{required_text(p.root, "snapshotId", op)};
}

describe_snapshot_attribute_response read_describe_snapshot_attribute(std::string_view body) {
  constexpr std::string_view op = "DescribeSnapshotAttribute";
  parsed p;
  load(p, op, body);
  describe_snapshot_attribute_response out;
  // Children of a null node are an empty range, so a reply without the wrapper yields no accounts
  // and Public false.
  for (pugi::xml_node item : xml::child(p.root, "createVolumePermission").children()) {
    // An entry names either an account or a group, and the two tests are independent. Two userId
    // entries and one group "all" give two UserIds and Public true; an absent group compares
    // unequal to "all".
    if (auto user = xml::text(item, "userId")) out.UserIds.push_back(*user);
    if (xml::text(item, "group") == "all") out.Public = true;
  }
  return out;
}

// For operations whose callers need no data back. The tree is dropped on return, and the only
// effect is the exception from load when the body is not this operation's response.
void read_acknowledgement(std::string_view operation, std::string_view body) {
  parsed p;
  load(p, operation, body);
}

std::optional<error_document> read_error(std::string_view body) {
  pugi::xml_document doc;
  // An error body may not be XML at all, for example a plain text page from a proxy, so a failed
  // parse is an ordinary outcome here and does not throw.
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  pugi::xml_node error;
  if (xml::local_name(root) == "Response") {
    // EC2's own form wraps the error in a list, from which one Error is taken. If either level is
    // missing, error stays null and the test below returns nothing.
    error = xml::child(xml::child(root, "Errors"), "Error");
  } else if (xml::local_name(root) == "ErrorResponse") {  // the Query protocol's form
    error = xml::child(root, "Error");
  }
  if (!error) return std::nullopt;
  error_document e;
  // Code and Message are plain strings, so a missing one becomes empty and the error is still
  // reported.
  e.Code = xml::text(error, "Code").value_or("");
  e.Message = xml::text(error, "Message").value_or("");
  // Looked up on the root, beside the error and not inside it. The EC2 form spells it RequestID
  // and the Query form RequestId, so the second spelling is tried only when the first is absent.
  e.RequestID = xml::text(root, "RequestID");
  if (!e.RequestID) e.RequestID = xml::text(root, "RequestId");
  return e;
}

}  // namespace cloud::wire
