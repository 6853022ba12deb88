#include "ui/fuzzy_match.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ranking_case {
  std::string_view needle;
  std::vector<std::string_view> labels;
  std::string_view expected_first;
};

TEST(fuzzy_filter, ranks_the_closest_match_first) {
  const std::vector<std::string_view> restore_points = {
      "1) March 15, 2024 at 05:00 (UTC)",
      "2) March 5, 2024 at 10:00 (UTC)",
      "3) February 25, 2024 at 15:00 (UTC)",
  };
  const ranking_case cases[] = {
      // A word start right after the consecutive run beats a digit inside
      // another number.
      {"mar5", restore_points, "2) March 5, 2024 at 10:00 (UTC)"},
      {"feb", restore_points, "3) February 25, 2024 at 15:00 (UTC)"},
      {"3)", restore_points, "3) February 25, 2024 at 15:00 (UTC)"},
      // Consecutive characters beat the same ones scattered.
      {"vol", {"v-o-l-ume", "vol-0123"}, "vol-0123"},
      // Word starts beat characters inside words.
      {"sd", {"xvdsd1 inside", "/dev/sdf"}, "/dev/sdf"},
      {"gp", {"big pipe", "type gp3"}, "type gp3"},
      // Shorter spans win when the kind of match is the same.
      {"ab", {"a_______b", "a__b"}, "a__b"},
      // Case does not matter, and a full match is the best there is.
      {"XVDA", {"/dev/xvda1", "xvda"}, "xvda"},
  };
  for (const ranking_case& c : cases) {
    const auto order = ui::fuzzy_filter(c.needle, c.labels);
    ASSERT_FALSE(order.empty()) << c.needle;
    EXPECT_EQ(c.labels[order.front()], c.expected_first) << "needle " << c.needle;
  }
}

TEST(fuzzy_filter, keeps_only_labels_holding_the_characters_in_order) {
  const std::vector<std::string_view> labels = {"alpha", "beta", "gamma", "delta"};
  EXPECT_EQ(ui::fuzzy_filter("", labels), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(ui::fuzzy_filter("zzz", labels), std::vector<std::size_t>{});
  EXPECT_EQ(ui::fuzzy_filter("ta", labels), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(ui::fuzzy_filter("at", labels), std::vector<std::size_t>{});
  // Equal scores keep the given order.
  EXPECT_EQ(ui::fuzzy_filter("x", {"x1", "x2", "x3"}), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(fuzzy_score, matches_non_ascii_characters_whole) {
  EXPECT_TRUE(ui::fuzzy_score("\u2192", "/dev/xvda \u2192 vol-1").has_value());
  EXPECT_TRUE(ui::fuzzy_score("\u00e9t\u00e9", "\u00c9T\u00c9 2024").has_value());
  // The bytes of "→" (E2 86 92) are not taken from different characters.
  EXPECT_FALSE(ui::fuzzy_score("\u2192", "\u2190\u2012").has_value());
  EXPECT_FALSE(ui::fuzzy_score("a", "").has_value());
}

TEST(fuzzy_score, prefers_consecutive_and_word_start_matches) {
  const double consecutive = *ui::fuzzy_score("mar", "1) March");
  const double scattered = *ui::fuzzy_score("mar", "1) mXaXr");
  const double word_start = *ui::fuzzy_score("v", "snap vol");
  const double inside = *ui::fuzzy_score("v", "snapvol");
  EXPECT_GT(consecutive, scattered);
  EXPECT_GT(word_start, inside);
}

struct width_case {
  std::string_view text;
  int width;
};

TEST(display_width, counts_columns_as_a_terminal_draws_them) {
  const width_case cases[] = {
      {"", 0},
      {"plain ascii", 11},
      {"\u2192", 1},           // →
      {"\u2022", 1},           // •
      {"\u2705", 2},           // ✅
      {"\u276f", 1},           // ❯
      {"\u65e5\u672c", 4},     // 日本
      {"e\u0301", 1},          // e + combining acute
      {"\U0001F4BE disk", 7},  // 💾 and a word
      {"a\u200bb", 2},         // zero-width space
      {"\x1b", 0},             // control characters take no column
      {"\xff\xfe", 2},         // malformed bytes show as one each
      {"/dev/xvda \u2192 vol-1 \u2022 8 GiB \u2705", 28},
  };
  for (const width_case& c : cases)
    EXPECT_EQ(ui::display_width(c.text), c.width) << testing::PrintToString(std::string(c.text));
}

struct cut_case {
  std::string_view text;
  int columns;
  std::string_view expected;
};

TEST(cut_to_width, keeps_whole_characters_and_marks_the_cut) {
  const cut_case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven ch\u2026"},
      {"\u2705\u2705\u2705", 5, "\u2705\u2705\u2026"},
      {"\u2705\u2705\u2705", 4, "\u2705\u2026"},  // a wide character never half-drawn
      {"a\u2192b\u2192c", 4, "a\u2192b\u2026"},
      {"anything", 0, ""},
  };
  for (const cut_case& c : cases) {
    const std::string cut = ui::cut_to_width(c.text, c.columns);
    EXPECT_EQ(cut, c.expected) << c.text << " in " << c.columns;
    EXPECT_LE(ui::display_width(cut), c.columns);
  }
}

}  // namespace

namespace {

struct positions_case {
  std::string_view needle;
  std::string_view label;
  std::optional<std::vector<std::size_t>> expected;  // byte offsets
};

TEST(fuzzy_positions, marks_the_leftmost_match_in_bytes) {
  const positions_case cases[] = {
      {"", "anything", std::vector<std::size_t>{}},
      {"mar", "1) March 5", std::vector<std::size_t>{3, 4, 5}},
      {"M5", "1) march 5", std::vector<std::size_t>{3, 9}},  // without case
      // Multi-byte characters count in bytes: "é" is two, "日" three.
      {"éb", "aébé b", std::vector<std::size_t>{1, 3}},
      {"日本", "x 日 本", std::vector<std::size_t>{2, 6}},
      {"ba", "abc", std::nullopt},  // out of order
      {"abcd", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.needle) + " in " + std::string(c.label));
    EXPECT_EQ(ui::fuzzy_positions(c.needle, c.label), c.expected);
    EXPECT_EQ(ui::fuzzy_positions(c.needle, c.label).has_value(),
              ui::fuzzy_score(c.needle, c.label).has_value());
  }
}

}  // namespace
