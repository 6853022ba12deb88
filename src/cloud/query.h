// Request parameters of the AWS Query protocols: percent-encoding, an ordered
// parameter list, the two list-flattening dialects (EC2's `Key.N` and the
// Query protocol's `Key.member.N`, used by STS), form bodies, and form
// parsing for the local EC2 emulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud {

// RFC 3986: the unreserved set as is, every other byte as %XX (upper case).
std::string percent_encode(std::string_view text);

// Decodes %XX and, when `plus_is_space`, '+' as a space (form bodies).
// A malformed escape is kept literally.
std::string percent_decode(std::string_view text, bool plus_is_space = true);

// Parameters in the order they are sent.
using query_params = std::vector<std::pair<std::string, std::string>>;

// "k=v&k=v" with both sides percent-encoded (spaces as %20).
std::string form_body(const query_params& params);

// Splits a form body or query string and decodes both sides. Empty pieces
// ("a=1&&b=2") are skipped; a piece without '=' has an empty value.
query_params parse_form(std::string_view body);

// The SigV4 canonical query string: encoded pairs sorted by key, then value.
std::string canonical_query_string(const query_params& params);

enum class query_dialect {
  ec2,    // lists `Key.N`; an empty list sends nothing
  query,  // lists `Key.member.N`; an empty list sends `Key=`
};

// Appends members to a parameter list under one dialect's rules. Structures
// are written by the caller member by member under `Key.`, so a structure
// whose members are all absent sends nothing in either dialect.
struct param_writer {
  query_params& out;
  query_dialect dialect = query_dialect::ec2;

  void add(std::string key, std::string value);
  void add(std::string key, const char* value) { add(std::move(key), std::string(value)); }
  void add(const std::string& key, bool value) = delete;  // use add_bool
  void add(const std::string& key, const std::optional<std::string>& value);
  void add(const std::string& key, std::int64_t value);
  void add(const std::string& key, const std::optional<std::int64_t>& value);
  void add(const std::string& key, const std::optional<bool>& value);
  void add_bool(const std::string& key, bool value);

  // Key of element `n` (1-based) of the list `key`.
  std::string element_key(const std::string& key, std::size_t n) const;

  void add_list(const std::string& key, const std::vector<std::string>& values);

  // `write(prefix, element)` writes one element's members under
  // "prefix." (prefix is e.g. "Filter.2").
  template <class T, class F>
  void add_list(const std::string& key, const std::vector<T>& elements, F&& write) {
    if (elements.empty()) {
      empty_list(key);
      return;
    }
    for (std::size_t i = 0; i < elements.size(); ++i) write(element_key(key, i + 1), elements[i]);
  }

 private:
  void empty_list(const std::string& key);
};

}  // namespace cloud
