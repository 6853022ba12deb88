// The date and time of an ISO 8601 timestamp, "YYYY-MM-DDTHH:MM:SS" with an
// optional fraction. What may follow (the zone) and which field values are
// in range differ between the replies and files that carry timestamps, so
// the callers decide those.
#pragma once

#include <optional>
#include <string_view>

namespace base {

struct iso8601_fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long micros = 0;   // the fraction, truncated to microseconds
  std::string_view rest;  // what follows the time: the zone, unread
};

// `separators`: the characters accepted between date and time ("Tt", or
// "Tt " where a space is allowed too). Nothing when the text does not start
// with the fields, or a '.' has no digit after it.
std::optional<iso8601_fields> split_iso8601(std::string_view text, std::string_view separators);

// Reads `count` decimal digits at `at` into `out`.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out);

}  // namespace base
