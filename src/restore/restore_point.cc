#include "restore/restore_point.h"

#include <algorithm>
#include <array>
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
  return fmt::format("{:04}-{:02}-{:02} {:02}:00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hh);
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
  std::unordered_map<std::string_view, std::uint32_t> volume_number;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& s = listing[i];
    const auto number =
        volume_number.try_emplace(s.VolumeId, static_cast<std::uint32_t>(volume_number.size()));
    order.push_back({std::chrono::floor<std::chrono::hours>(s.StartTime), number.first->second,
                     static_cast<std::uint32_t>(i)});
  }

  // Newest hour first; within an hour the service's order is kept (the
  // place breaks ties, which makes the sort stable).
  std::sort(order.begin(), order.end(), [](const placed& a, const placed& b) {
    return a.hour != b.hour ? a.hour > b.hour : a.index < b.index;
  });

  constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot_of_volume(volume_number.size(), no_slot);
  std::vector<std::uint32_t> volumes_in_point;
  std::vector<restore_point> points;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const placed& p = order[n];
    if (n == 0 || p.hour != order[n - 1].hour) {
      for (const std::uint32_t v : volumes_in_point) slot_of_volume[v] = no_slot;
      volumes_in_point.clear();
      points.push_back({format_key(p.hour), {}});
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

std::string restore_point_date(std::string_view key) {
  if (key.size() != 19 || key[4] != '-' || key[7] != '-' || key[10] != ' ' || key[13] != ':' ||
      key[16] != ':')
    throw std::invalid_argument(fmt::format("Not a restore point key: {}", key));
  const int year = digits(key, 0, 4);
  const int month = digits(key, 5, 2);
  const int day = digits(key, 8, 2);
  if (month < 1 || month > 12)
    throw std::invalid_argument(fmt::format("Not a restore point key: {}", key));
  return fmt::format("{} {}, {:04} | {}", month_names[static_cast<std::size_t>(month - 1)], day,
                     year, key.substr(11));
}

std::vector<ui::choice> restore_point_menu(const std::vector<restore_point>& points) {
  std::vector<ui::choice> menu;
  menu.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    menu.push_back(
        {points[i].key, fmt::format("{}) {} UTC", i + 1, restore_point_date(points[i].key))});
  return menu;
}

std::vector<ui::choice> restore_point_menu(const std::vector<restore_point>& points,
                                           const std::vector<cloud::snapshot>& listing) {
  std::vector<ui::choice> menu = restore_point_menu(points);
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::size_t pending = 0;
    for (const std::size_t index : points[i].snapshots)
      if (listing[index].State.value_or("") != "completed") ++pending;
    if (pending > 0) menu[i].label += fmt::format(" ({} snapshot(s) still being taken)", pending);
  }
  return menu;
}

}  // namespace restore
