/*
 * Runs the operation a request names against a world and builds its reply. perform_in_region()
 * picks the caller's world for the region, gathers the other accounts' worlds and hands over to
 * perform_reply(), which checks the request, advances the volumes' clock, checks the permission
 * and calls the handler found in the table. A handler marked in_place works on the world itself;
 * the others work on a copy that replaces the world once they have returned, so a throw drops
 * their changes.
 */
#include "sandbox/operations.h"
#include "sandbox/permissions.h"

#include "sandbox/handlers.h"
#include "sandbox/request.h"

namespace sandbox {

namespace {

using handler = std::string (*)(world&, const params&, const std::string&);
using lister = reply (*)(world&, const params&, const std::string&);

struct operation {
  std::string name;
  // Null for the rows that run() dispatches by name, so run() must test those names before it
  // reaches fn.
  handler fn = nullptr;
  lister list = nullptr;  // replies with a list written as it is sent
  bool in_place = false;  // refuses before it changes the world
};

// Built on the first call and not changed after, so the row pointer perform_reply() takes stays
// valid.
const std::vector<operation>& handlers() {
  static const std::vector<operation> table = {
      {"DescribeInstances", describe_instances, nullptr, true},
      {"DescribeSnapshots", nullptr, nullptr, true},  // reads the peers: run() calls it
      {"DescribeVolumes", describe_volumes, nullptr, true},
      {"DescribeInstanceStatus", describe_instance_status, nullptr, true},
      {"DescribeVolumeStatus", describe_volume_status, nullptr, true},
      {"DescribeFastSnapshotRestores", describe_fast_snapshot_restores, nullptr, true},
      {"RunInstances", run_instances},
      {"CreateVolume", create_volume},
      {"StopInstances", stop_instances},
      {"StartInstances", start_instances},
      {"DetachVolume", detach_volume},
      {"AttachVolume", attach_volume},
      {"ModifyInstanceAttribute", modify_instance_attribute},
      {"CopySnapshot"},  // reads another region: run() calls it
      {"ModifySnapshotAttribute", modify_snapshot_attribute},
      {"DescribeSnapshotAttribute", describe_snapshot_attribute, nullptr, true},
  };
  return table;
}

reply run(const operation& op, world& w, const params& p, const std::string& request_id,
          const region_lookup& regions, const std::vector<const world*>& peers) {
  if (op.name == "CopySnapshot") return copy_snapshot(w, p, request_id, regions);
  if (op.name == "DescribeSnapshots") return describe_snapshots(w, p, request_id, peers);
  if (op.list) return op.list(w, p, request_id);
  return op.fn(w, p, request_id);
}

}  // namespace

const std::vector<std::string>& supported_actions() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& op : handlers()) out.push_back(op.name);
    return out;
  }();
  return names;
}

// With count 0 neither this loop nor the one in str() calls its function, so a reply that is all
// head may leave both unset. A head of 10 bytes, two items of 20 and a tail of 5 give 55.
std::size_t reply::size() const {
  std::size_t n = head.size() + tail.size();
  for (std::size_t i = 0; i < count; ++i) n += item_size(i);
  return n;
}

std::string reply::str() const {
  std::string out;
  out.reserve(size());
  out += head;
  for (std::size_t i = 0; i < count; ++i) write_item(i, out);
  out += tail;
  return out;
}

std::string perform(world& w, const params& p, const std::string& request_id) {
  return perform_reply(w, p, request_id).str();
}

reply perform_in_region(world& top, const std::string& region, const params& p,
                        const std::string& request_id, const std::string& access_key) {
  auto account = top.accounts.find(access_key);
  // A key with no account falls back to top; a region with no world of its own then falls back to
  // home.
  world& home = account == top.accounts.end() ? top : account->second;
  auto own = home.regions.find(region);
  world& w = own == home.regions.end() ? home : own->second;
  const auto in_region = [](const world& h, const std::string& name) -> const world* {
    auto found = h.regions.find(name);
    return found == h.regions.end() ? &h : &found->second;
  };
  // The caller's account first, then the others.
  const region_lookup regions = [&](const std::string& name) {
    std::vector<const world*> out{in_region(home, name)};
    // top cannot be an entry of its own accounts map, so the loop below would miss it.
    if (&home != &top) out.push_back(in_region(top, name));
    for (const auto& [key, other] : top.accounts)
      if (&other != &home) out.push_back(in_region(other, name));
    return out;
  };
  std::vector<const world*> peers = regions(region);
  // The first entry is w itself. With accounts A and B under top and A calling, the lookup gives
  // A, top, B, which leaves top and B as peers.
  peers.erase(peers.begin());
  return perform_reply(w, p, request_id, regions, peers);
}

reply perform_reply(world& w, const params& p, const std::string& request_id,
                    const region_lookup& regions, const std::vector<const world*>& peers) {
  std::string action = get(p, "Action").value_or("");
  if (action.empty())
    throw ec2_error("MissingAction", "The request must contain the parameter Action");
  const operation* op = nullptr;
  for (const auto& candidate : handlers())
    if (candidate.name == action) op = &candidate;
  if (!op)
    throw ec2_error("InvalidAction",
                    "The action " + action + " is not valid for this web service.");
  auto version = get(p, "Version");
  if (!version)
    throw ec2_error("MissingParameter", "The request must contain the parameter Version");
  if (*version != "2016-11-15")
    throw ec2_error("NoSuchVersion",
                    "The requested version (" + *version + ") of service AmazonEC2 does not exist");

  // The volumes' clock runs for refused calls too, as time passes in EC2
  // whatever the answer; the rest of the world changes only on success.
  tick_volumes(w);
  check_permission(w, action);
  if (get_bool(p, "DryRun")) {
    // A refusal thrown by the handler passes straight through, so DryRunOperation is reached only
    // when the call would have succeeded. The copy and its reply are dropped.
    world scratch = w;
    run(*op, scratch, p, request_id, regions, peers);
    throw ec2_error("DryRunOperation", "Request would have succeeded, but DryRun flag is set.",
                    412);
  }
  if (action == "DescribeInstances") hide_new_instances(w, p);
  if (op->in_place) return run(*op, w, p, request_id, regions, peers);
  world next = w;
  reply body = run(*op, next, p, request_id, regions, peers);
  // Reached only when the handler has returned; until then w holds nothing of its changes.
  w = std::move(next);
  return body;
}

}  // namespace sandbox
