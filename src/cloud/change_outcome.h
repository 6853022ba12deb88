// What EC2 made of a change whose reply never arrived: the lookups that find
// out, and the rules that tell a retry's refusal apart from a real one when
// an earlier attempt of the same call may have gone through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ec2_types.h"
#include "cloud/query.h"

namespace cloud::change_outcome {

// The operations that change something in the account. A first Ctrl-C
// during one of them waits for its reply instead of abandoning it.
bool is_change(std::string_view operation);

// DescribeInstances for the instances a RunInstances with this token made.
query_params instances_by_client_token(const std::string& token);
// DescribeVolumes for one volume, and for the volumes made from a snapshot
// in a zone (EC2 offers no client-token filter for volumes).
query_params volume_by_id(const std::string& volume_id);
query_params volumes_from_snapshot(const std::string& snapshot_id, const std::string& zone);

struct attachment {
  std::string instance_id;
  std::string device;
  std::string state;  // attaching | attached | detaching | detached
};
struct volume_facts {
  std::string volume_id;
  std::string state;  // creating | available | in-use | ...
  std::optional<timestamp> create_time;
  std::vector<attachment> attachments;
};
// The members of a DescribeVolumes reply that the rules below need.
std::vector<volume_facts> read_volume_facts(std::string_view body);
// The instance IDs in a DescribeInstances reply.
std::vector<std::string> read_instance_ids(std::string_view body);

// After a retry, these refusals can be the echo of an earlier attempt that
// was carried out; the volume's state then decides.
bool attach_refusal_may_be_echo(const std::string& code);
bool detach_refusal_may_be_echo(const std::string& code);
bool attach_took_effect(const attach_volume_request& r, const std::vector<volume_facts>& volumes);
bool detach_took_effect(const detach_volume_request& r, const std::vector<volume_facts>& volumes);

// The AWS CLI command that shows what an abandoned call did, in `region`
// and, when one was named, `profile`: the account the call went to.
std::string finder_command(const std::string& region, const std::string& operation,
                           const query_params& params,
                           const std::optional<std::string>& profile = std::nullopt);

}  // namespace cloud::change_outcome
