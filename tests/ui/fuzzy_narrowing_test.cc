// The prompt's incremental filter against filtering from scratch: any
// difference in which labels match, or in their order, is a fault.
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ui/fuzzy_match.h"
#include "ui/glyphs.h"

namespace {

constexpr const char* months[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};

// Menu labels as the tool shows them, with a few pending ones, and labels of
// arbitrary text: capitals after lower case, separators, Latin-1 letters
// that fold, wide and malformed characters.
std::vector<std::string> sample_labels(std::mt19937& random, std::size_t menu_points) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < menu_points; ++i) {
    // Days stop at 28, so every month and year gives a real date.
    std::string label = fmt::format("{}) {} {}, {} | {:02}:00:00 UTC", i + 1, months[random() % 12],
                                    1 + random() % 28, 2020 + random() % 7, random() % 24);
    if (random() % 10 == 0)
      label += fmt::format(" ({} snapshot(s) still being taken)", 1 + random() % 3);
    labels.push_back(label);
  }
  const std::vector<std::string> pieces = {
      "a", "b", "A", "B",      "x",      "/",      "-",      "_",    ".",   " ",
      "(", ")", "1", "\u00e9", "\u00c9", "\u2192", "\u65e5", "\xff", "Vol", "dev"};
  // Each label joins 0 to 23 pieces, so an empty one can also come up here; the one added below
  // makes it certain.
  for (int i = 0; i < 200; ++i) {
    std::string label;
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) label += pieces[random() % pieces.size()];
    labels.push_back(label);
  }
  labels.push_back("");
  return labels;
}

// The views point into `labels`, which must outlive them and stay unchanged.
std::vector<std::string_view> views(const std::vector<std::string>& labels) {
  return {labels.begin(), labels.end()};
}

void pop_code_point(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

TEST(fuzzy_narrowing, gives_what_filtering_from_scratch_gives_over_random_edits) {
  // Fixed seeds make a failure repeatable; the message gives the seed and the edit to stop at.
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 random(seed);
    const std::vector<std::string> labels = sample_labels(random, 600);
    const std::vector<std::string_view> label_views = views(labels);
    const ui::fuzzy_index index(label_views);
    // One object lives through all 300 edits, so whatever it carries from one query to the next is
    // tested too.
    ui::fuzzy_narrowing narrowing(index);
    const std::string typed_from = "march 5, 2024 | 14:00:00 utc (1 snapshot(s) xA/b-\u00e9\u2192";

    std::string query;
    for (int edit = 0; edit < 300; ++edit) {
      // Of ten values, six type a byte, two delete a character, one pastes and one clears, so
      // queries tend to grow between clears.
      const unsigned what = random() % 10;
      if (what < 6) {
        query += typed_from[random() % typed_from.size()];
      } else if (what < 8) {
        pop_code_point(query);
      } else if (what == 8) {
        // A paste: several characters in one edit.
        const std::size_t from = random() % labels.size();
        // The + 1 allows the whole label to be pasted and keeps the divisor above zero for an
        // empty one. The cut is in bytes and may split a character.
        query += labels[from].substr(0, random() % (labels[from].size() + 1));
      } else {
        query.clear();
      }
      // ASSERT rather than EXPECT, as edits after a first difference would start from a state
      // already known to differ.
      ASSERT_EQ(narrowing.filter(query), ui::fuzzy_filter(query, label_views))
          << "seed " << seed << " edit " << edit << " query \"" << query << "\"";
    }
  }
}

TEST(fuzzy_index, scores_every_label_as_fuzzy_score_does) {
  std::mt19937 random(7);
  const std::vector<std::string> labels = sample_labels(random, 100);
  const ui::fuzzy_index index(views(labels));
  const std::vector<std::string> needles = {
      "",    "1",  "m",  "mar5",     "2024 14", "utc",  "a/b", "ab", "\u00e9", "\u00c9\u00e9",
      "x-_", "(1", ") ", "snapshot", "\u2192",  "\xff", "zzz"};
  for (const std::string& needle : needles) {
    // score() takes the needle already folded, so the folding is done once for all labels, while
    // fuzzy_score() gets the raw text.
    const std::u32string folded = ui::fuzzy_index::fold_needle(needle);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // Bit for bit: the ranking compares these values.
      ASSERT_EQ(index.score(folded, i), ui::fuzzy_score(needle, labels[i]))
          << "needle \"" << needle << "\" label \"" << labels[i] << "\"";
    }
    EXPECT_EQ(index.width(0), ui::display_width(labels[0]));
  }
}

TEST(fuzzy_narrowing, an_abandoned_pass_leaves_the_filter_as_it_was) {
  std::vector<std::string> labels;
  // The list is long enough for one pass to call the check at least twice, which the test relies
  // on.
  for (int i = 0; i < 10000; ++i) labels.push_back(fmt::format("{}) item {}", i + 1, i % 97));
  const std::vector<std::string_view> label_views = views(labels);
  const ui::fuzzy_index index(label_views);
  ui::fuzzy_narrowing narrowing(index);
  // Gives the filter a finished result for "1", which the abandoned pass for "12" then starts
  // from.
  ASSERT_EQ(narrowing.filter("1"), ui::fuzzy_filter("1", label_views));

  int checks = 0;
  const auto give_up = [&] {
    // Throwing on the second call, not the first, abandons the pass after it has got under way.
    if (++checks == 2) throw std::runtime_error("abandoned");
  };
  EXPECT_THROW(narrowing.filter("12", give_up), std::runtime_error);
  EXPECT_EQ(checks, 2);
  // The same query again must give the full result, with nothing kept from the half-done pass;
  // going back to "1" must work as well.
  EXPECT_EQ(narrowing.filter("12"), ui::fuzzy_filter("12", label_views));
  EXPECT_EQ(narrowing.filter("1"), ui::fuzzy_filter("1", label_views));
}

struct locale_case {
  std::string_view locale;
  bool utf8;
};

TEST(glyphs, follow_the_character_set_of_the_locale) {
  const locale_case cases[] = {
      {"C.UTF-8", true}, {"en_US.UTF-8", true}, {"de_DE.utf8", true}, {"sr_RS.UTF-8@latin", true},
      {"C", false},      {"POSIX", false},      {"en_US", false},     {"en_US.ISO-8859-1", false},
      {"", false},
  };
  for (const locale_case& c : cases) {
    const ui::glyph_set& g = ui::glyphs_for_locale(c.locale);
    // Compared with the flag, so a locale without UTF-8 fails if it gets the Unicode glyph.
    EXPECT_EQ(g.check == "\u2705", c.utf8) << c.locale;
    EXPECT_EQ(g.arrow == "\u2192", c.utf8) << c.locale;
  }
}

TEST(glyphs, the_ascii_set_is_ascii_and_cuts_with_dots) {
  const ui::glyph_set& g = ui::glyphs_for_locale("C");
  // Joined into one string, so a single comparison covers each glyph and spinner frame.
  std::string all = std::string(g.bullet) + std::string(g.arrow) + std::string(g.marker) +
                    std::string(g.check) + std::string(g.ellipsis);
  for (std::size_t i = 0; i < g.spinner_frame_count; ++i) all += g.spinner_frames[i];
  EXPECT_EQ(all, "*->>OK...|/-\\");
  // The dots take 3 of the 10 columns, leaving 7 for "eleven " with its space. With 2 columns the
  // dots themselves are cut.
  EXPECT_EQ(ui::cut_to_width("eleven char", 10, g.ellipsis), "eleven ...");
  EXPECT_EQ(ui::cut_to_width("eleven char", 2, g.ellipsis), "..");
}

}  // namespace
