/*
 * Builds the read-only EC2 queries that look for the result of a change, reads their replies and
 * judges from them whether an attach or detach went through. A query builder returns parameters
 * for the caller to send; the reply body then goes to the matching reader, and the volume facts it
 * yields go to the attach or detach check together with the original request. The finder command
 * covers the same ground for a person, as a line to paste into a shell. Nothing here sends a
 * request or keeps state between calls.
 */
#include "cloud/change_outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <pugixml.hpp>

#include "cloud/ec2_wire.h"
#include "cloud/errors.h"
#include "cloud/xml.h"

namespace cloud::change_outcome {
namespace {

query_params action(const char* name) {
  return {{"Action", name}, {"Version", wire::ec2_api_version}};
}

// A missing parameter and an empty one both come back as "". The finder command relies on this to
// end its tag loop and to choose between two spellings of the instance parameter.
std::string param(const query_params& params, std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return "";
}

// Only the values a shell would misread get quotes; IDs and tokens pass bare.
std::string shell_word(const std::string& text) {
  // Empty text is not plain, so it becomes '' and still holds its place as an argument.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '/' || c == ':' || c == '=' || c == ',';
  });
  if (plain) return text;
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The returned node points into `doc`, so the caller must keep `doc` alive while it reads. For
// DescribeVolumes the root must be DescribeVolumesResponse; any other root throws.
pugi::xml_node load(pugi::xml_document& doc, std::string_view operation, std::string_view body) {
  if (!xml::load_reply(doc, body))
    throw response_error(std::string(operation) + ": the reply is not a readable XML document");
  pugi::xml_node root = doc.document_element();
  if (xml::local_name(root) != std::string(operation) + "Response")
    throw response_error(std::string(operation) + ": unexpected reply");
  return root;
}

}  // namespace

bool is_change(std::string_view operation) {
  static constexpr std::array<std::string_view, 9> changes = {
      "RunInstances",           "CreateVolume",   "StopInstances",           "DetachVolume",
      "AttachVolume",           "StartInstances", "ModifyInstanceAttribute", "CopySnapshot",
      "ModifySnapshotAttribute"};
  return std::find(changes.begin(), changes.end(), operation) != changes.end();
}

query_params instances_by_client_token(const std::string& token) {
  query_params p = action("DescribeInstances");
  p.emplace_back("Filter.1.Name", "client-token");
  p.emplace_back("Filter.1.Value.1", token);
  return p;
}

query_params volume_by_id(const std::string& volume_id) {
  query_params p = action("DescribeVolumes");
  p.emplace_back("VolumeId.1", volume_id);
  return p;
}

// One snapshot can have several volumes in a zone, so the reply lists candidates rather than one
// certain answer.
query_params volumes_from_snapshot(const std::string& snapshot_id, const std::string& zone) {
  query_params p = action("DescribeVolumes");
  p.emplace_back("Filter.1.Name", "snapshot-id");
  p.emplace_back("Filter.1.Value.1", snapshot_id);
  p.emplace_back("Filter.2.Name", "availability-zone");
  p.emplace_back("Filter.2.Value.1", zone);
  return p;
}

// Missing fields read as "" and a missing set as empty, so a sparse reply gives facts that match
// no state instead of an error.
std::vector<volume_facts> read_volume_facts(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_node root = load(doc, "DescribeVolumes", body);
  std::vector<volume_facts> out;
  for (const pugi::xml_node& item :
       xml::items(root, "volumeSet").value_or(std::vector<pugi::xml_node>{})) {
    volume_facts v;
    v.volume_id = xml::text(item, "volumeId").value_or("");
    v.state = xml::text(item, "status").value_or("");
    v.create_time = xml::time(item, "createTime");
    for (const pugi::xml_node& a :
         xml::items(item, "attachmentSet").value_or(std::vector<pugi::xml_node>{})) {
      v.attachments.push_back({xml::text(a, "instanceId").value_or(""),
                               xml::text(a, "device").value_or(""),
                               xml::text(a, "status").value_or("")});
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> read_instance_ids(std::string_view body) {
  std::vector<std::string> out;
  wire::describe_instances_page page = wire::read_describe_instances(body);
  for (const reservation& r : page.response.Reservations.value_or(std::vector<reservation>{}))
    for (const instance& i : r.Instances.value_or(std::vector<instance>{}))
      if (!i.InstanceId.empty()) out.push_back(i.InstanceId);
  return out;
}

// Once an attach has gone through, repeating it is refused because the volume is already in use.
// The same codes have other causes too, so the volume itself must settle it.
bool attach_refusal_may_be_echo(const std::string& code) {
  return code == "VolumeInUse" || code == "IncorrectState";
}

bool detach_refusal_may_be_echo(const std::string& code) {
  return code == "IncorrectState" || code == "InvalidAttachment.NotFound";
}

// Volume, instance and device must all match. A volume attached to the right instance as /dev/sdf
// does not confirm a request for /dev/sdg.
bool attach_took_effect(const attach_volume_request& r, const std::vector<volume_facts>& volumes) {
  for (const volume_facts& v : volumes) {
    if (v.volume_id != r.VolumeId) continue;
    for (const attachment& a : v.attachments)
      if (a.instance_id == r.InstanceId && a.device == r.Device &&
          (a.state == "attaching" || a.state == "attached"))
        return true;
  }
  return false;
}

// "available" is enough by itself, since a finished detach may leave no attachment to inspect. A
// volume absent from the list gives false.
bool detach_took_effect(const detach_volume_request& r, const std::vector<volume_facts>& volumes) {
  for (const volume_facts& v : volumes) {
    if (v.volume_id != r.VolumeId) continue;
    if (v.state == "available") return true;
    for (const attachment& a : v.attachments)
      if (a.state == "detaching" || a.state == "detached") return true;
  }
  return false;
}

std::string finder_command(const std::string& region, const std::string& operation,
                           const query_params& params, const std::optional<std::string>& profile) {
  std::string prefix = "aws ec2 --region " + shell_word(region) + " ";
  if (profile) prefix += "--profile " + shell_word(*profile) + " ";
  if (operation == "RunInstances")
    return prefix + "describe-instances --filters Name=client-token,Values=" +
           shell_word(param(params, "ClientToken"));
  if (operation == "CreateVolume")
    return prefix + "describe-volumes --filters Name=snapshot-id,Values=" +
           shell_word(param(params, "SnapshotId")) +
           " Name=availability-zone,Values=" + shell_word(param(params, "AvailabilityZone"));
  if (operation == "DetachVolume" || operation == "AttachVolume")
    return prefix + "describe-volumes --volume-ids " + shell_word(param(params, "VolumeId"));
  if (operation == "CopySnapshot") {
    // No client token: the copy is known by the tags it was asked to carry
    // (every one of them), else by its source in its description. The
    // presigned request is never printed.
    std::string filters;
    // Tags are numbered from 1 and the first missing key ends the list. A tag Name with value "db
    // 1" becomes 'Name=tag:Name,Values=db 1', quoted whole because of the space.
    for (int n = 1;; ++n) {
      const std::string key = param(params, "TagSpecification.1.Tag." + std::to_string(n) + ".Key");
      if (key.empty()) break;
      // Appended in two steps: " " + word trips a GCC 12 -Wrestrict false
      // positive at -O3.
      filters += ' ';
      filters +=
          shell_word("Name=tag:" + key + ",Values=" +
                     param(params, "TagSpecification.1.Tag." + std::to_string(n) + ".Value"));
    }
    if (filters.empty()) {
      filters = ' ';
      // The asterisks force quotes, so the shell leaves them for EC2 to match as wildcards.
      filters += shell_word("Name=description,Values=*" + param(params, "SourceSnapshotId") + "*");
    }
    return prefix + "describe-snapshots --owner-ids self --filters" + filters;
  }
  if (operation == "ModifySnapshotAttribute")
    return prefix +
           "describe-snapshot-attribute --attribute createVolumePermission --snapshot-id " +
           shell_word(param(params, "SnapshotId"));
  // The remaining changes name their instance either as InstanceId or, where the call takes a
  // list, as InstanceId.1; only the first of a list is looked up.
  const std::string id = param(params, "InstanceId").empty() ? param(params, "InstanceId.1")
                                                             : param(params, "InstanceId");
  return prefix + "describe-instances --instance-ids " + shell_word(id);
}

}  // namespace cloud::change_outcome
