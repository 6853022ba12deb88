/*
 * Turns the flat name-to-value map of a decoded request into typed values, lists, filters and tag
 * sets, and checks the form of IDs and names. The function get is the base reader; need, get_int,
 * get_bool and list build on it, and indexes finds the numbered members that list, filters and
 * tag_specifications then read one by one. Bad input leaves as a thrown ec2_error, while the
 * valid_ and well_formed predicates return false and leave the choice of error to their caller.
 * Nothing here keeps state or takes a lock, so a caller that passes in a world must guard it.
 */
#include "sandbox/request.h"

#include <algorithm>

#include "base/wildcard.h"

namespace sandbox {

namespace {

// "tag:KEY" and "tag-key"; *handled is false for every other filter.
bool tag_filter(const filter& f, const std::vector<tag>& tags, bool* handled) {
  *handled = true;
  // A prefix test: "tag:Name" leaves the key "Name", which must equal a tag's key exactly, while
  // the filter's values may hold wildcards.
  if (f.name.rfind("tag:", 0) == 0) {
    std::string key = f.name.substr(4);
    for (const auto& t : tags)
      if (t.Key == key && any_match(f.values, t.Value)) return true;
    return false;
  }
  if (f.name == "tag-key") {
    for (const auto& t : tags)
      if (any_match(f.values, t.Key)) return true;
    return false;
  }
  *handled = false;
  return false;
}

[[noreturn]] void bad_filter(const std::string& name) {
  throw ec2_error("InvalidParameterValue", "The filter '" + name + "' is invalid");
}

}  // namespace

std::optional<std::string> get(const params& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

std::string need(const params& p, const std::string& key) {
  auto v = get(p, key);
  if (!v || v->empty())
    throw ec2_error("MissingParameter", "The request must contain the parameter " + key);
  return *v;
}

std::vector<int> indexes(const params& p, const std::string& prefix) {
  // The map orders its keys as text, which puts "Tag.10" before "Tag.2". The set restores numeric
  // order and merges the several keys of one index, such as Filter.1.Name and Filter.1.Value.1.
  std::set<int> found;
  const std::string head = prefix + ".";
  // Keys that share the head lie side by side in the ordered map, so the scan can end at the first
  // key without it.
  for (auto it = p.lower_bound(head); it != p.end() && it->first.compare(0, head.size(), head) == 0;
       ++it) {
    std::string rest = it->first.substr(head.size());
    std::size_t end = 0;
    while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
    // With the prefix "Filter", a rest of "12.Name" gives 12, while "12x" and "Name" are passed
    // over rather than refused.
    if (end == 0 || (end < rest.size() && rest[end] != '.')) continue;
    try {
      // stoi throws when the digits exceed an int, as 2147483648 does where int has 32 bits; the
      // catch turns that into a refusal.
      found.insert(std::stoi(rest.substr(0, end)));
    } catch (const std::exception&) {
      throw ec2_error("InvalidParameterValue", "Invalid list index in " + it->first);
    }
  }
  return {found.begin(), found.end()};
}

std::vector<std::string> list(const params& p, const std::string& prefix) {
  std::vector<std::string> out;
  // An index that exists through deeper keys alone, as Tag.1 does through Tag.1.Key, has no value
  // of its own and adds nothing.
  for (int n : indexes(p, prefix))
    if (auto v = get(p, prefix + "." + std::to_string(n))) out.push_back(*v);
  return out;
}

std::optional<std::int64_t> get_int(const params& p, const std::string& key) {
  auto v = get(p, key);
  if (!v) return std::nullopt;
  try {
    std::size_t used = 0;
    long long n = std::stoll(*v, &used);
    // stoll stops at the first character it cannot use: "12abc" reads as 12 with 2 of 5 characters
    // used. The throw lands in the catch just below, so trailing text, missing digits and overflow
    // end in the same refusal.
    if (used != v->size()) throw std::invalid_argument("trailing");
    return n;
  } catch (const std::exception&) {
    throw ec2_error("InvalidParameterValue",
                    "Value (" + *v + ") for parameter " + key + " is invalid.");
  }
}

// An absent member counts as false, but a present one must be exactly "true" or "false": "True"
// and an empty value are refused.
bool get_bool(const params& p, const std::string& key) {
  auto v = get(p, key);
  if (!v) return false;
  if (*v == "true") return true;
  if (*v == "false") return false;
  throw ec2_error("InvalidParameterValue",
                  "Value (" + *v + ") for parameter " + key + " is invalid. Expecting a boolean");
}

std::vector<filter> filters(const params& p) {
  std::vector<filter> out;
  for (int n : indexes(p, "Filter")) {
    std::string base = "Filter." + std::to_string(n);
    // A Filter.2.Value.1 without a Filter.2.Name is refused by need. A filter without values is
    // kept, and any_match then finds no pattern that fits.
    out.push_back({need(p, base + ".Name"), list(p, base + ".Value")});
  }
  return out;
}

bool named(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

bool any_match(const std::vector<std::string>& patterns, const std::string& text) {
  for (const auto& pat : patterns)
    if (base::wildcard_match(pat, text)) return true;
  return false;
}

// Filters are joined by "and", the values within one filter by "or"; with no filters at all the
// resource passes.
bool passes(const std::vector<filter>& fs, const std::vector<tag>& tags,
            const std::function<bool(const filter&, bool* known)>& field_match) {
  // Every filter is read, so that an unknown name is refused even when an
  // earlier filter has already ruled the resource out.
  bool keep = true;
  for (const auto& f : fs) {
    bool handled = false;
    bool hit = tag_filter(f, tags, &handled);
    if (!handled) {
      // The callback reports through handled whether it knows the name, apart from whether the
      // resource matched: a known filter that misses rules the resource out, an unknown one
      // throws.
      hit = field_match(f, &handled);
      if (!handled) bad_filter(f.name);
    }
    keep = keep && hit;
  }
  return keep;
}

namespace {

// Character classes of the forms below, written out: a std::regex match
// costs more than the rest of a small request.
bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
bool all_of(std::string_view s, bool (*in)(char)) {
  for (const char c : s)
    if (!in(c)) return false;
  return true;
}

}  // namespace

// The size test comes first so that the character after the prefix exists. With the prefix "vol",
// "vol-0a1b2c3d" has its dash at position 3 and 8 hex digits behind it; 9 digits or an upper-case
// one would fail.
bool well_formed(const std::string& id, const std::string& prefix) {
  if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0 ||
      id[prefix.size()] != '-')
    return false;
  const std::string_view hex = std::string_view(id).substr(prefix.size() + 1);
  return (hex.size() == 8 || hex.size() == 17) && all_of(hex, lower_hex);
}

bool valid_instance_type(std::string_view type) {
  // family "." size: "t3.micro", "u-6tb1.metal"
  const std::size_t dot = type.find('.');
  if (dot == std::string_view::npos || dot == 0 || !lower_letter(type[0])) return false;
  // The first letter is already checked, so "u-6tb1.metal" leaves "-6tb1" to test here. A second
  // dot would fall into size, whose character test refuses it.
  const std::string_view family = type.substr(1, dot - 1);
  const std::string_view size = type.substr(dot + 1);
  return all_of(family, [](char c) { return lower_letter(c) || digit(c) || c == '-'; }) &&
         !size.empty() && all_of(size, [](char c) { return lower_letter(c) || digit(c); });
}

bool valid_profile_arn(std::string_view arn) {
  // "arn:aws" PARTITION-SUFFIX ":iam::" ACCOUNT ":instance-profile/" PATH
  constexpr std::string_view start = "arn:aws";
  if (!arn.starts_with(start)) return false;
  arn.remove_prefix(start.size());
  while (!arn.empty() && (lower_letter(arn.front()) || arn.front() == '-')) arn.remove_prefix(1);
  constexpr std::string_view service = ":iam::";
  if (!arn.starts_with(service)) return false;
  arn.remove_prefix(service.size());
  // The length is tested before the slice is read. A thirteenth digit gets past this line but then
  // stands where resource must begin, and fails there.
  if (arn.size() < 12 || !all_of(arn.substr(0, 12), digit)) return false;
  arn.remove_prefix(12);
  constexpr std::string_view resource = ":instance-profile/";
  if (!arn.starts_with(resource)) return false;
  arn.remove_prefix(resource.size());
  return !arn.empty() && all_of(arn, [](char c) {
    return lower_letter(c) || (c >= 'A' && c <= 'Z') || digit(c) ||
           std::string_view("+=,.@_/-").find(c) != std::string_view::npos;
  });
}

bool valid_device_name(std::string_view d) {
  // ["/dev/"] ("sd" | "xvd") one or two letters, at most two digits
  if (d.starts_with("/dev/")) d.remove_prefix(5);
  if (d.starts_with("sd"))
    d.remove_prefix(2);
  else if (d.starts_with("xvd"))
    d.remove_prefix(3);
  else
    return false;
  std::size_t letters = 0;
  while (letters < d.size() && lower_letter(d[letters])) ++letters;
  const std::string_view digits = d.substr(letters);
  // "/dev/xvdba1" arrives here as "ba1": two letters and the digits "1". "sd1" fails for want of a
  // letter, "sdabc" for having three.
  return letters >= 1 && letters <= 2 && digits.size() <= 2 && all_of(digits, digit);
}

void check_instance_id(const std::string& id) {
  if (!well_formed(id, "i"))
    throw ec2_error("InvalidInstanceID.Malformed", "Invalid id: \"" + id + "\"");
}

void check_volume_id(const std::string& id) {
  if (!well_formed(id, "vol"))
    throw ec2_error("InvalidVolumeID.Malformed",
                    "Invalid id: \"" + id + "\" (expecting \"vol-...\")");
}

void check_snapshot_id(const std::string& id) {
  if (!well_formed(id, "snap"))
    throw ec2_error("InvalidSnapshotID.Malformed",
                    "Invalid id: \"" + id + "\" (expecting \"snap-...\")");
}

// The form is checked before the lookup, so a malformed ID and a well-formed but unknown one get
// different error codes. The result refers to the object find_instance points to, so changes made
// through it reach that object.
instance& instance_or_throw(world& w, const std::string& id) {
  check_instance_id(id);
  instance* in = w.find_instance(id);
  if (!in)
    throw ec2_error("InvalidInstanceID.NotFound", "The instance ID '" + id + "' does not exist");
  return *in;
}

volume& volume_or_throw(world& w, const std::string& id) {
  check_volume_id(id);
  volume* v = w.find_volume(id);
  if (!v) throw ec2_error("InvalidVolume.NotFound", "The volume '" + id + "' does not exist.");
  return *v;
}

bool visible(const world& w, const snapshot& s) {
  return s.owner_id == w.account_id || s.is_public ||
         std::find(s.shared_with.begin(), s.shared_with.end(), w.account_id) != s.shared_with.end();
}

// ---- tag specifications -----------------------------------------------------------

std::map<std::string, std::vector<tag>> tag_specifications(const params& p,
                                                           const std::set<std::string>& allowed) {
  std::map<std::string, std::vector<tag>> out;
  for (int n : indexes(p, "TagSpecification")) {
    std::string base = "TagSpecification." + std::to_string(n);
    std::string type = need(p, base + ".ResourceType");
    if (!allowed.count(type))
      throw ec2_error("InvalidParameterValue",
                      "'" + type + "' is not a valid taggable resource type for this operation.");
    // The type counts as used even when its entry held no tags, because the result is stored for
    // it either way.
    if (out.count(type))
      throw ec2_error(
          "InvalidParameterValue",
          "The same resource type may not be specified more than once in tag specifications");
    std::vector<tag> tags;
    for (int m : indexes(p, base + ".Tag")) {
      std::string tb = base + ".Tag." + std::to_string(m);
      // A tag needs a key that is not empty; a missing value becomes an empty string.
      tag t{need(p, tb + ".Key"), get(p, tb + ".Value").value_or("")};
      if (t.Key.rfind("aws:", 0) == 0)
        throw ec2_error("InvalidParameterValue",
                        "Tag keys starting with 'aws:' are reserved for internal use");
      if (t.Key.size() > 128)
        throw ec2_error("InvalidParameterValue",
                        "Tag key exceeds the maximum length of 128 characters");
      if (t.Value.size() > 256)
        throw ec2_error("InvalidParameterValue",
                        "Tag value exceeds the maximum length of 256 characters");
      for (const auto& seen : tags)
        if (seen.Key == t.Key)
          throw ec2_error("InvalidParameterValue", "Duplicate tag key '" + t.Key + "' specified");
      tags.push_back(t);
    }
    // Checked once the whole list is read: 50 tags pass and 51 are refused, but a bad key among
    // them is reported first.
    if (tags.size() > 50)
      throw ec2_error("TagLimitExceeded", "The maximum number of tags per resource is 50");
    out[type] = tags;
  }
  return out;
}

// The ordered map makes the text independent of the order in which the client sent its members.
// MaxCount 1 and MinCount 1 give "MaxCount=1" and "MinCount=1", each ended by a line break.
std::string request_fingerprint(const params& p) {
  std::string fp;
  for (const auto& [k, v] : p)
    if (k != "Action" && k != "Version" && k != "ClientToken" && k != "DryRun")
      fp += k + "=" + v + "\n";
  return fp;
}

// No token at all passes, as does one of exactly 64 bytes.
void check_client_token(const std::optional<std::string>& token) {
  if (token && token->size() > 64)
    throw ec2_error(
        "InvalidParameterValue",
        "Value (" + *token +
            ") for parameter clientToken is invalid. Parameter length exceeds maximum of 64");
}

[[noreturn]] void token_mismatch(const std::string& token) {
  throw ec2_error(
      "IdempotentParameterMismatch",
      "The client token '" + token + "' has already been used with different parameters.");
}

}  // namespace sandbox
