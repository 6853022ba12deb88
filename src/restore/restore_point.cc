#include "restore/restore_point.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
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

// How many parts a pass over `n` items is split into: one per thread, up
// to four, none smaller than `least`. Right after a long listing arrives
// the machine's other cores are idle, and the listing was written by the
// reader's threads anyway, so no one core has it in its cache.
std::size_t parts_for(std::size_t n, std::size_t least) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min<std::size_t>({4, cores, n / least}));
}

// body(begin, end, part) over [0, n) in `parts` consecutive ranges, the
// first on the calling thread. A failure is rethrown once all have ended:
// that of the earliest range, which a single pass would have met first.
template <typename Body>
void in_parts(std::size_t n, std::size_t parts, Body&& body) {
  if (parts <= 1) return body(std::size_t{0}, n, std::size_t{0});
  std::vector<std::exception_ptr> failures(parts);
  const auto run = [&](std::size_t k) {
    try {
      body(n * k / parts, n * (k + 1) / parts, k);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  std::size_t started = 1;
  try {
    for (; started < parts; ++started) threads.emplace_back(run, started);
  } catch (const std::system_error&) {
    // No more threads to be had: the calling thread takes the rest.
  }
  run(0);
  for (std::size_t k = started; k < parts; ++k) run(k);
  for (auto& t : threads) t.join();
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

constexpr std::size_t least_per_part = 4096;

// Volumes numbered in the order they first occur. An instance has a
// handful: a short list searched from the front beats hashing every
// snapshot's volume ID; the map takes over past a few.
class volume_numbers {
 public:
  // `keep_names`: the names are copied, for volumes whose names do not
  // outlive the numbering.
  explicit volume_numbers(bool keep_names = false) : keep_names_(keep_names) {}

  std::uint32_t number_of(std::string_view volume) {
    if (by_name_.empty()) {
      for (std::size_t v = 0; v < in_order_.size(); ++v)
        if (in_order_[v] == volume) return static_cast<std::uint32_t>(v);
      if (in_order_.size() == few_volumes)
        for (std::size_t v = 0; v < in_order_.size(); ++v)
          by_name_.emplace(in_order_[v], static_cast<std::uint32_t>(v));
    }
    if (!by_name_.empty()) {
      const auto found = by_name_.find(volume);
      if (found != by_name_.end()) return found->second;
      const std::string_view name = kept(volume);
      by_name_.emplace(name, static_cast<std::uint32_t>(in_order_.size()));
      in_order_.push_back(name);
      return static_cast<std::uint32_t>(in_order_.size() - 1);
    }
    in_order_.push_back(kept(volume));
    return static_cast<std::uint32_t>(in_order_.size() - 1);
  }
  // Every volume numbered so far, by number.
  const std::vector<std::string_view>& in_order() const { return in_order_; }

 private:
  std::string_view kept(std::string_view volume) {
    if (!keep_names_) return volume;
    return names_.emplace_back(volume);  // a deque: adding moves no name
  }

  static constexpr std::size_t few_volumes = 16;
  bool keep_names_;
  std::deque<std::string> names_;
  std::vector<std::string_view> in_order_;
  std::unordered_map<std::string_view, std::uint32_t> by_name_;
};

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
  // The listing is read in parts on several threads, each numbering the
  // volumes it meets; the numbers are then made those of one pass.
  const std::size_t parts = parts_for(listing.size(), least_per_part);
  std::vector<placed> order(listing.size());
  std::vector<volume_numbers> part_volumes(parts);
  // Whether each part is in time order, either way.
  std::vector<std::uint8_t> part_oldest_first(parts, 1), part_newest_first(parts, 1);
  in_parts(listing.size(), parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
    volume_numbers& volumes = part_volumes[part];
    bool oldest_first = true;
    bool newest_first = true;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& s = listing[i];
      const auto hour = std::chrono::floor<std::chrono::hours>(s.StartTime);
      if (i > begin) {
        oldest_first = oldest_first && order[i - 1].hour <= hour;
        newest_first = newest_first && order[i - 1].hour >= hour;
      }
      order[i] = {hour, volumes.number_of(s.VolumeId), static_cast<std::uint32_t>(i)};
    }
    part_oldest_first[part] = oldest_first;
    part_newest_first[part] = newest_first;
  });
  bool oldest_first = true;
  bool newest_first = true;
  volume_numbers all_volumes;
  for (std::size_t part = 0; part < parts; ++part) {
    oldest_first = oldest_first && part_oldest_first[part];
    newest_first = newest_first && part_newest_first[part];
    const std::size_t begin = listing.size() * part / parts;
    if (part > 0 && begin < listing.size()) {
      oldest_first = oldest_first && order[begin - 1].hour <= order[begin].hour;
      newest_first = newest_first && order[begin - 1].hour >= order[begin].hour;
    }
    // A part's numbers in the order of the whole listing: the parts follow
    // each other, and each numbered its volumes as it first met them.
    std::vector<std::uint32_t> renumbered;
    bool same = true;
    for (const std::string_view volume : part_volumes[part].in_order()) {
      renumbered.push_back(all_volumes.number_of(volume));
      same = same && renumbered.back() == renumbered.size() - 1;
    }
    if (!same) {
      const std::size_t end = listing.size() * (part + 1) / parts;
      for (std::size_t i = begin; i < end; ++i) order[i].volume = renumbered[order[i].volume];
    }
  }
  const std::size_t volume_count = all_volumes.in_order().size();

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

  // Where each point begins in `order`; the points are then filled in
  // parts, each on its own.
  std::vector<std::size_t> point_starts;
  for (std::size_t n = 0; n < order.size(); ++n)
    if (n == 0 || order[n].hour != order[n - 1].hour) point_starts.push_back(n);
  point_starts.push_back(order.size());
  const std::size_t hours = point_starts.size() - 1;

  std::vector<restore_point> points(hours);
  in_parts(hours, parts_for(hours, least_per_part / 2),
           [&](std::size_t first, std::size_t last, std::size_t) {
             constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
             std::vector<std::size_t> slot_of_volume(volume_count, no_slot);
             std::vector<std::uint32_t> volumes_in_point;
             for (std::size_t h = first; h < last; ++h) {
               restore_point& point = points[h];
               point.key = format_key(order[point_starts[h]].hour);
               point.snapshots.reserve(std::min<std::size_t>(volume_count, 4));
               for (std::size_t n = point_starts[h]; n < point_starts[h + 1]; ++n) {
                 const placed& p = order[n];
                 std::size_t& slot = slot_of_volume[p.volume];
                 if (slot == no_slot) {
                   slot = point.snapshots.size();
                   point.snapshots.push_back(p.index);
                   volumes_in_point.push_back(p.volume);
                 } else {
                   point.snapshots[slot] = p.index;
                 }
               }
               for (const std::uint32_t v : volumes_in_point) slot_of_volume[v] = no_slot;
               volumes_in_point.clear();
             }
           });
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

// What follows the number in the label of the point with `key`: ") {date}
// UTC". The number goes first, but where a point ends up in the menu, and
// so its number, is not always known when its label is made.
void append_label_after_number(std::string& out, std::string_view key) {
  out += ") ";
  append_date(out, key);
  out += " UTC";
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
  std::vector<ui::choice> menu(points.size());
  in_parts(points.size(), parts_for(points.size(), least_per_part / 2),
           [&](std::size_t first, std::size_t last, std::size_t) {
             char number[24];
             for (std::size_t i = first; i < last; ++i) {
               std::string label;
               label.reserve(48);  // "50000) September 30, 2026 | 23:00:00 UTC" and a little more
               const auto written = std::to_chars(number, number + sizeof number, i + 1);
               label.append(number, written.ptr);
               append_label_after_number(label, points[i].key);
               menu[i] = {points[i].key, std::move(label)};
             }
           });
  return menu;
}

std::vector<ui::choice> restore_point_menu(const std::vector<restore_point>& points,
                                           const std::vector<cloud::snapshot>& listing) {
  std::vector<ui::choice> menu = restore_point_menu(points);
  // The states read in the listing's own order, into a compact table: the
  // points visit the snapshots newest first, all over a listing that can
  // be tens of megabytes.
  std::vector<std::uint8_t> not_completed(listing.size());
  in_parts(listing.size(), parts_for(listing.size(), least_per_part),
           [&](std::size_t begin, std::size_t end, std::size_t) {
             for (std::size_t i = begin; i < end; ++i)
               not_completed[i] = still_being_taken(listing[i]);
           });
  in_parts(points.size(), parts_for(points.size(), least_per_part),
           [&](std::size_t first, std::size_t last, std::size_t) {
             for (std::size_t i = first; i < last; ++i) {
               std::size_t pending = 0;
               for (const std::size_t index : points[i].snapshots)
                 pending += not_completed.at(index);
               append_pending(menu[i].label, pending);
             }
           });
  return menu;
}

// Placing the snapshots into points is cheap and runs on whichever reader
// thread shows the next range; making the keys, labels and their memory is
// not, and runs on a thread of the builder's own (the first range is made
// at once: a short listing costs no thread), so that the reader's workers
// do not queue behind it.
struct restore_point_builder::state {
  // Points placed but not yet made: their hour, their snapshots (a range of
  // `indexes`) and how many of those are not completed.
  struct placed_point {
    hours_since_epoch hour;
    std::size_t begin, end;
    std::size_t pending;
  };
  struct placed_points {
    std::vector<placed_point> points;
    std::vector<std::size_t> indexes;
    bool empty() const { return points.empty(); }
  };

  ~state() { stop_maker(); }

  std::size_t seen = 0;  // snapshots of the listing shown so far
  bool usable = true;    // false: the points are grouped from the listing
  int direction = 0;     // of the hours so far: 1 rising, -1 falling, 0 one hour
  volume_numbers volumes{true};

  // The point of the hour under way.
  bool open = false;
  hours_since_epoch hour{};
  std::vector<std::size_t> snapshots;
  std::vector<std::uint8_t> not_completed;  // of `snapshots`
  std::vector<std::size_t> slot_of_volume;  // in `snapshots`, or no_slot
  std::vector<std::uint32_t> volumes_in_point;
  placed_points placed;  // closed during the range under way
  bool made_one = false;  // a range's points were made on the placing thread

  // Made points in the listing's order, and their labels without the
  // number, which depends on where the point ends up. Written by the maker
  // while it runs.
  std::vector<restore_point> points;
  std::vector<ui::choice> menu;
  std::string label;    // written here first, then copied at its size
  bool failed = false;  // a point could not be made
  bool menu_ready = false;

  std::mutex m;
  std::condition_variable more;
  std::deque<placed_points> queue;
  bool closing = false;
  std::thread maker;

  static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
  // "50000) ": room for the number, so that putting it in moves the label
  // within its memory.
  static constexpr std::size_t number_room = 8;

  void add(std::size_t index, const cloud::snapshot& s) {
    const auto h = std::chrono::floor<std::chrono::hours>(s.StartTime);
    if (open && h != hour) {
      const int way = h > hour ? 1 : -1;
      if (direction == 0) direction = way;
      if (way != direction) {
        usable = false;
        return;
      }
      close();
    }
    if (!open) {
      open = true;
      hour = h;
    }
    const std::uint32_t volume = volumes.number_of(s.VolumeId);
    if (volume >= slot_of_volume.size()) slot_of_volume.resize(volume + 1, no_slot);
    std::size_t& slot = slot_of_volume[volume];
    const bool pending = still_being_taken(s);
    if (slot == no_slot) {
      slot = snapshots.size();
      snapshots.push_back(index);
      not_completed.push_back(pending);
      volumes_in_point.push_back(volume);
    } else {
      snapshots[slot] = index;
      not_completed[slot] = pending;
    }
  }

  void close() {
    std::size_t pending = 0;
    for (const std::uint8_t n : not_completed) pending += n;
    const std::size_t begin = placed.indexes.size();
    placed.indexes.insert(placed.indexes.end(), snapshots.begin(), snapshots.end());
    placed.points.push_back({hour, begin, placed.indexes.size(), pending});
    for (const std::uint32_t v : volumes_in_point) slot_of_volume[v] = no_slot;
    volumes_in_point.clear();
    snapshots.clear();
    not_completed.clear();
    open = false;
  }

  // The points closed so far go to be made.
  void hand_on() {
    if (placed.empty()) return;
    if (!made_one) {
      made_one = true;
      make(placed);
      placed = {};
      return;
    }
    {
      std::lock_guard lock(m);
      queue.push_back(std::move(placed));
    }
    placed = {};
    if (!maker.joinable()) {
      try {
        maker = std::thread([this] { make_queued(); });
      } catch (const std::system_error&) {
        make_queued_here();
        return;
      }
    }
    more.notify_one();
  }

  void make_queued() {
    for (;;) {
      placed_points next;
      {
        std::unique_lock lock(m);
        more.wait(lock, [&] { return closing || !queue.empty(); });
        if (queue.empty()) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      make(next);
    }
  }

  // No thread to be had: the placing thread makes what waits itself.
  void make_queued_here() {
    std::deque<placed_points> waiting;
    {
      std::lock_guard lock(m);
      waiting.swap(queue);
    }
    for (const auto& p : waiting) make(p);
  }

  // Every point handed on is made once this returns.
  void stop_maker() {
    if (!maker.joinable()) return;
    {
      std::lock_guard lock(m);
      closing = true;
    }
    more.notify_one();
    maker.join();
  }

  // Newest first (an oldest-first listing's hours are taken from the
  // back), and each label numbered where it ends up: one pass, in parts,
  // each thread swapping the pairs of its share of the front half.
  void put_in_place() {
    const std::size_t n = points.size();
    const bool reversed = direction > 0;
    const auto number = [&](std::size_t i) {
      char digits[24];
      const auto written = std::to_chars(digits, digits + sizeof digits, i + 1);
      menu[i].label.insert(0, digits, static_cast<std::size_t>(written.ptr - digits));
    };
    const std::size_t pairs = reversed ? n / 2 : n;
    in_parts(pairs, parts_for(pairs, least_per_part / 2),
             [&](std::size_t first, std::size_t last, std::size_t) {
               for (std::size_t i = first; i < last; ++i) {
                 if (reversed) {
                   std::swap(points[i], points[n - 1 - i]);
                   std::swap(menu[i], menu[n - 1 - i]);
                   number(n - 1 - i);
                 }
                 number(i);
               }
             });
    if (reversed && n % 2 == 1) number(n / 2);
  }

  void make(const placed_points& batch) noexcept {
    if (failed) return;
    try {
      for (const placed_point& p : batch.points) {
        restore_point& point = points.emplace_back();
        point.key = format_key(p.hour);
        point.snapshots.assign(batch.indexes.begin() + static_cast<std::ptrdiff_t>(p.begin),
                               batch.indexes.begin() + static_cast<std::ptrdiff_t>(p.end));
        label.clear();
        append_label_after_number(label, point.key);
        append_pending(label, p.pending);
        ui::choice& c = menu.emplace_back();
        c.value = point.key;
        c.label.reserve(label.size() + number_room);
        c.label = label;
      }
    } catch (...) {
      // A key that makes no label, or no memory: the listing itself is
      // grouped afterwards, and fails there as it would have.
      failed = true;
    }
  }
};

restore_point_builder::restore_point_builder() : state_(std::make_unique<state>()) {}
restore_point_builder::~restore_point_builder() = default;

void restore_point_builder::appended(std::size_t first,
                                     std::span<const cloud::snapshot> records) noexcept {
  try {
    if (first != state_->seen) {
      // The listing read again from the start (a retried request, or the
      // next listing), or from another place, which is not worth following.
      if (first == 0)
        state_ = std::make_unique<state>();
      else
        state_->usable = false;
    }
    state& st = *state_;
    st.seen = first + records.size();
    for (std::size_t i = 0; i < records.size() && st.usable; ++i) st.add(first + i, records[i]);
    if (st.usable) st.hand_on();
  } catch (...) {
    // No memory: the listing itself is grouped afterwards.
    if (state_) state_->usable = false;
  }
}

std::vector<restore_point> restore_point_builder::points(
    const std::vector<cloud::snapshot>& listing) {
  state& st = *state_;
  st.menu_ready = false;
  made_while_listed_ = false;
  if (st.usable && st.seen == listing.size()) {
    try {
      if (st.open) st.close();
      st.stop_maker();
      st.make_queued_here();
      st.make(st.placed);
      if (!st.failed) {
        st.put_in_place();
        st.menu_ready = true;
        st.usable = false;  // once
        made_while_listed_ = true;
        return std::move(st.points);
      }
    } catch (...) {
      // Grouped from the listing below, which fails as it would.
    }
  }
  st.stop_maker();
  st.usable = false;
  return group_restore_points(listing);
}

std::vector<ui::choice> restore_point_builder::menu(const std::vector<restore_point>& points,
                                                    const std::vector<cloud::snapshot>& listing) {
  state& st = *state_;
  if (!st.menu_ready || st.menu.size() != points.size()) return restore_point_menu(points, listing);
  st.menu_ready = false;
  return std::move(st.menu);
}

}  // namespace restore
