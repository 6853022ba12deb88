// The six options that let a restore build a new instance when the source
// is gone, given in one go.
#pragma once

#include <string>

#include "restore/cli_args.h"

namespace testing {

struct launch_options {
  std::string ssh_key_name;
  std::string iam_role_arn;
  std::string ami_id;
  std::string instance_type;
  std::string subnet_id;
  std::string security_group_id;
};

inline void give_launch_options(restore::cli_args& args, const launch_options& o) {
  args.ssh_key_name = o.ssh_key_name;
  args.iam_role_arn = o.iam_role_arn;
  args.ami_id = o.ami_id;
  args.instance_type = o.instance_type;
  args.subnet_id = o.subnet_id;
  args.security_group_id = o.security_group_id;
}

}  // namespace testing
