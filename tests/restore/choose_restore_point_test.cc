// Restore point choice: keys, grouping and menu texts on their own, then
// the step against the snapshot store of the fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "cloud/xml.h"
#include "fake_ec2.h"
#include "restore/dry_run.h"
#include "restore/phases.h"
#include "restore/restore_point.h"
#include "step_context.h"
#include "ui/fuzzy_match.h"
#include "ui_script.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using testing::fake_ec2;
using ::testing::IsEmpty;
using testing::log_line;
using testing::snapshot_store;
using testing::step_context;
using testing::ui_script;
constexpr auto debug = spdlog::level::debug;
constexpr auto info = spdlog::level::info;
// The owner that snap() writes on each snapshot it builds. The tests with a snapshot of another
// account pass this same value to snapshot_store, so that the owner "self" in a request stands for
// this account there.
constexpr const char* self_account = "111122223333";

// Throws on text that does not parse, so a mistyped time in a test table ends the test instead of
// comparing against a wrong hour.
cloud::timestamp at(std::string_view iso) {
  auto t = cloud::xml::parse_iso8601(iso);
  if (!t) throw std::invalid_argument("bad test timestamp");
  return *t;
}

// A snapshot with the fields that the grouping and the step read. It starts out as "completed", so
// its menu label carries no count of unfinished snapshots until a test changes State. The start
// goes through at(), so a bad one throws.
cloud::snapshot snap(std::string id, std::string volume, std::string_view start,
                     std::int64_t size = 8) {
  cloud::snapshot s;
  s.SnapshotId = std::move(id);
  s.VolumeId = std::move(volume);
  s.StartTime = at(start);
  s.VolumeSize = size;
  s.State = "completed";
  s.OwnerId = self_account;
  return s;
}

// Keeps the order of the points, so an ElementsAre on the result checks the newest first order as
// well as the keys.
std::vector<std::string> keys(const std::vector<restore_point>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) out.push_back(p.key);
  return out;
}

// A point holds indexes into the listing it was grouped from, not copies of snapshots. The listing
// passed here must therefore be that same one, with its order unchanged; the index is not checked
// against its size.
std::vector<std::string> snapshot_ids(const restore_point& point,
                                      const std::vector<cloud::snapshot>& listing) {
  std::vector<std::string> out;
  for (auto i : point.snapshots) out.push_back(listing[i].SnapshotId);
  return out;
}

// ---- Keys ------------------------------------------------------------------

struct key_case {
  const char* start;
  // The expected key: the hour in UTC, with minutes and seconds as zeros.
  const char* key;
};

class restore_point_keys : public ::testing::TestWithParam<key_case> {};

TEST_P(restore_point_keys, are_the_utc_hour_of_the_start) {
  EXPECT_EQ(restore_point_key(at(GetParam().start)), GetParam().key);
}

// Fractions of a second and minutes are cut off, not rounded: 14:59:59.999 stays in hour 14. An
// example with an offset: 20:10 on 28 February 2026 at -05:00 is 01:10 UTC the next day, and as
// 2026 has no 29 February the key is 2026-03-01 01:00:00. With +05:30, 05:15 on 1 January is 23:45
// UTC on 31 December of the year before.
INSTANTIATE_TEST_SUITE_P(
    table, restore_point_keys,
    ::testing::Values(key_case{"2026-03-05T14:05:00.000Z", "2026-03-05 14:00:00"},
                      key_case{"2026-03-05T14:00:00.000Z", "2026-03-05 14:00:00"},
                      key_case{"2026-03-05T14:59:59.999Z", "2026-03-05 14:00:00"},
                      key_case{"2026-03-05T00:00:00Z", "2026-03-05 00:00:00"},
                      key_case{"2026-03-05T09:30:12.123456Z", "2026-03-05 09:00:00"},
                      // Offsets count from UTC, across the day, month and year.
                      key_case{"2026-03-05T15:30:00.000+01:00", "2026-03-05 14:00:00"},
                      key_case{"2026-03-05T00:30:00+01:00", "2026-03-04 23:00:00"},
                      key_case{"2026-02-28T20:10:00-05:00", "2026-03-01 01:00:00"},
                      key_case{"2027-01-01T05:15:00+05:30", "2026-12-31 23:00:00"},
                      key_case{"2024-02-29T23:59:59.500Z", "2024-02-29 23:00:00"},
                      key_case{"1999-12-31T23:00:00Z", "1999-12-31 23:00:00"},
                      key_case{"0987-06-05T04:03:02Z", "0987-06-05 04:00:00"}));

// TZ belongs to the whole process, so the old value has to be put back for the tests that run
// after this one. The tzset() after each change makes the C library read the variable again.
TEST(restore_point_keys_zone, ignore_the_local_time_zone) {
  const char* old = std::getenv("TZ");
  // The text is copied at once because a later setenv may invalidate the pointer that getenv
  // returned. After this, old serves just to tell whether TZ was set.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30: a local hour would differ
  ::tzset();
  // 14:05 UTC is 19:35 in this zone, so a key built from local time would read 19:00:00. The key
  // is computed here but compared after the zone has been restored.
  const auto key = restore_point_key(at("2026-03-05T14:05:00Z"));
  // A TZ that was not set is removed again rather than set to an empty text, since the two are
  // different states of the environment.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(key, "2026-03-05 14:00:00");
}

// ---- Labels ----------------------------------------------------------------

struct label_case {
  const char* key;
  // The date part of a label alone: restore_point_menu adds the number in front and " UTC" behind.
  const char* date;
};

class restore_point_dates : public ::testing::TestWithParam<label_case> {};

TEST_P(restore_point_dates, read_month_day_year_and_time) {
  EXPECT_EQ(restore_point_date(GetParam().key), GetParam().date);
}

// The day loses its leading zero ("05" reads as 5) while the hour keeps both digits ("07:00:00").
// January and December cover both ends of the month table.
INSTANTIATE_TEST_SUITE_P(
    table, restore_point_dates,
    ::testing::Values(label_case{"2026-03-05 14:00:00", "March 5, 2026 | 14:00:00"},
                      label_case{"2026-01-01 00:00:00", "January 1, 2026 | 00:00:00"},
                      label_case{"2026-12-31 23:00:00", "December 31, 2026 | 23:00:00"},
                      label_case{"2025-09-10 07:00:00", "September 10, 2025 | 07:00:00"},
                      label_case{"2024-02-29 09:00:00", "February 29, 2024 | 09:00:00"}));

// The text must have the exact shape of a key. The rows are empty text, a month 13 in the right
// shape, a T in place of the space, and month and day without their leading zeros.
TEST(restore_point_dates, refuse_text_that_is_not_a_key) {
  for (const char* bad : {"", "2026-13-05 14:00:00", "2026-03-05T14:00:00", "2026-3-5 14:00:00"})
    EXPECT_THROW(restore_point_date(bad), std::invalid_argument) << bad;
}

// The value is the key, which an answer is matched by, and the label is what the operator reads.
// This form of the call gets no listing, so it has no states to count and the labels end at "UTC".
TEST(restore_point_menu, numbers_the_points_from_one_in_order) {
  const auto menu =
      restore_point_menu({{"2026-03-05 14:00:00", {0}}, {"2026-03-04 09:00:00", {1}}});
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].value, "2026-03-05 14:00:00");
  EXPECT_EQ(menu[0].label, "1) March 5, 2026 | 14:00:00 UTC");
  EXPECT_EQ(menu[1].value, "2026-03-04 09:00:00");
  EXPECT_EQ(menu[1].label, "2) March 4, 2026 | 09:00:00 UTC");
}

// The menu's filter, as the prompt builds it: the labels spell the date out,
// and the dates as operators type them match too.
TEST(restore_point_menu, the_filter_matches_the_dates_as_operators_type_them) {
  // Four points that differ in one part at a time: the same day with another hour, the same hour
  // on another day, and another day of the same month. A filter that ignores one of the parts
  // would rank the wrong point first.
  const auto menu = restore_point_menu({{"2026-12-16 03:00:00", {0}},
                                        {"2026-12-15 04:00:00", {1}},
                                        {"2026-12-15 03:00:00", {2}},
                                        {"2026-12-01 05:00:00", {3}}});
  // These views refer to the texts inside menu, so menu has to outlive them and stay unchanged.
  // Both vectors are filled in menu order, which makes an index into them an index into menu too.
  std::vector<std::string_view> labels, also;
  for (const auto& c : menu) {
    labels.push_back(c.label);
    also.push_back(c.also_matches);
  }
  // Two indexes over the same labels, one with the typed forms of the dates and one without. The
  // second shows that the matches below come from also_matches and not from the labels.
  const ui::fuzzy_index typed_forms(labels, also), labels_alone(labels);
  ui::fuzzy_narrowing filter(typed_forms), label_filter(labels_alone);
  // Ranked best first: the values of the matches.
  const auto values = [&](const std::vector<std::size_t>& matches) {
    std::vector<std::string> out;
    for (const std::size_t i : matches) out.push_back(menu[i].value);
    return out;
  };
  EXPECT_THAT(label_filter.filter("2026-12-15"), IsEmpty()) << "the labels hold no such text";
  const auto day = values(filter.filter("2026-12-15"));
  // The slice below takes begin() + 2, so fewer than two matches must end the test here. More than
  // two are allowed: the first two places are fixed and 16 December is ruled out, but looser
  // matches may follow.
  ASSERT_GE(day.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(day.begin(), day.begin() + 2),
              ElementsAre("2026-12-15 04:00:00", "2026-12-15 03:00:00"));
  EXPECT_EQ(std::count(day.begin(), day.end(), "2026-12-16 03:00:00"), 0);
  // The same hour typed with a space, with a T, and as a full ISO time with Z. The point of 04:00
  // on that day and the one of 03:00 on the 16th each share part of the text, yet must rank lower.
  for (const char* typed : {"2026-12-15 03", "2026-12-15T03", "2026-12-15T03:00:00Z"}) {
    const auto hour = values(filter.filter(typed));
    ASSERT_FALSE(hour.empty()) << typed;
    EXPECT_EQ(hour.front(), "2026-12-15 03:00:00") << typed;
  }
  // What the labels show still matches as before.
  EXPECT_EQ(values(filter.filter("December 16")).front(), "2026-12-16 03:00:00");
}

TEST(restore_point_menu, counts_the_snapshots_still_being_taken_in_each_point) {
  std::vector<cloud::snapshot> listing = {snap("snap-a1", "vol-a", "2026-03-05T14:05:00Z"),
                                          snap("snap-b1", "vol-b", "2026-03-05T14:06:00Z"),
                                          snap("snap-a0", "vol-a", "2026-03-04T09:05:00Z"),
                                          snap("snap-b0", "vol-b", "2026-03-04T09:06:00Z"),
                                          snap("snap-a9", "vol-a", "2026-03-03T09:05:00Z")};
  // Both snapshots of the newest point are pending, one of the middle point has failed and the one
  // of the oldest has no state. That gives the counts 2, 1 and 1: whatever is not "completed"
  // counts, a missing state included.
  listing[0].State = "pending";
  listing[1].State = "pending";
  listing[3].State = "error";  // not completed either: a wait follows
  listing[4].State.reset();
  const auto points = group_restore_points(listing);
  const auto menu = restore_point_menu(points, listing);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "1) March 5, 2026 | 14:00:00 UTC (2 snapshot(s) still being taken)");
  EXPECT_EQ(menu[1].label, "2) March 4, 2026 | 09:00:00 UTC (1 snapshot(s) still being taken)");
  EXPECT_EQ(menu[2].label, "3) March 3, 2026 | 09:00:00 UTC (1 snapshot(s) still being taken)");
  // The values, and so the key the success line prints, stay the keys.
  EXPECT_EQ(menu[0].value, "2026-03-05 14:00:00");
  // The points are not grouped again. They hold indexes alone and the menu reads the states from
  // the listing when it is called, so a change of State shows in the next menu.
  listing[0].State = listing[1].State = listing[3].State = listing[4].State = "completed";
  EXPECT_EQ(restore_point_menu(points, listing)[0].label, "1) March 5, 2026 | 14:00:00 UTC");
}

// A process locale with German month names and digit grouping: labels and
// keys must not pick up either.
struct german_time_put : std::time_put<char> {
  // Takes over the conversions of std::put_time and its like. Month names come out in German and
  // other conversions as "?", so a label built through the global C++ locale would differ visibly
  // from the expected one. tm_mon counts from 0, as the table does.
  iter_type do_put(iter_type out, std::ios_base&, char_type, const std::tm* t, char format,
                   char) const override {
    static const char* months[] = {"Januar",    "Februar", "März",     "April",
                                   "Mai",       "Juni",    "Juli",     "August",
                                   "September", "Oktober", "November", "Dezember"};
    const std::string text = (format == 'B' || format == 'b') ? months[t->tm_mon] : "?";
    return std::copy(text.begin(), text.end(), out);
  }
};
// Groups digits by threes with a dot: a year written through a stream with this locale would read
// 2.026 instead of 2026.
struct grouped_numbers : std::numpunct<char> {
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// Switches the process to German for one test, in the C library where that is possible and in the
// C++ global locale in every case. Both belong to the whole process, so TearDown has to put them
// back for later tests.
class non_english_locale : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null name setlocale just reports the current locale. The result is copied into a
    // string because a later call of setlocale may overwrite the text it points to.
    saved_c_ = std::setlocale(LC_ALL, nullptr);
    saved_ = std::locale();
    // A real German locale for the C library too, where one can be built.
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-locale-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process ID and the test name in the path keep test processes that run side by side from
    // building into, or removing, each other's directory.
    std::filesystem::create_directories(dir_);
    const std::string build =
        "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    // Where localedef or its German source is not installed the command fails. The test then goes
    // on with the C++ facets alone and c_locale_set_ stays false, so a machine without the tool
    // does not fail the test.
    if (std::system(build.c_str()) == 0) {
      ::setenv("LOCPATH", dir_.c_str(), 1);
      // LOCPATH has to be set before this call, since it tells the C library where to look for the
      // locale just built. A null result means the locale could not be loaded.
      c_locale_set_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    // Each new facet is handed over to the locale that it is built into, which deletes it with its
    // last copy; there is nothing to free in TearDown. The two facets replace those of the current
    // global locale and the rest of it stays.
    std::locale::global(
        std::locale(std::locale(std::locale(), new german_time_put), new grouped_numbers));
  }
  void TearDown() override {
    // The order matters: std::locale::global with a named locale sets the C locale as well, so the
    // saved C locale is restored after it and has the last word.
    std::locale::global(saved_);
    std::setlocale(LC_ALL, saved_c_.c_str());
    ::unsetenv("LOCPATH");
    // Removed last, once the C locale is back to the saved one and LOCPATH no longer points here.
    std::filesystem::remove_all(dir_);
  }
  std::string saved_c_;
  std::locale saved_;
  std::filesystem::path dir_;
  // True once the C library has accepted the German locale. The test that probes strftime relies
  // on it.
  bool c_locale_set_ = false;
};

// The keys are made under the German locale too, not written out as text, so one run covers both
// the key and the label built from it.
TEST_F(non_english_locale, labels_keep_english_month_names) {
  const auto menu = restore_point_menu({{restore_point_key(at("2026-03-05T14:05:00Z")), {0}},
                                        {restore_point_key(at("2026-10-01T08:05:00Z")), {1}}});
  EXPECT_EQ(menu[0].label, "1) March 5, 2026 | 14:00:00 UTC");
  EXPECT_EQ(menu[1].label, "2) October 1, 2026 | 08:00:00 UTC");
  // Checks the setup and not the code under test: if strftime gave "March" here, the labels above
  // would prove nothing about the C locale. It is skipped where the locale could not be built.
  if (c_locale_set_) {
    char probe[64];
    std::tm t{};
    // Months count from 0 in std::tm, so 2 is March.
    t.tm_mon = 2;
    std::strftime(probe, sizeof probe, "%B", &t);
    EXPECT_STREQ(probe, "März") << "the C locale is German in this test";
  }
}

// ---- Grouping --------------------------------------------------------------

TEST(group_restore_points, three_days_of_two_volumes_give_three_points_newest_first) {
  const std::vector<cloud::snapshot> listing = {snap("snap-a1", "vol-a", "2026-03-03T02:00:10Z"),
                                                snap("snap-b1", "vol-b", "2026-03-03T02:00:11Z"),
                                                snap("snap-a3", "vol-a", "2026-03-05T02:00:10Z"),
                                                snap("snap-b3", "vol-b", "2026-03-05T02:00:12Z"),
                                                snap("snap-b2", "vol-b", "2026-03-04T02:00:12Z"),
                                                snap("snap-a2", "vol-a", "2026-03-04T02:00:10Z")};
  // Days come in the order 3, 5, 4 in the listing, so the order of the points cannot come from the
  // listing. Within 4 March vol-b is listed before vol-a, and that point keeps this order: volumes
  // are not sorted by name.
  const auto points = group_restore_points(listing);
  EXPECT_THAT(keys(points),
              ElementsAre("2026-03-05 02:00:00", "2026-03-04 02:00:00", "2026-03-03 02:00:00"));
  EXPECT_THAT(snapshot_ids(points[0], listing), ElementsAre("snap-a3", "snap-b3"));
  EXPECT_THAT(snapshot_ids(points[1], listing), ElementsAre("snap-b2", "snap-a2"));
  EXPECT_THAT(snapshot_ids(points[2], listing), ElementsAre("snap-a1", "snap-b1"));
}

// A point is an hour of the clock, not a run of snapshots close in time. The two starts lie 64
// seconds apart, but 13:59:58 and 14:01:02 have different hours, so each point holds one volume.
TEST(group_restore_points, one_backup_run_across_the_hour_gives_two_points) {
  const std::vector<cloud::snapshot> listing = {snap("snap-a", "vol-a", "2026-03-05T13:59:58Z"),
                                                snap("snap-b", "vol-b", "2026-03-05T14:01:02Z")};
  const auto points = group_restore_points(listing);
  EXPECT_THAT(keys(points), ElementsAre("2026-03-05 14:00:00", "2026-03-05 13:00:00"));
  EXPECT_THAT(snapshot_ids(points[0], listing), ElementsAre("snap-b"));
  EXPECT_THAT(snapshot_ids(points[1], listing), ElementsAre("snap-a"));
}

TEST(group_restore_points, within_an_hour_the_snapshot_listed_last_wins_in_the_first_place) {
  // The later listed one is the earlier in time: the service's order
  // decides, not the start time.
  const std::vector<cloud::snapshot> listing = {snap("snap-a40", "vol-a", "2026-03-05T14:40:00Z"),
                                                snap("snap-b", "vol-b", "2026-03-05T14:10:00Z"),
                                                snap("snap-a05", "vol-a", "2026-03-05T14:05:00Z")};
  const auto points = group_restore_points(listing);
  ASSERT_THAT(keys(points), ElementsAre("2026-03-05 14:00:00"));
  // Traced: index 0 gives vol-a the first place, index 1 gives vol-b the second, and index 2
  // replaces the snapshot in vol-a's place without moving it. The point goes from {0, 1} to {2,
  // 1}.
  EXPECT_THAT(snapshot_ids(points[0], listing), ElementsAre("snap-a05", "snap-b"));
}

// The grouping spelled out the slow way: each hour newest first, its
// volumes in the order the listing first names them, for each the snapshot
// listed last.
std::vector<std::pair<std::string, std::vector<std::string>>> grouped_slowly(
    const std::vector<cloud::snapshot>& listing) {
  // Runs parallel to the listing: hours[i] is the key of listing[i].
  std::vector<std::string> hours;
  for (const auto& s : listing) hours.push_back(restore_point_key(s.StartTime));
  std::vector<std::string> distinct = hours;
  // Sorting as text gives the order in time because keys put the year first and pad each part with
  // zeros. That holds for years of four digits, which is what hourly_runs produces. The sort also
  // brings equal keys together, as std::unique needs.
  std::sort(distinct.begin(), distinct.end(), std::greater<>());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& hour : distinct) {
    // Two parallel lists for one hour: chosen[k] is the snapshot for volumes[k]. A volume met
    // again overwrites its entry in chosen and keeps its place, which is the rule that the
    // snapshot listed last wins.
    std::vector<std::string> volumes, chosen;
    for (std::size_t i = 0; i < listing.size(); ++i) {
      if (hours[i] != hour) continue;
      // This local name hides the function at() inside the loop.
      const auto at = std::find(volumes.begin(), volumes.end(), listing[i].VolumeId);
      if (at == volumes.end()) {
        volumes.push_back(listing[i].VolumeId);
        chosen.push_back(listing[i].SnapshotId);
      } else {
        chosen[static_cast<std::size_t>(at - volumes.begin())] = listing[i].SnapshotId;
      }
    }
    out.emplace_back(hour, chosen);
  }
  return out;
}

// Hourly runs of `volumes` volumes oldest first, some volumes twice in an
// hour, some snapshots not completed (one without a state at all).
std::vector<cloud::snapshot> hourly_runs(int volumes, int hours) {
  std::vector<cloud::snapshot> listing;
  int n = 0;
  for (int hour = 0; hour < hours; ++hour) {
    for (int v = 0; v < volumes; ++v) {
      // Two snapshots of a volume in the same hour where hour + v divides by 5: in hour 0 these
      // are the volumes 0, 5, 10 and so on.
      const int copies = (hour + v) % 5 == 0 ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        // The hour index runs on into the next day: 29 is 05:00 on 2 March. The minute wraps at
        // 60, so the second copy is not always the later one: v = 8 gives minute 56 and then 87 %
        // 60 = 27. A grouping that went by start time would pick the wrong copy there.
        const std::string start = fmt::format("2026-03-{:02}T{:02}:{:02}:{:02}Z", 1 + hour / 24,
                                              hour % 24, (v * 7 + c * 31) % 60, n % 60);
        // Multiplying by 11 makes the volumes appear in another order than their numbers: with 16
        // volumes 0, 11, 6, 1 and on. Names stay distinct as long as the number of volumes has no
        // factor 11, as with the counts used here; otherwise several volumes would share one name.
        cloud::snapshot s =
            snap(fmt::format("snap-{}", n++), fmt::format("vol-{}", (v * 11) % volumes), start);
        // n has already been raised by the call above, so snap-6 is the first one pending and
        // snap-22 the first without a state. Where both rules apply the state is removed, as that
        // line comes second.
        if (n % 7 == 0) s.State = "pending";
        if (n % 23 == 0) s.State.reset();
        listing.push_back(std::move(s));
      }
    }
  }
  return listing;
}

// What is wrong with `points` as the grouping of `listing`, or "": every
// hour of the listing once, newest first; in each, every volume of the
// hour once, in the order in which the listing first names it in that
// hour, with its snapshot listed last in that hour. Checked against what
// the listing says, without grouping it.
std::string grouping_fault(const std::vector<cloud::snapshot>& listing,
                           const std::vector<restore_point>& points) {
  // (hour, volume) -> its first and last place in the listing
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> places;
  // key -> the hour itself: past the year 9999 keys no longer sort as text
  std::map<std::string, std::chrono::sys_time<std::chrono::hours>> hours;
  // One pass records for each hour and volume where it first and last appears. try_emplace leaves
  // an existing entry alone, so the first place stays and later ones move the second. For a volume
  // at 0 and 2 of one hour the entry is (0, 2).
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const std::string key = restore_point_key(listing[i].StartTime);
    hours.emplace(key, std::chrono::floor<std::chrono::hours>(listing[i].StartTime));
    const auto [found, added] = places.try_emplace({key, listing[i].VolumeId}, i, i);
    if (!added) found->second.second = i;
  }
  // Equal counts, keys that are all known and a strict order between neighbours together prove
  // that each hour appears exactly once; none of the three would do alone.
  if (points.size() != hours.size())
    return fmt::format("{} points for {} hours", points.size(), hours.size());
  std::size_t placed = 0;
  for (std::size_t p = 0; p < points.size(); ++p) {
    const std::string& key = points[p].key;
    if (!hours.contains(key)) return "no snapshot of " + key;
    // Compares the hours themselves and not the keys. Being strict, it also refuses the same hour
    // twice in a row.
    if (p > 0 && !(hours.at(points[p - 1].key) > hours.at(key)))
      return "not newest first at " + key;
    // Starts empty for each point, as the order of the volumes is judged within one hour. The "<="
    // further down also refuses a volume that appears twice, since both would have the same first
    // place.
    std::optional<std::size_t> previous_first;
    for (const std::size_t index : points[p].snapshots) {
      // Must come before the listing is read with this index, so a grouping that returns a bad
      // index is reported instead of read out of bounds.
      if (index >= listing.size()) return fmt::format("{}: no snapshot {}", key, index);
      const cloud::snapshot& s = listing[index];
      const auto found = places.find({key, s.VolumeId});
      if (found == places.end()) return fmt::format("{}: {} is of another hour", key, s.SnapshotId);
      if (found->second.second != index)
        return fmt::format("{}: {} is not the last of {}", key, s.SnapshotId, s.VolumeId);
      if (previous_first && found->second.first <= *previous_first)
        return fmt::format("{}: {} out of the order of first occurrence", key, s.VolumeId);
      previous_first = found->second.first;
      ++placed;
    }
  }
  // The checks above let each pair of hour and volume count at most once, so equal numbers mean
  // that no volume of an hour was left out.
  if (placed != places.size())
    return fmt::format("{} of {} volume-hours placed", placed, places.size());
  return "";
}

// The menu's labels spelled out from the points and the listing.
void expect_menu(const std::vector<restore_point>& points,
                 const std::vector<cloud::snapshot>& listing, const std::string& how) {
  // A failed ASSERT in here leaves this function but not the test that called it, so a caller's
  // loop goes on to the next listing. The text in how tells which listing it was.
  const auto menu = restore_point_menu(points, listing);
  ASSERT_EQ(menu.size(), points.size()) << how;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Counts the comparison results as 0 or 1. An absent State compares unequal to "completed", so
    // a snapshot without a state is counted like a pending one.
    std::size_t pending = 0;
    for (const std::size_t index : points[i].snapshots)
      pending += listing[index].State != "completed";
    std::string label = std::to_string(i + 1) + ") " + restore_point_date(points[i].key) + " UTC";
    if (pending > 0) label += " (" + std::to_string(pending) + " snapshot(s) still being taken)";
    ASSERT_EQ(menu[i].label, label) << how;
    ASSERT_EQ(menu[i].value, points[i].key) << how;
  }
}

// The listing in each order a service, or a retry, could hand it over.
std::vector<std::pair<std::vector<cloud::snapshot>, std::string>> orders_of(
    const std::vector<cloud::snapshot>& oldest_first, unsigned seed) {
  std::vector<std::pair<std::vector<cloud::snapshot>, std::string>> out;
  out.emplace_back(oldest_first, "oldest first");
  out.emplace_back(std::vector<cloud::snapshot>(oldest_first.rbegin(), oldest_first.rend()),
                   "newest first");
  // The seed comes from the caller and not from the clock, so a failing shuffle can be repeated
  // with the same standard library.
  std::vector<cloud::snapshot> shuffled = oldest_first;
  std::mt19937 random(seed);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  out.emplace_back(std::move(shuffled), "shuffled");
  std::vector<cloud::snapshot> turned = oldest_first;
  // Reverses the second half alone: hours 0 1 2 3 become 0 1 3 2.
  std::reverse(turned.begin() + static_cast<std::ptrdiff_t>(turned.size() / 2), turned.end());
  out.emplace_back(std::move(turned), "rising, then falling");
  if (!oldest_first.empty()) {
    // One hour that comes back after the others, and one snapshot out of
    // place in an otherwise ordered listing.
    std::vector<cloud::snapshot> back = oldest_first;
    // Has the hour and volume of the first snapshot but sits at the end of the listing. It must
    // still join the oldest hour and replace the first snapshot in its place there, although other
    // hours may lie in between.
    cloud::snapshot late = back.front();
    late.SnapshotId += "-late";
    back.push_back(late);
    out.emplace_back(std::move(back), "an hour that comes back");
    std::vector<cloud::snapshot> one_off = oldest_first;
    // With a single snapshot the middle is 0 and there is no neighbour before it, so the listing
    // stays as it is. Otherwise the snapshot before the middle moves to one hour after the middle
    // one: of four, number 1 gets the time of number 2 plus an hour.
    const std::size_t middle = one_off.size() / 2;
    if (middle > 0)
      one_off[middle - 1].StartTime = one_off[middle].StartTime + std::chrono::hours(1);
    out.emplace_back(std::move(one_off), "one snapshot out of place");
  }
  std::vector<cloud::snapshot> long_names = oldest_first;
  // The names then share a long tail and differ in the part before it. Each snapshot of a volume
  // gets the same new name, so the grouping itself must not change.
  for (auto& s : long_names) s.VolumeId += "-0123456789abcdef";
  out.emplace_back(std::move(long_names), "long volume names");
  return out;
}

TEST(group_restore_points, whatever_the_order_of_the_listing_and_the_number_of_volumes) {
  // Short listings: against the grouping spelled out the slow way, and
  // the properties checked on their own.
  for (const int volumes : {1, 2, 16, 17, 40}) {
    // One hour gives a single point. Thirty hours run past midnight, so the day in the key changes
    // as well as the hour.
    for (const int hours : {1, 30}) {
      for (const auto& [listing, order] :
           orders_of(hourly_runs(volumes, hours), static_cast<unsigned>(volumes))) {
        // Names the failing combination, as the assertions run once for each listing of the nested
        // loops.
        const std::string how = fmt::format("{} volumes, {} hours, {}", volumes, hours, order);
        const auto points = group_restore_points(listing);
        // Turns indexes into snapshot IDs, so the result can be compared with grouped_slowly as a
        // whole: the order of points, the order of volumes and the snapshot chosen for each.
        std::vector<std::pair<std::string, std::vector<std::string>>> got;
        for (const auto& p : points) got.emplace_back(p.key, snapshot_ids(p, listing));
        ASSERT_EQ(got, grouped_slowly(listing)) << how;
        ASSERT_EQ(grouping_fault(listing, points), "") << how;
        expect_menu(points, listing, how);
      }
    }
  }
}

TEST(group_restore_points, a_long_listing_has_the_same_properties) {
  // Tens of thousands of hours, with a volume missing from the first half
  // and the volumes met in another order in the second.
  for (const int volumes : {1, 3, 17, 40}) {
    // Keeps the listing near 24,000 snapshots whatever the number of volumes, second copies not
    // counted: 24,001 hours for one volume, 601 hours for 40.
    const int hours = 24'000 / volumes + 1;
    std::vector<cloud::snapshot> oldest_first;
    int n = 0;
    for (int hour = 0; hour < hours; ++hour) {
      const bool second_half = hour >= hours / 2;
      // The last volume is missing from the first half, except when there is just one: the lower
      // bound of 1 keeps that half from being empty.
      const int present = second_half ? volumes : std::max(1, volumes - 1);
      for (int k = 0; k < present; ++k) {
        // The second half counts the volumes down. With three volumes an hour lists 0, 1 in the
        // first half and 2, 1, 0 in the second, so an order of volumes carried over from an
        // earlier hour would be wrong.
        const int v = second_half ? present - 1 - k : k;
        const int copies = (hour + v) % 7 == 0 ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
          // The base lies 800 seconds into an hour of UTC. The largest addition for one run is 39
          // * 13 + 1 = 508 seconds, which ends at 1308 of 3600, so a run stays within its hour and
          // the loop variable hour matches one key.
          const std::int64_t t = 1'700'000'000 + std::int64_t{hour} * 3600 + v * 13 + c;
          cloud::snapshot s =
              snap(fmt::format("snap-{}", n++), fmt::format("vol-{}", v), "2026-01-01T00:00:00Z");
          // Replaces the start given to snap() above, which is there just to have a valid text to
          // parse.
          s.StartTime = cloud::timestamp(std::chrono::seconds(t));
          if (n % 997 == 0) s.State = "pending";
          oldest_first.push_back(std::move(s));
        }
      }
    }
    // The result is checked through grouping_fault and not against grouped_slowly, which walks the
    // whole listing once for each hour: with one volume that would be 24,001 walks over more than
    // 24,000 snapshots.
    for (const auto& [listing, order] : orders_of(oldest_first, static_cast<unsigned>(volumes))) {
      const std::string how = fmt::format("{} volumes, {}", volumes, order);
      const auto points = group_restore_points(listing);
      ASSERT_EQ(grouping_fault(listing, points), "") << how;
      expect_menu(points, listing, how);
    }
  }
}

TEST(group_restore_points, an_empty_listing_has_no_points) {
  EXPECT_THAT(group_restore_points({}), IsEmpty());
}

TEST(restore_point_menu, a_key_that_makes_no_label_fails_the_menu) {
  // A start after the year 9999 has a key but no date for its label,
  // whether its hour is the newest or not.
  for (const int late_hours : {1, 2}) {
    // Thirty hours of 2026 stay in the listing, so the menu has points with a proper label beside
    // those that have none.
    auto listing = hourly_runs(2, 30);
    for (int h = 0; h < late_hours; ++h) {
      listing.push_back(snap("snap-late-" + std::to_string(h), "vol-0", "2026-01-01T00:00:00Z"));
      // The time is built from calendar types: midnight on 1 January 10000 plus h hours, so two
      // late snapshots fall into two neighbouring hours.
      listing.back().StartTime = cloud::timestamp(
          std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} + std::chrono::hours{h});
    }
    const auto points = group_restore_points(listing);
    ASSERT_EQ(grouping_fault(listing, points), "") << late_hours;
    // With two late hours the keys end in 00 and 01 and the newest comes first, hence late_hours -
    // 1. As text "10000" sorts before "2026", so this also shows that the points are ordered by
    // time and not by key.
    EXPECT_EQ(points.front().key, fmt::format("10000-01-01 {:02}:00:00", late_hours - 1));
    // One point without a date fails the whole menu, with or without a listing; the points of 2026
    // are not returned on their own.
    EXPECT_THROW(restore_point_menu(points, listing), std::invalid_argument) << late_hours;
    EXPECT_THROW(restore_point_menu(points), std::invalid_argument) << late_hours;
  }
}

// ---- The step --------------------------------------------------------------

discovered found_source(std::vector<std::string> volume_ids) {
  source_instance source;
  source.description.InstanceId = "i-0abc";
  source.description.Placement = cloud::placement{"eu-west-1b"};
  // The first volume gets /dev/xvda and has the last flag set. The others count up from /dev/sdf:
  // index 1 is f + 0, index 2 is /dev/sdg. The letters last up to index 21, which is /dev/sdz.
  for (std::size_t i = 0; i < volume_ids.size(); ++i)
    source.volumes.push_back(
        {volume_ids[i],
         i == 0 ? "/dev/xvda" : "/dev/sd" + std::string(1, static_cast<char>('f' + i - 1)), true,
         i == 0});
  return {"i-0abc", std::move(source)};
}

// The same instance ID as found_source gives, but no instance behind it: the step then has no
// current volumes to filter by or to link to.
const discovered gone_source{"i-0abc", std::nullopt};

// Unlike the overload for restore_point this needs no listing, because a chosen point carries the
// snapshot IDs itself.
std::vector<std::string> snapshot_ids(const chosen_point& point) {
  std::vector<std::string> out;
  for (const auto& snap : point.snapshots) out.push_back(snap.snapshot_id);
  return out;
}

// The first log line of a step that fetches the listing itself. A step that is handed a listing
// does not write it.
const log_line choosing{debug,
                        "Going to get snapshots data and let the user to choose the relevant "
                        "snapshot to restore"};

std::vector<cloud::snapshot> three_days_two_volumes() {
  // The sizes differ by volume, 8 and 100, so a mix-up of the two shows in the chosen sizes and in
  // the log lines.
  return {snap("snap-a1", "vol-a", "2026-03-03T02:00:10Z", 8),
          snap("snap-b1", "vol-b", "2026-03-03T02:00:11Z", 100),
          snap("snap-a2", "vol-a", "2026-03-04T02:00:10Z", 8),
          snap("snap-b2", "vol-b", "2026-03-04T02:00:11Z", 100),
          snap("snap-a3", "vol-a", "2026-03-05T02:00:10Z", 8),
          snap("snap-b3", "vol-b", "2026-03-05T02:00:11Z", 100)};
}

// The dry run learns from a listing which volume each snapshot was taken
// of, to check an attachment of the new volume with it.
TEST(dry_run_listing, it_learns_the_volume_of_each_snapshot) {
  fake_ec2 ec2;
  ec2.describe_snapshots_op.always(snapshot_store(three_days_two_volumes()));
  dry_run_ec2 dry(ec2, std::nullopt);
  // The listing has to go through the dry run before the volume is created. create_volume names a
  // snapshot and no source volume, so the listing is the one place here that ties snap-b2 to
  // vol-b.
  const auto listing = dry.describe_snapshots({});
  ASSERT_EQ(listing.Snapshots.value().size(), 6u);
  cloud::create_volume_request create;
  create.SnapshotId = "snap-b2";
  create.AvailabilityZone = "eu-west-1b";
  cloud::attach_volume_request attach;
  // The made-up ID that the dry run returns is passed on to the attachment. That is the chain
  // under test: new volume to snap-b2, and from there to vol-b.
  attach.VolumeId = dry.create_volume(create).VolumeId;
  attach.InstanceId = "i-0abc";
  attach.Device = "/dev/sdf";
  dry.attach_volume(attach);
  ASSERT_FALSE(dry.checks().empty());
  EXPECT_EQ(dry.checks().back().operation, "AttachVolume");
  EXPECT_THAT(dry.checks().back().note, ::testing::HasSubstr("checked with vol-b"));
}

// Runs the step with a fake service, scripted answers and a fresh context for each test. Tests
// prepare the answers of ec2 and ui first, call choose(), then look at the recorded requests,
// questions and log.
class selection : public ::testing::Test {
 protected:
  fake_ec2 ec2;
  ui_script ui;
  step_context s;  // after the script, whose seams its operator uses

  // The same ID as in found_source and gone_source, so the filters and messages agree with the
  // source.
  selection() { s.args.instance_id = "i-0abc"; }

  chosen_point choose(const discovered& source) { return choose_restore_point(s.on(ec2), source); }

  // at() throws when fewer requests were made, so a missing call fails the test instead of reading
  // past the end.
  const cloud::describe_snapshots_request& request(std::size_t n) {
    return ec2.describe_snapshots_op.requests.at(n);
  }
};

TEST_F(selection, found_source_lists_its_volumes_and_links_each_snapshot_to_its_current_volume) {
  ec2.describe_snapshots_op.always(snapshot_store(three_days_two_volumes()));
  const discovered source = found_source({"vol-a", "vol-b", "vol-c"});
  // The answer is the value of a menu entry, not its number or label. The middle point is taken,
  // so neither "the first" nor "the last" would pass by chance.
  ui.answers = {"2026-03-04 02:00:00"};

  const chosen_point chosen = choose(source);

  EXPECT_EQ(chosen.key, "2026-03-04 02:00:00");
  ASSERT_EQ(ec2.describe_snapshots_op.calls(), 1u);
  ASSERT_EQ(request(0).Filters.size(), 1u);
  EXPECT_EQ(request(0).Filters[0].Name, "volume-id");
  // vol-c is asked for although it has no snapshot: the filter comes from the volumes of the
  // source, before anything is known about snapshots.
  EXPECT_THAT(request(0).Filters[0].Values, ElementsAre("vol-a", "vol-b", "vol-c"));
  EXPECT_THAT(request(0).OwnerIds, ElementsAre("self"));
  EXPECT_THAT(request(0).SnapshotIds, IsEmpty());
  EXPECT_NE(ui.console_text().find("Getting snapshots for instance i-0abc"), std::string::npos);

  ASSERT_EQ(ui.asked.size(), 1u);
  EXPECT_EQ(ui.asked[0].message, "Choose time to restore to: →");
  std::vector<std::pair<std::string, std::string>> menu;
  for (const auto& c : ui.asked[0].choices) menu.emplace_back(c.value, c.label);
  EXPECT_THAT(menu,
              ElementsAre(std::pair{"2026-03-05 02:00:00", "1) March 5, 2026 | 02:00:00 UTC"},
                          std::pair{"2026-03-04 02:00:00", "2) March 4, 2026 | 02:00:00 UTC"},
                          std::pair{"2026-03-03 02:00:00", "3) March 3, 2026 | 02:00:00 UTC"}));

  // Each snapshot points at the current volume it was taken of; vol-c had
  // no snapshot and stays out.
  ASSERT_EQ(chosen.snapshots.size(), 2u);
  EXPECT_EQ(chosen.snapshots[0].snapshot_id, "snap-a2");
  EXPECT_EQ(chosen.snapshots[0].volume_id, "vol-a");
  EXPECT_EQ(chosen.snapshots[0].size, 8);
  // An index into the volumes of the source: vol-a was given first and is 0, vol-b is 1.
  EXPECT_EQ(chosen.snapshots[0].current, 0u);
  EXPECT_EQ(chosen.snapshots[1].snapshot_id, "snap-b2");
  EXPECT_EQ(chosen.snapshots[1].volume_id, "vol-b");
  EXPECT_EQ(chosen.snapshots[1].size, 100);
  EXPECT_EQ(chosen.snapshots[1].current, 1u);
  const auto left_out = volumes_without_snapshot(source, chosen);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].volume_id, "vol-c");

  // ElementsAre fixes the whole log, so an extra, missing or reordered line fails the test.
  EXPECT_THAT(ui.log(),
              ElementsAre(choosing, log_line{debug, "Found 3 points in time to restore"},
                          log_line{debug, "Going to create volumes from snapshots for volumes:"},
                          log_line{debug, "VolumeId: vol-a | SnapshotId: snap-a2 | Size: 8"},
                          log_line{debug, "VolumeId: vol-b | SnapshotId: snap-b2 | Size: 100"}));
}

TEST_F(selection, a_listing_already_read_is_chosen_from_without_asking_ec2) {
  const auto store = snapshot_store(three_days_two_volumes());
  const discovered source = found_source({"vol-a", "vol-b"});
  ui.answers = {"2026-03-03 02:00:00"};

  // The store can be called like the operation it stands for. It is asked directly here with an
  // empty request, so the fake service records nothing.
  const chosen_point chosen =
      choose_restore_point(s.on(ec2), source, store(cloud::describe_snapshots_request{}));

  EXPECT_THAT(ec2.journal, IsEmpty());
  EXPECT_EQ(chosen.key, "2026-03-03 02:00:00");
  EXPECT_THAT(snapshot_ids(chosen), ElementsAre("snap-a1", "snap-b1"));
  EXPECT_EQ(chosen.snapshots[1].current, 1u);
  ASSERT_EQ(ui.asked.size(), 1u);
  EXPECT_EQ(ui.asked[0].choices.size(), 3u);
  // The log starts with the count of points: the line in choosing is absent, as nothing was
  // fetched.
  EXPECT_EQ(ui.log().front(), (log_line{debug, "Found 3 points in time to restore"}));
}

TEST_F(selection, empty_mappings_send_the_volume_filter_with_no_values_then_the_tag_filter) {
  auto tagged = snap("snap-t", "vol-old", "2026-03-05T14:05:00Z", 30);
  tagged.Tags = std::vector<cloud::tag>{{"instance-id", "i-0abc"}};
  // The first call gets an empty list whatever it asks for, and later calls go to the store. That
  // makes the step go on to the tag filter.
  ec2.describe_snapshots_op.then_return({std::vector<cloud::snapshot>{}})
      .always(snapshot_store({tagged}));
  ui.answers = {"2026-03-05 14:00:00"};

  const chosen_point chosen = choose(found_source({}));

  ASSERT_EQ(ec2.describe_snapshots_op.calls(), 2u);
  EXPECT_EQ(request(0).Filters.at(0).Name, "volume-id");
  EXPECT_THAT(request(0).Filters.at(0).Values, IsEmpty());
  EXPECT_EQ(request(1).Filters.at(0).Name, "tag:instance-id");
  ASSERT_EQ(chosen.snapshots.size(), 1u);
  EXPECT_EQ(chosen.snapshots[0].volume_id, "vol-old");
  // vol-old is not among the volumes of the source, so there is nothing to link the snapshot to,
  // even though the source itself was found.
  EXPECT_EQ(chosen.snapshots[0].current, std::nullopt);
}

TEST_F(selection, gone_source_lists_image_creation_snapshots_matched_to_no_current_volume) {
  auto a = snap("snap-r", "vol-root", "2026-03-05T14:05:00Z", 8);
  a.Description = "Created by CreateImage(i-0abc) for ami-0123 from vol-root";
  auto b = snap("snap-d", "vol-data", "2026-03-05T14:05:01Z", 50);
  b.Description = "Created by CreateImage(i-0abc) for ami-0123 from vol-data";
  auto other_instance = snap("snap-x", "vol-x", "2026-03-05T15:05:00Z");
  other_instance.Description = "Created by CreateImage(i-0def) for ami-9 from vol-x";
  // The snapshot of the other instance starts an hour later and would form the newest point if the
  // description filter let it through. It stands between the two wanted ones, whose order has to
  // survive without it.
  ec2.describe_snapshots_op.always(snapshot_store({a, other_instance, b}));
  ui.answers = {"2026-03-05 14:00:00"};

  const chosen_point chosen = choose(gone_source);

  ASSERT_EQ(ec2.describe_snapshots_op.calls(), 1u);
  EXPECT_EQ(request(0).Filters.at(0).Name, "description");
  // The closing bracket after the ID keeps a longer ID that begins with i-0abc from matching, and
  // the star leaves the image and the volume open.
  EXPECT_THAT(request(0).Filters.at(0).Values, ElementsAre("Created by CreateImage(i-0abc) for*"));
  EXPECT_THAT(request(0).OwnerIds, ElementsAre("self"));
  ASSERT_EQ(chosen.snapshots.size(), 2u);
  EXPECT_EQ(chosen.snapshots[0].snapshot_id, "snap-r");
  EXPECT_EQ(chosen.snapshots[0].size, 8);
  EXPECT_EQ(chosen.snapshots[0].volume_id, "vol-root");
  EXPECT_EQ(chosen.snapshots[0].current, std::nullopt);
  EXPECT_EQ(chosen.snapshots[1].volume_id, "vol-data");
  EXPECT_EQ(chosen.snapshots[1].current, std::nullopt);
  // Without a source instance there are no current volumes, so none can be left out.
  EXPECT_THAT(volumes_without_snapshot(gone_source, chosen), IsEmpty());
  EXPECT_EQ(ui.log().back(),
            (log_line{debug, "VolumeId: vol-data | SnapshotId: snap-d | Size: 50"}));
}

TEST_F(selection, source_found_without_snapshots_of_its_volumes_falls_back_to_the_tag) {
  auto tagged = snap("snap-t", "vol-gone", "2026-03-05T14:05:00Z", 20);
  tagged.Tags = std::vector<cloud::tag>{{"Name", "x"}, {"instance-id", "i-0abc"}};
  auto tagged_other = snap("snap-o", "vol-o", "2026-03-05T14:06:00Z", 20);
  tagged_other.Tags = std::vector<cloud::tag>{{"instance-id", "i-0def"}};
  // Neither snapshot is of vol-a, so the first filter finds nothing. Both carry an instance-id
  // tag, and just the value tells them apart.
  ec2.describe_snapshots_op.always(snapshot_store({tagged_other, tagged}));
  const discovered source = found_source({"vol-a"});
  ui.answers = {"2026-03-05 14:00:00"};

  const chosen_point chosen = choose(source);

  ASSERT_EQ(ec2.describe_snapshots_op.calls(), 2u);
  // The tag filter stands alone. If the volume filter were sent along with it, vol-gone would be
  // excluded again.
  EXPECT_EQ(request(1).Filters.size(), 1u);
  EXPECT_EQ(request(1).Filters.at(0).Name, "tag:instance-id");
  EXPECT_THAT(request(1).Filters.at(0).Values, ElementsAre("i-0abc"));
  EXPECT_THAT(request(1).OwnerIds, ElementsAre("self"));
  EXPECT_NE(ui.console_text().find("Getting snapshots for instance i-0abc"), std::string::npos);
  ASSERT_EQ(chosen.snapshots.size(), 1u);
  EXPECT_EQ(chosen.snapshots[0].volume_id, "vol-gone");
  EXPECT_EQ(chosen.snapshots[0].current, std::nullopt);
  // vol-a, still attached, has no snapshot in the point.
  const auto left_out = volumes_without_snapshot(source, chosen);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].volume_id, "vol-a");
}

TEST_F(selection, a_public_snapshot_of_another_account_is_never_offered) {
  auto own = snap("snap-own", "vol-root", "2026-03-04T10:05:00Z");
  own.Description = "Created by CreateImage(i-0abc) for ami-1 from vol-root";
  auto planted = snap("snap-planted", "vol-evil", "2026-03-05T14:05:00Z");
  planted.Description = "Created by CreateImage(i-0abc) for ami-666 from vol-evil";
  planted.OwnerId = "999988887777";
  planted.Tags = std::vector<cloud::tag>{{"instance-id", "i-0abc"}};
  // The foreign snapshot matches the description and the tag and is the newest, so nothing but the
  // owner in the request keeps it out of the menu. The store gets the account to be able to
  // resolve "self".
  ec2.describe_snapshots_op.always(snapshot_store({own, planted}, self_account));
  ui.answers = {"2026-03-04 10:00:00"};

  const chosen_point chosen = choose(gone_source);

  ASSERT_EQ(ui.asked.size(), 1u);
  ASSERT_EQ(ui.asked[0].choices.size(), 1u);
  EXPECT_EQ(ui.asked[0].choices[0].value, "2026-03-04 10:00:00");
  EXPECT_THAT(snapshot_ids(chosen), ElementsAre("snap-own"));
}

TEST_F(selection, only_public_snapshots_of_others_count_as_none) {
  auto planted = snap("snap-planted", "vol-evil", "2026-03-05T14:05:00Z");
  planted.Description = "Created by CreateImage(i-0abc) for ami-666 from vol-evil";
  planted.OwnerId = "999988887777";
  planted.Tags = std::vector<cloud::tag>{{"instance-id", "i-0abc"}};
  ec2.describe_snapshots_op.always(snapshot_store({planted}, self_account));

  EXPECT_THROW(choose(gone_source), orderly_stop);
  // The step must stop before a menu is shown. The loop after this checks the owner on each
  // request made, the fallback included, as one request without it would bring the foreign
  // snapshot in.
  EXPECT_THAT(ui.asked, IsEmpty());
  for (const auto& r : ec2.describe_snapshots_op.requests)
    EXPECT_THAT(r.OwnerIds, ElementsAre("self"));
}

// No snapshots at all, for both kinds of source.
class no_snapshots : public selection, public ::testing::WithParamInterface<bool> {};

TEST_P(no_snapshots, says_so_and_stops_with_status_1_after_both_filters) {
  ec2.describe_snapshots_op.always(snapshot_store({}));
  try {
    // The parameter true stands for a source that was found, false for one that is gone. The first
    // filter differs between them, while the fallback and the ending are the same.
    choose(GetParam() ? found_source({"vol-a"}) : gone_source);
    FAIL() << "expected an orderly stop";
  } catch (const orderly_stop& stop) {
    EXPECT_EQ(stop.status, 1);
  }
  ASSERT_EQ(ec2.describe_snapshots_op.calls(), 2u);
  EXPECT_EQ(request(0).Filters.at(0).Name, GetParam() ? "volume-id" : "description");
  EXPECT_EQ(request(1).Filters.at(0).Name, "tag:instance-id");
  EXPECT_THAT(
      ui.log(),
      ElementsAre(choosing, log_line{info, "Didn't find any snapshots for Instance ID : i-0abc"}));
  EXPECT_THAT(ui.asked, IsEmpty());
}

// Names the cases "found" and "gone" in the test output instead of numbering them. The parameter
// info hides the log level constant inside the lambda.
INSTANTIATE_TEST_SUITE_P(source, no_snapshots, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "found" : "gone"; });

TEST_F(selection, first_answer_without_a_list_tries_the_tag_and_a_fallback_without_one_fails) {
  // These answers have no list at all, which is not the same as an empty list. The first is taken
  // as "nothing found" and leads to the tag filter; the second ends in an error, where an empty
  // list would have led to the orderly stop.
  ec2.describe_snapshots_op.then_return({}).then_return({});
  EXPECT_THROW(choose(gone_source), std::runtime_error);
  EXPECT_EQ(ec2.describe_snapshots_op.calls(), 2u);
}

// A snapshot without its ID, volume or start time never gets here: the
// reader refuses it (ec2_wire_test, snapshot_stream_reader_test).
TEST_F(selection, a_missing_size_reads_as_absent) {
  auto partial = snap("x", "vol-a", "2026-03-05T14:05:00Z");
  partial.VolumeSize.reset();
  // The answer is given directly and not through a store, so it reaches the step without being
  // filtered.
  ec2.describe_snapshots_op.then_return({std::vector<cloud::snapshot>{partial}});
  ui.answers = {"2026-03-05 14:00:00"};

  const chosen_point chosen = choose(found_source({"vol-a"}));

  ASSERT_EQ(chosen.snapshots.size(), 1u);
  EXPECT_EQ(chosen.snapshots[0].snapshot_id, "x");
  // The missing size stays absent in the result and is not turned into 0; the log writes it as
  // None.
  EXPECT_EQ(chosen.snapshots[0].size, std::nullopt);
  EXPECT_EQ(ui.log().back(), (log_line{debug, "VolumeId: vol-a | SnapshotId: x | Size: None"}));
}

// A restore point given on the command line is taken without the menu; one
// the listing does not hold stops the attempt naming the nearest ones.
TEST_F(selection, a_restore_point_given_is_taken_without_asking) {
  struct {
    const char* given;
    const char* chosen;
    std::vector<std::string> snapshots;
  } cases[] = {
      {"latest", "2026-03-05 02:00:00", {"snap-a3", "snap-b3"}},
      {"2026-03-04 02:00:00", "2026-03-04 02:00:00", {"snap-a2", "snap-b2"}},
  };
  // The menu script is shared by both cases and has no answers prepared, so asked must stay empty
  // throughout. The service fake is new for each case, and "latest" has to pick the newest key, 5
  // March.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    fake_ec2 store;
    store.describe_snapshots_op.always(snapshot_store(three_days_two_volumes()));
    s.args.restore_point = c.given;

    const chosen_point chosen = choose_restore_point(s.on(store), found_source({"vol-a", "vol-b"}));

    EXPECT_EQ(chosen.key, c.chosen);
    EXPECT_THAT(ui.asked, IsEmpty());
    EXPECT_EQ(snapshot_ids(chosen), c.snapshots);
  }
}

TEST_F(selection, a_restore_point_given_that_is_not_offered_stops_the_attempt) {
  ec2.describe_snapshots_op.always(snapshot_store(three_days_two_volumes()));
  // Lies between two points that exist, 7 hours after one and 17 hours before the other. The
  // message names both neighbours, and the step does not settle for the nearer one.
  s.args.restore_point = "2026-03-04 09:00:00";
  try {
    choose(found_source({"vol-a", "vol-b"}));
    ADD_FAILURE() << "expected an orderly stop";
  } catch (const orderly_stop& stop) {
    EXPECT_EQ(stop.status, 1);
  }
  EXPECT_THAT(ui.asked, IsEmpty());
  EXPECT_THAT(
      ui.log_at_least(spdlog::level::err),
      ElementsAre(log_line{spdlog::level::err,
                           "No restore point at 2026-03-04 09:00:00 UTC; the nearest are "
                           "2026-03-04 02:00:00 (before) and 2026-03-05 02:00:00 (after)"}));
  // The choice is refused before any snapshot is named as chosen.
  for (const auto& line : ui.log())
    EXPECT_NE(line.message, "Going to create volumes from snapshots for volumes:");
}

TEST_F(selection, a_service_error_goes_to_the_caller) {
  // An error is not treated like an empty answer: the step makes no second request with the tag
  // filter, which the single recorded call shows.
  ec2.describe_snapshots_op.then_fail(
      fake_ec2::error("UnauthorizedOperation", "not allowed", "DescribeSnapshots"));
  EXPECT_THROW(choose(found_source({"vol-a"})), cloud::service_error);
  EXPECT_EQ(ec2.describe_snapshots_op.calls(), 1u);
}

TEST_F(selection, the_newest_point_within_one_hour_uses_the_snapshot_listed_last) {
  // Two snapshots of one volume in the same hour make one menu entry. The one listed last is also
  // the later in time here; the grouping test above has the opposite case, so the two together pin
  // down that the listing decides.
  ec2.describe_snapshots_op.always(
      snapshot_store({snap("snap-1405", "vol-a", "2026-03-05T14:05:00Z"),
                      snap("snap-1440", "vol-a", "2026-03-05T14:40:00Z")}));
  ui.answers = {"2026-03-05 14:00:00"};
  const chosen_point chosen = choose(found_source({"vol-a"}));
  ASSERT_EQ(ui.asked.at(0).choices.size(), 1u);
  EXPECT_THAT(snapshot_ids(chosen), ElementsAre("snap-1440"));
}

}  // namespace
}  // namespace restore
