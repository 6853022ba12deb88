// The EC2 operations the sandbox emulates, over its world. No transport and
// no signatures here: the server decodes and checks a request, then calls
// perform_reply() with its form parameters while it alone may change the
// world, and writes the reply while the world is only read.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/state.h"

namespace sandbox {

// Decoded form or query parameters, e.g. {"InstanceId.1", "i-…"}.
using params = std::map<std::string, std::string>;

// A refusal as EC2 sends it: the code, the message and the HTTP status.
struct ec2_error : std::runtime_error {
  ec2_error(std::string code, const std::string& message, int status = 400)
      : std::runtime_error(message), code(std::move(code)), status(status) {}
  std::string code;
  int status;
};

// The operations perform() knows (Action names).
const std::vector<std::string>& supported_actions();

// A success reply whose list is written as it is sent: `head`, then `count`
// items, then `tail`. The items are written from the world the call ran on,
// which must stay as it is until the last one is written; a reply without a
// list is all head.
struct reply {
  reply() = default;
  reply(std::string whole) : head(std::move(whole)) {}  // NOLINT: a plain body converts

  std::string head;
  std::size_t count = 0;
  // Appends item i; item_size(i) is the length it appends.
  std::function<void(std::size_t i, std::string& out)> write_item;
  std::function<std::size_t(std::size_t i)> item_size;
  std::string tail;

  std::size_t size() const;
  std::string str() const;
};

// Runs one request (Action, Version and the operation's members) against
// the world and returns the XML body of the success response. Throws
// ec2_error for every refusal; the world is unchanged then. A DryRun request
// runs on a copy and ends in DryRunOperation (412) when it would succeed.
std::string perform(world& w, const params& p, const std::string& request_id);
// Every account's world of a region, by name, the caller's own first, for
// the calls that read them (CopySnapshot's source); never nullptr.
using region_lookup = std::function<std::vector<const world*>(const std::string& region)>;
// The same, with the reply's list left to be written (see reply). The
// describe calls run on the world itself instead of a copy: they refuse
// before they change anything, and a listing of a hundred thousand
// snapshots is too much to copy for every call.
// `peers` are the other accounts' worlds of the same region, whose shared
// snapshots DescribeSnapshots lists by ID.
reply perform_reply(world& w, const params& p, const std::string& request_id,
                    const region_lookup& regions = {}, const std::vector<const world*>& peers = {});
// perform_reply on the world that answers for `region` (home.regions, else
// home itself) of the account `access_key` signs for (top.accounts, else
// top itself).
reply perform_in_region(world& top, const std::string& region, const params& p,
                        const std::string& request_id, const std::string& access_key = "");

// The XML body of EC2's error envelope.
std::string error_xml(const std::string& code, const std::string& message,
                      const std::string& request_id);

}  // namespace sandbox
