// Reading one EC2 request: typed members of the decoded form, lists and
// filters, tag specifications, idempotency tokens and resource IDs. Every
// bad member is refused as EC2 refuses it (ec2_error).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/operations.h"
#include "sandbox/state.h"

namespace sandbox {

std::optional<std::string> get(const params& p, const std::string& key);
// The member's value; MissingParameter when it is absent or empty.
std::string need(const params& p, const std::string& key);
// The indexes N of "PREFIX.N" or "PREFIX.N.…" keys, in numeric order.
std::vector<int> indexes(const params& p, const std::string& prefix);
// The values of "PREFIX.1", "PREFIX.2", ... in index order.
std::vector<std::string> list(const params& p, const std::string& prefix);
std::optional<std::int64_t> get_int(const params& p, const std::string& key);
bool get_bool(const params& p, const std::string& key);

struct filter {
  std::string name;
  std::vector<std::string> values;
};
std::vector<filter> filters(const params& p);

// Whether a describe that names `names` (none: every resource) shows `name`.
bool named(const std::vector<std::string>& names, const std::string& name);

// True when `text` matches one of the filter's wildcard values.
bool any_match(const std::vector<std::string>& patterns, const std::string& text);

// The resource fields a describe can filter on besides its tags; a field
// that is absent on a resource (nullopt) matches nothing.
template <typename Resource>
using filter_fields =
    std::vector<std::pair<const char*, std::optional<std::string> (*)(const Resource&)>>;

// Whether the resource passes every filter: "tag:KEY" and "tag-key" on its
// tags, the rest through `fields`. An unknown filter name is refused.
bool passes(const std::vector<filter>& fs, const std::vector<tag>& tags,
            const std::function<bool(const filter&, bool* known)>& field_match);
template <typename Resource>
bool passes(const std::vector<filter>& fs, const Resource& r,
            const filter_fields<Resource>& fields) {
  return passes(fs, r.tags, [&](const filter& f, bool* known) {
    for (const auto& [name, field] : fields) {
      if (f.name != name) continue;
      *known = true;
      auto value = field(r);
      return value && any_match(f.values, *value);
    }
    *known = false;
    return false;
  });
}

// The TagSpecification members by resource type, each type one of `allowed`.
std::map<std::string, std::vector<tag>> tag_specifications(const params& p,
                                                           const std::set<std::string>& allowed);

// Same token and same members: the same result. The fingerprint leaves out
// what may change between retries of one logical call.
std::string request_fingerprint(const params& p);
void check_client_token(const std::optional<std::string>& token);
[[noreturn]] void token_mismatch(const std::string& token);

// IDs: EC2's form "PREFIX-" and 8 or 17 lower-case hex digits.
bool well_formed(const std::string& id, const std::string& prefix);
// "t3.micro": a family (a letter, then letters, digits, "-"), ".", a size.
bool valid_instance_type(std::string_view type);
// "arn:aws…:iam::" 12 digits ":instance-profile/" and a path.
bool valid_profile_arn(std::string_view arn);
// "sdf", "/dev/xvdba1": "sd" or "xvd", one or two letters, up to two digits.
bool valid_device_name(std::string_view device);
void check_instance_id(const std::string& id);
void check_volume_id(const std::string& id);
void check_snapshot_id(const std::string& id);
instance& instance_or_throw(world& w, const std::string& id);
volume& volume_or_throw(world& w, const std::string& id);
// Whether the account may see the snapshot (its own or a public one).
bool visible(const world& w, const snapshot& s);

}  // namespace sandbox
