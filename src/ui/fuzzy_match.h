// Fuzzy filtering of prompt labels (an fzy-like scorer): pure functions.
#pragma once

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

// Columns the UTF-8 text takes on a terminal (wide and combining characters
// counted as a terminal draws them).
int display_width(std::string_view utf8);

// The longest start of `utf8` that fits in `columns`, with "…" in place of
// what was cut; the text itself when it fits.
std::string cut_to_width(std::string_view utf8, int columns);

}  // namespace ui
