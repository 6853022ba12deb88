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
  handler fn = nullptr;
  lister list = nullptr;  // replies with a list written as it is sent
  bool in_place = false;  // refuses before it changes the world
};

const std::vector<operation>& handlers() {
  static const std::vector<operation> table = {
      {"DescribeInstances", describe_instances, nullptr, true},
      {"DescribeSnapshots", nullptr, describe_snapshots, true},
      {"DescribeVolumes", describe_volumes, nullptr, true},
      {"DescribeInstanceStatus", describe_instance_status, nullptr, true},
      {"RunInstances", run_instances},
      {"CreateVolume", create_volume},
      {"StopInstances", stop_instances},
      {"StartInstances", start_instances},
      {"DetachVolume", detach_volume},
      {"AttachVolume", attach_volume},
      {"ModifyInstanceAttribute", modify_instance_attribute},
      {"CopySnapshot"},  // reads another region: run() calls it
  };
  return table;
}

reply run(const operation& op, world& w, const params& p, const std::string& request_id,
          const region_lookup& regions) {
  if (op.name == "CopySnapshot") return copy_snapshot(w, p, request_id, regions);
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

reply perform_in_region(world& home, const std::string& region, const params& p,
                        const std::string& request_id) {
  auto own = home.regions.find(region);
  world& w = own == home.regions.end() ? home : own->second;
  const region_lookup regions = [&home](const std::string& name) -> const world* {
    auto found = home.regions.find(name);
    return found == home.regions.end() ? &home : &found->second;
  };
  return perform_reply(w, p, request_id, regions);
}

reply perform_reply(world& w, const params& p, const std::string& request_id,
                    const region_lookup& regions) {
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
    world scratch = w;
    run(*op, scratch, p, request_id, regions);
    throw ec2_error("DryRunOperation", "Request would have succeeded, but DryRun flag is set.",
                    412);
  }
  if (action == "DescribeInstances") hide_new_instances(w, p);
  if (op->in_place) return run(*op, w, p, request_id, regions);
  world next = w;
  reply body = run(*op, next, p, request_id, regions);
  w = std::move(next);
  return body;
}

}  // namespace sandbox
