// Fuzzy filtering of prompt labels (an fzy-like scorer): pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// The score of `needle` in `haystack` (higher is better), or nothing when
// the needle's characters do not all occur in order. Case-insensitive.
std::optional<double> fuzzy_score(std::string_view needle, std::string_view haystack);

// Byte offsets in `haystack` of the characters the needle matches, leftmost
// first (where a menu would mark them), or nothing when fuzzy_score has no
// score. One offset per needle character.
std::optional<std::vector<std::size_t>> fuzzy_positions(std::string_view needle,
                                                        std::string_view haystack);

// Indexes of the labels that match, best first; ties keep the given order.
// An empty needle keeps every label in order.
std::vector<std::size_t> fuzzy_filter(std::string_view needle,
                                      const std::vector<std::string_view>& labels);

// Labels decoded, case-folded and measured once, for a prompt that filters
// them again on every keystroke. Scores and ranking are exactly those of
// fuzzy_score and fuzzy_filter.
class fuzzy_index {
 public:
  explicit fuzzy_index(const std::vector<std::string_view>& labels);
  // With `also_matches[i]` matched for label i too (a form the operator may
  // type that the label does not show): label i scores the better of the
  // two. Empty: the labels alone. Otherwise one text per label.
  fuzzy_index(const std::vector<std::string_view>& labels,
              const std::vector<std::string_view>& also_matches);

  std::size_t size() const { return widths_.size(); }
  // display_width of label i.
  int width(std::size_t i) const { return widths_[i]; }

  // fuzzy_score(needle, label i), with `needle` already decoded and folded
  // (see fold_needle).
  std::optional<double> score(std::u32string_view folded_needle, std::size_t i) const;

  static std::u32string fold_needle(std::string_view needle);

  // Working rows of the scorer, kept between calls to save allocations.
  struct scratch {
    std::vector<std::uint32_t> first, last;
    std::vector<double> best, ending, last_best, last_ending;
  };
  std::optional<double> score(std::u32string_view folded_needle, std::size_t i,
                              scratch& work) const;

 private:
  // fuzzy_score against text k of folded_: a label, or an alternative text.
  std::optional<double> text_score(std::u32string_view folded_needle, std::size_t k,
                                   scratch& work) const;

  std::size_t labels_ = 0;
  bool aliased_ = false;               // texts labels_ .. 2 * labels_ - 1 are the alternatives
  std::vector<char32_t> folded_;       // every label, one after the other
  std::vector<std::uint8_t> bonuses_;  // bonus class of each character
  std::vector<std::uint32_t> starts_;  // text k is [starts_[k], starts_[k + 1])
  std::vector<int> widths_;
};

// The filter of one prompt. Each query is narrowed from the matches of the
// longest earlier query that it extends (a label that does not hold "ab"
// in order cannot hold "abc"), so typing costs little however long the list.
class fuzzy_narrowing {
 public:
  explicit fuzzy_narrowing(const fuzzy_index& index);

  // fuzzy_filter(needle, labels) for the index's labels. `check` is called
  // every few thousand labels and may throw to abandon the pass; the state
  // is then as it was before the call.
  const std::vector<std::size_t>& filter(std::string_view needle,
                                         const std::function<void()>& check = {});

 private:
  struct step {
    std::u32string needle;
    std::vector<std::uint32_t> candidates;  // matching labels, in label order
    std::vector<std::size_t> ranked;        // the same, best first
  };

  const fuzzy_index& index_;
  fuzzy_index::scratch work_;
  std::vector<step> steps_;  // each needle extends the one before
  std::vector<std::size_t> everything_;
};

// Columns the UTF-8 text takes on a terminal (wide and combining characters
// counted as a terminal draws them).
int display_width(std::string_view utf8);

// The longest start of `utf8` that fits in `columns`, with `ellipsis` in
// place of what was cut; the text itself when it fits.
std::string cut_to_width(std::string_view utf8, int columns, std::string_view ellipsis = "\u2026");

}  // namespace ui
