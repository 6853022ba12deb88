#include "restore/restore_point.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace restore {

namespace {

using hours_since_epoch = std::chrono::sys_time<std::chrono::hours>;

constexpr std::array<std::string_view, 12> month_names = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

std::string format_key(hours_since_epoch hour) {
  const auto day = std::chrono::floor<std::chrono::days>(hour);
  const std::chrono::year_month_day ymd{day};
  const auto hh = (hour - day).count();
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999)
    return fmt::format("{:04}-{:02}-{:02} {:02}:00:00", year, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), hh);
  // Tens of thousands of keys for a long listing: written digit by digit.
  std::string key = "0000-00-00 00:00:00";
  const auto put = [&](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10)
      key[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, static_cast<unsigned>(hh), 2);
  return key;
}

int digits(std::string_view text, std::size_t pos, std::size_t count) {
  int n = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw std::invalid_argument("not a restore point key");
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string restore_point_key(cloud::timestamp start) {
  return format_key(std::chrono::floor<std::chrono::hours>(start));
}

std::vector<restore_point> group_restore_points(const std::vector<cloud::snapshot>& listing) {
  // Per hour, its volumes in the order first met and, for each, the place
  // of its snapshot listed last so far. An hour holds a handful of volumes:
  // a short list searched from the front is enough.
  struct hour_points {
    std::vector<std::string_view> volumes;
    std::vector<std::size_t> snapshots;
  };
  std::map<hours_since_epoch, hour_points, std::greater<>> hours;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const cloud::snapshot& s = listing[i];
    auto& [volumes, snapshots] = hours[std::chrono::floor<std::chrono::hours>(s.StartTime)];
    const auto at = std::find(volumes.begin(), volumes.end(), s.VolumeId);
    if (at == volumes.end()) {
      volumes.push_back(s.VolumeId);
      snapshots.push_back(i);
    } else {
      snapshots[static_cast<std::size_t>(at - volumes.begin())] = i;
    }
  }
  std::vector<restore_point> points;
  points.reserve(hours.size());
  for (auto& [hour, entry] : hours)
    points.push_back({format_key(hour), std::move(entry.snapshots)});
  return points;
}

namespace {

// Appends the date of `key` to `out`. Written piece by piece: a long
// listing has tens of thousands of these.
void append_date(std::string& out, std::string_view key) {
  if (key.size() != 19 || key[4] != '-' || key[7] != '-' || key[10] != ' ' || key[13] != ':' ||
      key[16] != ':')
    throw std::invalid_argument(fmt::format("Not a restore point key: {}", key));
  digits(key, 0, 4);  // the year is copied, but must be digits
  const int month = digits(key, 5, 2);
  const int day = digits(key, 8, 2);
  if (month < 1 || month > 12)
    throw std::invalid_argument(fmt::format("Not a restore point key: {}", key));
  out += month_names[static_cast<std::size_t>(month - 1)];
  out += ' ';
  if (day >= 10) out += static_cast<char>('0' + day / 10);
  out += static_cast<char>('0' + day % 10);
  out += ", ";
  out += key.substr(0, 4);
  out += " | ";
  out += key.substr(11);
}

// What an operator types for the restore point of `key`: the key itself
// ("2026-12-15 03:00:00", so "2026-12-15" and "2026-12-15 03" match) and its
// ISO 8601 form ("2026-12-15T03:00:00Z").
std::string iso_forms(const std::string& key) {
  std::string forms = key;
  forms += ' ';
  forms += key;
  forms[key.size() + 1 + 10] = 'T';
  forms += 'Z';
  return forms;
}

// A snapshot with no state counts as not completed.
bool still_being_taken(const cloud::snapshot& s) { return s.State != "completed"; }

void append_pending(std::string& label, std::size_t pending) {
  if (pending > 0) label += fmt::format(" ({} snapshot(s) still being taken)", pending);
}

}  // namespace

std::string restore_point_date(std::string_view key) {
  std::string date;
  append_date(date, key);
  return date;
}

std::vector<ui::choice> restore_point_menu(const std::vector<restore_point>& points) {
  std::vector<ui::choice> menu;
  menu.reserve(points.size());
  char number[24];
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::string label;
    label.reserve(48);  // "50000) September 30, 2026 | 23:00:00 UTC" and a little more
    const auto written = std::to_chars(number, number + sizeof number, i + 1);
    label.append(number, written.ptr);
    label += ") ";
    append_date(label, points[i].key);
    label += " UTC";
    menu.push_back({points[i].key, std::move(label), iso_forms(points[i].key)});
  }
  return menu;
}

std::vector<ui::choice> restore_point_menu(const std::vector<restore_point>& points,
                                           const std::vector<cloud::snapshot>& listing) {
  std::vector<ui::choice> menu = restore_point_menu(points);
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::size_t pending = 0;
    for (const std::size_t index : points[i].snapshots)
      pending += still_being_taken(listing.at(index));
    append_pending(menu[i].label, pending);
  }
  return menu;
}

}  // namespace restore
