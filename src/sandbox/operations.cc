#include "sandbox/operations.h"
#include "sandbox/permissions.h"

#include "sandbox/handlers.h"
#include "sandbox/request.h"

namespace sandbox {

namespace {

using handler = std::string (*)(world&, const params&, const std::string&);

const std::vector<std::pair<std::string, handler>>& handlers() {
  static const std::vector<std::pair<std::string, handler>> table = {
      {"DescribeInstances", describe_instances},
      {"DescribeSnapshots", describe_snapshots},
      {"DescribeVolumes", describe_volumes},
      {"RunInstances", run_instances},
      {"CreateVolume", create_volume},
      {"StopInstances", stop_instances},
      {"StartInstances", start_instances},
      {"DetachVolume", detach_volume},
      {"AttachVolume", attach_volume},
      {"ModifyInstanceAttribute", modify_instance_attribute},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& supported_actions() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, fn] : handlers()) out.push_back(name);
    return out;
  }();
  return names;
}

std::string perform(world& w, const params& p, const std::string& request_id) {
  std::string action = get(p, "Action").value_or("");
  if (action.empty())
    throw ec2_error("MissingAction", "The request must contain the parameter Action");
  handler fn = nullptr;
  for (const auto& [name, h] : handlers())
    if (name == action) fn = h;
  if (!fn)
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
    fn(scratch, p, request_id);
    throw ec2_error("DryRunOperation", "Request would have succeeded, but DryRun flag is set.",
                    412);
  }
  if (action == "DescribeInstances") hide_new_instances(w, p);
  world next = w;
  std::string body = fn(next, p, request_id);
  w = std::move(next);
  return body;
}

}  // namespace sandbox
