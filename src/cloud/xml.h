// Small readers over pugixml for AWS XML replies. Every lookup is by local
// name among the direct children only (namespaces and prefixes ignored),
// because the same names (`item`, `status`, `groupSet`) occur at several
// depths. Values that are present but unreadable throw response_error.
#pragma once

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ec2_types.h"

namespace cloud::xml {

// Parses an EC2 reply body. A value of blanks only (a tag value "  ") is a
// value, not layout, so every reader of the same reply sees the same text.
pugi::xml_parse_result load_reply(pugi::xml_document& doc, std::string_view body);

// EC2's members are far shorter; a reply with one longer than this is
// refused before it is read, so that reading it costs about its own size.
inline constexpr std::size_t max_member_bytes = 1 << 20;

// Where the first run of character data longer than max_member_bytes
// begins in `body`; none when every run is shorter.
std::optional<std::size_t> oversized_member(std::string_view body);

// The element name without any "prefix:".
std::string_view local_name(const pugi::xml_node& node);

// First direct child element with that local name, or an empty node.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name);

// The `item` children of the wrapper `name`; nullopt when the wrapper is
// missing, an empty list when it is there but holds no items.
std::optional<std::vector<pugi::xml_node>> items(const pugi::xml_node& parent,
                                                 std::string_view name);

// Reads each `item` of the wrapper `name` with `read`; nullopt when the
// wrapper is missing.
template <class F>
auto read_list(const pugi::xml_node& parent, std::string_view name, F&& read)
    -> std::optional<std::vector<decltype(read(pugi::xml_node{}))>> {
  pugi::xml_node wrapper = child(parent, name);
  if (!wrapper) return std::nullopt;
  std::vector<decltype(read(pugi::xml_node{}))> out;
  std::size_t count = 0;
  for (pugi::xml_node n = wrapper.first_child(); n; n = n.next_sibling()) ++count;
  out.reserve(count);
  for (pugi::xml_node n = wrapper.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && local_name(n) == "item") out.push_back(read(n));
  }
  return out;
}

// The text of an element (all its character data, entities decoded).
std::string value(const pugi::xml_node& element);
// The element's text as a decimal integer, a timestamp, or a boolean (only
// "true" is true); the first two throw response_error when unreadable.
std::int64_t integer_value(const pugi::xml_node& element);
timestamp time_value(const pugi::xml_node& element);
bool boolean_value(const pugi::xml_node& element);

// The same for text already gathered; `element` names it in the message.
std::int64_t integer_text(std::string_view element, const std::string& text);
timestamp time_text(std::string_view element, const std::string& text);

// Text of the child; an empty element reads as "", a missing one as nullopt.
std::optional<std::string> text(const pugi::xml_node& parent, std::string_view name);

// Decimal integer; throws response_error when the text is not one.
std::optional<std::int64_t> integer(const pugi::xml_node& parent, std::string_view name);

// Only the exact text "true" is true, as botocore reads it.
std::optional<bool> boolean(const pugi::xml_node& parent, std::string_view name);

// ISO 8601 timestamp child; throws response_error when unreadable.
std::optional<timestamp> time(const pugi::xml_node& parent, std::string_view name);

// "YYYY-MM-DDThh:mm:ss[.fff...](Z|+hh:mm|-hh:mm)"; nullopt when malformed.
// Fractions beyond milliseconds are truncated.
std::optional<timestamp> parse_iso8601(std::string_view text);

// "YYYY-MM-DDThh:mm:ss.sssZ", the form EC2 sends.
std::string format_iso8601(timestamp when);

}  // namespace cloud::xml
