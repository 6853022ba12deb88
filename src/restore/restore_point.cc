#include "restore/restore_point.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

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
  // One pass over the listing turns each snapshot into a small record (its
  // hour, a number for its volume, its place); sorting and grouping then
  // touch only those, never the snapshots or their texts.
  struct placed {
    hours_since_epoch hour;
    std::uint32_t volume;
    std::uint32_t index;
  };
  std::vector<placed> order;
  order.reserve(listing.size());
  // Volumes are numbered in the order they first occur. An instance has a
  // handful: a short list searched from the front beats hashing every
  // snapshot's volume ID; the map takes over past a few.
  constexpr std::size_t few_volumes = 16;
  std::vector<std::string_view> first_volumes;
  std::unordered_map<std::string_view, std::uint32_t> volume_number;
  const auto number_of = [&](std::string_view volume) -> std::uint32_t {
    if (volume_number.empty()) {
      for (std::size_t v = 0; v < first_volumes.size(); ++v)
        if (first_volumes[v] == volume) return static_cast<std::uint32_t>(v);
      if (first_volumes.size() < few_volumes) {
        first_volumes.push_back(volume);
        return static_cast<std::uint32_t>(first_volumes.size() - 1);
      }
      for (std::size_t v = 0; v < first_volumes.size(); ++v)
        volume_number.emplace(first_volumes[v], static_cast<std::uint32_t>(v));
    }
    return volume_number.try_emplace(volume, static_cast<std::uint32_t>(volume_number.size()))
        .first->second;
  };
  bool oldest_first = true;
  bool newest_first = true;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& s = listing[i];
    const auto hour = std::chrono::floor<std::chrono::hours>(s.StartTime);
    if (i > 0) {
      oldest_first = oldest_first && order.back().hour <= hour;
      newest_first = newest_first && order.back().hour >= hour;
    }
    order.push_back({hour, number_of(s.VolumeId), static_cast<std::uint32_t>(i)});
  }
  const std::size_t volume_count =
      volume_number.empty() ? first_volumes.size() : volume_number.size();

  // Newest hour first; within an hour the service's order is kept (the
  // place breaks ties, which makes the sort stable). A listing already in
  // time order, either way, needs no sort: newest first it is the order,
  // oldest first its hours are taken from the back.
  if (oldest_first && !newest_first) {
    std::vector<placed> reversed;
    reversed.reserve(order.size());
    for (std::size_t end = order.size(); end > 0;) {
      std::size_t begin = end - 1;
      while (begin > 0 && order[begin - 1].hour == order[end - 1].hour) --begin;
      reversed.insert(reversed.end(), order.begin() + static_cast<std::ptrdiff_t>(begin),
                      order.begin() + static_cast<std::ptrdiff_t>(end));
      end = begin;
    }
    order = std::move(reversed);
  } else if (!newest_first) {
    std::sort(order.begin(), order.end(), [](const placed& a, const placed& b) {
      return a.hour != b.hour ? a.hour > b.hour : a.index < b.index;
    });
  }

  std::size_t hours = order.empty() ? 0 : 1;
  for (std::size_t n = 1; n < order.size(); ++n) hours += order[n].hour != order[n - 1].hour;

  constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot_of_volume(volume_count, no_slot);
  std::vector<std::uint32_t> volumes_in_point;
  std::vector<restore_point> points;
  points.reserve(hours);
  for (std::size_t n = 0; n < order.size(); ++n) {
    const placed& p = order[n];
    if (n == 0 || p.hour != order[n - 1].hour) {
      for (const std::uint32_t v : volumes_in_point) slot_of_volume[v] = no_slot;
      volumes_in_point.clear();
      points.push_back({format_key(p.hour), {}});
      points.back().snapshots.reserve(std::min<std::size_t>(volume_count, 4));
    }
    auto& snapshots = points.back().snapshots;
    std::size_t& slot = slot_of_volume[p.volume];
    if (slot == no_slot) {
      slot = snapshots.size();
      snapshots.push_back(p.index);
      volumes_in_point.push_back(p.volume);
    } else {
      snapshots[slot] = p.index;
    }
  }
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
    menu.push_back({points[i].key, std::move(label)});
  }
  return menu;
}

std::vector<ui::choice> restore_point_menu(const std::vector<restore_point>& points,
                                           const std::vector<cloud::snapshot>& listing) {
  std::vector<ui::choice> menu = restore_point_menu(points);
  // The states read in the listing's own order, into a compact table: the
  // points visit the snapshots newest first, all over a listing that can
  // be tens of megabytes.
  std::vector<std::uint8_t> not_completed(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i)
    not_completed[i] = listing[i].State != "completed";  // no state: not completed
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::size_t pending = 0;
    for (const std::size_t index : points[i].snapshots) pending += not_completed.at(index);
    if (pending > 0) menu[i].label += fmt::format(" ({} snapshot(s) still being taken)", pending);
  }
  return menu;
}

}  // namespace restore
