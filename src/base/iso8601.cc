/*
 * Splits a timestamp into numeric fields by position, checking its shape but not its ranges: month
 * 13 passes.
 */
#include "base/iso8601.h"

namespace base {

bool read_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<iso8601_fields> split_iso8601(std::string_view s, std::string_view separators) {
  iso8601_fields f;
  // The length test precedes the first direct index, so short input fails without reading past the
  // end.
  if (!read_digits(s, 0, 4, f.year) || s.size() < 19 || s[4] != '-' ||
      !read_digits(s, 5, 2, f.month) || s[7] != '-' || !read_digits(s, 8, 2, f.day) ||
      separators.find(s[10]) == std::string_view::npos || !read_digits(s, 11, 2, f.hour) ||
      s[13] != ':' || !read_digits(s, 14, 2, f.minute) || s[16] != ':' ||
      !read_digits(s, 17, 2, f.second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    // Each digit is worth a tenth of the one before: ".25" gives 200000 + 50000 = 250000. After
    // six digits the scale is 0 and further ones add nothing.
    long long scale = 100000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      f.micros += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  f.rest = s.substr(at);
  return f;
}

}  // namespace base
