// The menu filter and the width helpers see labels built from EC2 data and
// whatever the operator types, valid UTF-8 or not. Besides not crashing:
// the empty needle scores every label alike and keeps them all in order,
// marked positions lie inside the label in increasing order exactly when
// there is a score, a cut text fits its columns, and the prompt's
// precomputed index and narrowing filter agree with the plain functions.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/fuzzy_match.h"

namespace {

// fuzzy_filter's ranking (best first, ties in label order) over the index's
// scores. The scratch rows are the caller's, kept across calls as the
// prompt keeps them.
std::vector<std::size_t> ranked_by_index(const ui::fuzzy_index& index, std::string_view needle,
                                         ui::fuzzy_index::scratch& work) {
  const std::u32string folded = ui::fuzzy_index::fold_needle(needle);
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(index.size());
  for (std::size_t i = 0; i < index.size(); ++i)
    if (const auto score = index.score(folded, i, work)) scored.emplace_back(*score, i);
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> order;
  order.reserve(scored.size());
  for (const auto& entry : scored) order.push_back(entry.second);
  return order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;  // the scorer is quadratic; menus hold short labels
  FuzzedDataProvider in(data, size);
  const int columns = in.ConsumeIntegralInRange<int>(-2, 120);
  const std::string needle = in.ConsumeRandomLengthString(32);
  std::vector<std::string> owned;
  while (in.remaining_bytes() > 0 && owned.size() < 8)
    owned.push_back(in.ConsumeRandomLengthString(128));
  const std::vector<std::string_view> labels(owned.begin(), owned.end());

  const auto first = labels.empty() ? std::nullopt : ui::fuzzy_score("", labels.front());
  if (!labels.empty() && !first) std::abort();
  const double first_empty = first.value_or(0.0);
  std::vector<std::optional<double>> scores;  // fuzzy_score(needle, label i)
  for (const std::string_view label : labels) {
    const auto score = ui::fuzzy_score(needle, label);
    scores.push_back(score);
    const auto positions = ui::fuzzy_positions(needle, label);
    if (score.has_value() != positions.has_value()) std::abort();
    if (positions) {
      // Every needle character takes at least one byte of both texts.
      if (positions->empty() != needle.empty() || positions->size() > needle.size() ||
          positions->size() > label.size())
        std::abort();
      for (std::size_t i = 0; i < positions->size(); ++i) {
        if ((*positions)[i] >= label.size()) std::abort();
        if (i > 0 && (*positions)[i] <= (*positions)[i - 1]) std::abort();
      }
    }
    const auto empty = ui::fuzzy_score("", label);
    if (!empty || *empty != first_empty) std::abort();

    const int width = ui::display_width(label);
    if (width < 0) std::abort();
    const std::string cut = ui::cut_to_width(label, columns);
    if (width <= columns) {
      if (cut != label) std::abort();
    } else if (columns <= 0) {
      if (!cut.empty()) std::abort();
    } else {
      if (ui::display_width(cut) > columns) std::abort();
      const std::string_view ellipsis = "\u2026";
      if (cut.size() < ellipsis.size() || cut.substr(cut.size() - ellipsis.size()) != ellipsis)
        std::abort();
      if (label.substr(0, cut.size() - ellipsis.size()) !=
          cut.substr(0, cut.size() - ellipsis.size()))
        std::abort();
    }
  }

  // The prompt's index and narrowing filter agree with the plain functions,
  // score for score and rank for rank, whatever the order of the queries
  // (typing, then deleting back to a shorter start).
  const ui::fuzzy_index index(labels);
  if (index.size() != labels.size()) std::abort();
  const std::u32string folded = ui::fuzzy_index::fold_needle(needle);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (index.score(folded, i) != scores[i]) std::abort();
    if (index.width(i) != ui::display_width(labels[i])) std::abort();
  }
  // The index's scores of the whole needle are the plain ones (above); those
  // of its starts stand in for the plain scores when ranking them, which
  // spares the plain scorer's decoding and allocations in the loop.
  const std::vector<std::size_t> plain = ui::fuzzy_filter(needle, labels);
  ui::fuzzy_narrowing narrowing(index);
  ui::fuzzy_index::scratch work;
  // Typing the first characters one by one, then in longer strides to the
  // whole needle, again, and deleting back to half of it.
  const std::size_t length = needle.size();
  const std::vector<std::size_t> cuts = {
      0, 1, 2, length / 4, length / 2, length * 3 / 4, length, length, length / 2};
  for (const std::size_t k : cuts) {
    const std::string_view typed = std::string_view(needle).substr(0, std::min(k, length));
    const std::vector<std::size_t> ranked = narrowing.filter(typed);
    if (k >= length) {
      if (ranked != plain) std::abort();
    } else if (ranked != ranked_by_index(index, typed, work)) {
      std::abort();
    }
  }

  const auto all = ui::fuzzy_filter("", labels);
  if (all.size() != labels.size()) std::abort();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] != i) std::abort();
  for (const std::size_t i : plain) {
    if (i >= labels.size() || !scores[i]) std::abort();
  }
  return 0;
}
