/*
 * Turns the text of an AWS XML reply into C++ values: a length scan over the raw body, the parse
 * into a pugixml document, then lookups that convert what they find. The lookups by parent and
 * name go through child, hand the node to the matching value reader, and return nullopt only when
 * the element is missing. Numbers and times pass through value and then the text converters, which
 * throw response_error on unreadable text. No state is kept between calls, but nodes and name
 * views point into the document, which must outlive them.
 */
#include "cloud/xml.h"

#include <charconv>
#include <cstring>

#include "base/iso8601.h"
#include "cloud/errors.h"

namespace cloud::xml {

pugi::xml_parse_result load_reply(pugi::xml_document& doc, std::string_view body) {
  // The added flag keeps a blank run only when it is its element's sole child, so indentation
  // between sibling elements makes no nodes. A parse failure is reported in the result, not
  // thrown, so the caller has to check it.
  return doc.load_buffer(body.data(), body.size(),
                         pugi::parse_default | pugi::parse_ws_pcdata_single);
}
std::optional<std::size_t> oversized_member(std::string_view body) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '>') {
      run_start = i + 1;
    } else if (body[i] == '<') {
      // The inside of a tag is measured as a run too, so an overlong name or attribute list is
      // also reported.
      run_start = i + 1;
    } else if (i - run_start >= max_member_bytes) {
      // A run of exactly 1048576 bytes passes; the byte after it triggers the return. The offset
      // is that of the run's first byte, and entities count at their encoded length.
      return run_start;
    }
  }
  return std::nullopt;
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && local_name(n) == name) return n;
  }
  // An empty node has no children itself, so a lookup below a missing element also finds nothing.
  return {};
}

std::optional<std::vector<pugi::xml_node>> items(const pugi::xml_node& parent,
                                                 std::string_view name) {
  return read_list(parent, name, [](const pugi::xml_node& n) { return n; });
}

std::string value(const pugi::xml_node& element) {
  pugi::xml_node first = element.first_child();
  if (!first) return {};
  // The usual case: one run of character data.
  if (!first.next_sibling() &&
      (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
    return first.value();
  }
  // Gather every run, so that a value split by a comment or a CDATA section
  // reads whole.
  std::string text;
  // Only direct character data counts; text inside nested elements is left out.
  for (pugi::xml_node t = first; t; t = t.next_sibling()) {
    if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
  }
  return text;
}

std::int64_t integer_text(std::string_view element, const std::string& s) {
  std::string_view v = s;
  while (!v.empty() && std::strchr(" \t\r\n", v.front())) v.remove_prefix(1);
  while (!v.empty() && std::strchr(" \t\r\n", v.back())) v.remove_suffix(1);
  std::int64_t result = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), result);
  // Requiring the end to be reached rejects "12x", and ec catches values beyond 64 bits. A leading
  // minus is accepted, a leading plus is not.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    throw response_error("element '" + std::string(element) + "' is not an integer: '" + s + "'");
  }
  return result;
}

timestamp time_text(std::string_view element, const std::string& s) {
  std::optional<timestamp> t = parse_iso8601(s);
  if (!t)
    throw response_error("element '" + std::string(element) + "' is not a timestamp: '" + s + "'");
  return *t;
}

std::int64_t integer_value(const pugi::xml_node& element) {
  return integer_text(local_name(element), value(element));
}

timestamp time_value(const pugi::xml_node& element) {
  return time_text(local_name(element), value(element));
}

// The text is not trimmed, unlike numbers and times, so " true" reads as false.
bool boolean_value(const pugi::xml_node& element) { return value(element) == "true"; }

std::optional<std::string> text(const pugi::xml_node& parent, std::string_view name) {
  pugi::xml_node n = child(parent, name);
  if (!n) return std::nullopt;
  return value(n);
}

std::optional<std::int64_t> integer(const pugi::xml_node& parent, std::string_view name) {
  pugi::xml_node n = child(parent, name);
  if (!n) return std::nullopt;
  // A child that is present but empty throws here instead of giving nullopt.
  return integer_value(n);
}

std::optional<bool> boolean(const pugi::xml_node& parent, std::string_view name) {
  pugi::xml_node n = child(parent, name);
  if (!n) return std::nullopt;
  return boolean_value(n);
}

std::optional<timestamp> time(const pugi::xml_node& parent, std::string_view name) {
  pugi::xml_node n = child(parent, name);
  if (!n) return std::nullopt;
  return time_value(n);
}

std::optional<timestamp> parse_iso8601(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  const auto f = base::split_iso8601(s, "Tt");
  if (!f) return std::nullopt;
  const std::string_view zone = f->rest;
  int offset_minutes = 0;
  std::size_t pos = 0;
  if (pos < zone.size() && (zone[pos] == 'Z' || zone[pos] == 'z')) {
    ++pos;
  } else if (pos < zone.size() && (zone[pos] == '+' || zone[pos] == '-')) {
    int sign = zone[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!base::read_digits(zone, pos + 1, 2, oh)) return std::nullopt;
    // The colon is optional: "+05:30" and "+0530" both give 330 minutes.
    std::size_t mpos = pos + 3;
    if (mpos < zone.size() && zone[mpos] == ':') ++mpos;
    if (!base::read_digits(zone, mpos, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
    pos = mpos + 2;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text malformed.
  if (pos != zone.size()) return std::nullopt;

  using namespace std::chrono;
  // Must pass ok() before sys_days sees it, since the conversion would carry 30 February 2023 over
  // to 2 March.
  year_month_day ymd{std::chrono::year(f->year),
                     std::chrono::month(static_cast<unsigned>(f->month)),
                     std::chrono::day(static_cast<unsigned>(f->day))};
  // Second 60 is a leap second; EC2 never sends one, so reject it with the
  // other out-of-range fields.
  if (!ymd.ok() || f->hour > 23 || f->minute > 59 || f->second > 59) return std::nullopt;
  // The offset is subtracted to reach UTC: 05:30 at +05:30 becomes 00:00, and the date may change
  // with it.
  return time_point_cast<milliseconds>(sys_days(ymd)) + hours(f->hour) + minutes(f->minute) +
         seconds(f->second) + milliseconds(f->micros / 1000) - minutes(offset_minutes);
}

std::string format_iso8601(timestamp when) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one
  // millisecond before the epoch gives 1969-12-31T23:59:59.999Z.
  sys_days day = floor<days>(when);
  year_month_day ymd(day);
  hh_mm_ss<milliseconds> hms(when - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

}  // namespace cloud::xml
