#include "ui/fuzzy_match.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace ui {

namespace {

// Scores of the fzy ranking: a match right after the previous one, or at
// the start of a word, beats a scattered one; every skipped character costs
// a little, so shorter spans win.
constexpr double score_gap_leading = -0.005;
constexpr double score_gap_trailing = -0.005;
constexpr double score_gap_inner = -0.01;
constexpr double score_match_consecutive = 1.0;
constexpr double score_match_slash = 0.9;
constexpr double score_match_word = 0.8;
constexpr double score_match_capital = 0.7;
constexpr double score_match_dot = 0.6;
constexpr double score_min = -std::numeric_limits<double>::infinity();
constexpr double score_max = std::numeric_limits<double>::infinity();

constexpr char32_t replacement = 0xFFFD;

// Decodes one UTF-8 sequence at `at`; a malformed byte stands for itself as
// one replacement character.
char32_t decode_at(std::string_view s, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    ++at;
    return replacement;
  }
  if (at + length > s.size()) {
    ++at;
    return replacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return replacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return replacement;
  }
  at += length;
  return cp;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) out.push_back(decode_at(s, at));
  return out;
}

char32_t fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // Latin-1 capitals
  return c;
}

bool is_lower_or_digit(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }

double bonus(char32_t previous, char32_t current) {
  const bool alnum = is_lower_or_digit(current) || is_upper(current);
  if (!alnum) return 0;
  switch (previous) {
    case U'/':
      return score_match_slash;
    case U'-':
    case U'_':
    case U' ':
    case U',':
    case U':':
    case U'(':
    case U')':
    case U'[':
    case U']':
      return score_match_word;
    case U'.':
      return score_match_dot;
    default:
      break;
  }
  if (is_upper(current) && previous >= U'a' && previous <= U'z') return score_match_capital;
  return 0;
}

// The bonus of a match as a small class number, so that a prepared label
// keeps one byte per character; bonus_of turns it back into the same value.
constexpr double bonus_values[] = {0, score_match_slash, score_match_word, score_match_capital,
                                   score_match_dot};

std::uint8_t bonus_class(char32_t previous, char32_t current) {
  const double b = bonus(previous, current);
  for (std::uint8_t k = 0; k < std::size(bonus_values); ++k)
    if (bonus_values[k] == b) return k;
  return 0;
}

struct range {
  char32_t first;
  char32_t last;
};

// Characters a terminal draws two columns wide (East Asian Wide and
// Fullwidth, and the emoji shown in emoji presentation).
constexpr range wide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters that take no column of their own: combining marks, joiners,
// variation selectors.
constexpr range zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4},   {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool in(const range (&table)[N], char32_t c) {
  const range* end = table + N;
  const range* it =
      std::upper_bound(table, end, c, [](char32_t v, const range& r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x300) return 1;
  if (in(zero_width, c)) return 0;
  if (in(wide, c)) return 2;
  return 1;
}

// One row of the scorer's recurrence: needle character `c` (the first one
// when `first_row`) against haystack columns [from, end), where it may match
// only before `match_end`. best[j] is the best score of the needle so far
// within haystack[0..j], ending[j] the best with `c` matched exactly at j;
// the previous row's are read at j - 1.
template <typename Bonus>
void score_row(char32_t c, bool first_row, double gap, const char32_t* h, Bonus bonus_at,
               std::size_t from, std::size_t match_end, std::size_t end, const double* last_best,
               const double* last_ending, double* best, double* ending) {
  double running = score_min;
  for (std::size_t j = from; j < end; ++j) {
    if (j < match_end && h[j] == c) {
      double score = score_min;
      if (first_row)
        score = static_cast<double>(j) * score_gap_leading + bonus_at(j);
      else if (j > 0)
        score =
            std::max(last_best[j - 1] + bonus_at(j), last_ending[j - 1] + score_match_consecutive);
      ending[j] = score;
      running = std::max(score, running + gap);
    } else {
      ending[j] = score_min;
      running = running + gap;
    }
    best[j] = running;
  }
}

}  // namespace

std::optional<double> fuzzy_score(std::string_view needle, std::string_view haystack) {
  if (needle.empty()) return 0.0;
  // The haystack is decoded once, folding it and taking its match bonuses
  // as it goes, and the four rows share one buffer: the scorer runs once per
  // label and query, and under a sanitizer its allocations cost more than
  // the scoring.
  std::u32string h;
  h.reserve(haystack.size());
  char32_t previous = U'/';
  std::vector<double> match_bonus;
  match_bonus.reserve(haystack.size());
  for (std::size_t at = 0; at < haystack.size();) {
    const char32_t c = decode_at(haystack, at);
    match_bonus.push_back(bonus(previous, c));
    previous = c;
    h.push_back(fold(c));
  }
  std::u32string n = decode(needle);
  for (char32_t& c : n) c = fold(c);

  // First the cheap question: do the characters all occur in order?
  std::size_t at = 0;
  for (const char32_t c : n) {
    while (at < h.size() && h[at] != c) ++at;
    if (at == h.size()) return std::nullopt;
    ++at;
  }
  if (n.size() == h.size()) return score_max;

  const std::size_t rows = n.size();
  const std::size_t cols = h.size();
  std::vector<double> rows_buffer(4 * cols);
  double* best = rows_buffer.data();
  double* ending = best + cols;
  double* last_best = ending + cols;
  double* last_ending = last_best + cols;
  for (std::size_t i = 0; i < rows; ++i) {
    const double gap = i == rows - 1 ? score_gap_trailing : score_gap_inner;
    score_row(
        n[i], i == 0, gap, h.data(), [&](std::size_t j) { return match_bonus[j]; }, 0, cols, cols,
        last_best, last_ending, best, ending);
    std::swap(best, last_best);
    std::swap(ending, last_ending);
  }
  return last_best[cols - 1];
}

std::optional<std::vector<std::size_t>> fuzzy_positions(std::string_view needle,
                                                        std::string_view haystack) {
  std::vector<std::size_t> positions;
  std::size_t at = 0;
  for (std::size_t n = 0; n < needle.size();) {
    const char32_t wanted = fold(decode_at(needle, n));
    for (;;) {
      if (at == haystack.size()) return std::nullopt;
      const std::size_t start = at;
      if (fold(decode_at(haystack, at)) == wanted) {
        positions.push_back(start);
        break;
      }
    }
  }
  return positions;
}

std::vector<std::size_t> fuzzy_filter(std::string_view needle,
                                      const std::vector<std::string_view>& labels) {
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (const auto score = fuzzy_score(needle, labels[i])) scored.emplace_back(*score, i);
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> order;
  order.reserve(scored.size());
  for (const auto& entry : scored) order.push_back(entry.second);
  return order;
}

fuzzy_index::fuzzy_index(const std::vector<std::string_view>& labels) : fuzzy_index(labels, {}) {}

fuzzy_index::fuzzy_index(const std::vector<std::string_view>& labels,
                         const std::vector<std::string_view>& also_matches) {
  const bool aliases = !also_matches.empty();
  if (aliases && also_matches.size() != labels.size())
    throw std::invalid_argument("fuzzy_index: one alternative text per label");
  labels_ = labels.size();
  aliased_ = aliases;
  starts_.reserve((aliases ? 2 : 1) * labels.size() + 1);
  widths_.reserve(labels.size());
  std::size_t total = 0;
  for (const std::string_view label : labels) total += label.size();
  for (const std::string_view text : also_matches) total += text.size();
  // No more characters than bytes: sized for that, written in place, cut
  // to the characters found at the end.
  folded_.resize(total);
  bonuses_.resize(total);
  char32_t* folded = folded_.data();
  std::uint8_t* classes = bonuses_.data();
  // Labels are mostly ASCII: for a pair of ASCII characters the bonus
  // class comes from a table made once.
  static const auto ascii_classes = [] {
    std::array<std::array<std::uint8_t, 128>, 128> table{};
    for (char32_t p = 0; p < 128; ++p)
      for (char32_t c = 0; c < 128; ++c) table[p][c] = bonus_class(p, c);
    return table;
  }();
  std::size_t count = 0;
  starts_.push_back(0);
  // The labels, then the alternative texts: text k is [starts_[k], starts_[k + 1]).
  const auto add = [&](std::string_view label) {
    char32_t previous = U'/';
    int width = 0;
    for (std::size_t at = 0; at < label.size();) {
      const auto byte = static_cast<unsigned char>(label[at]);
      char32_t c;
      if (byte < 0x80 && previous < 0x80) {
        c = byte;
        ++at;
        classes[count] = ascii_classes[previous][c];
      } else {
        c = decode_at(label, at);
        classes[count] = bonus_class(previous, c);
      }
      folded[count] = fold(c);
      ++count;
      width += char_width(c);
      previous = c;
    }
    starts_.push_back(static_cast<std::uint32_t>(count));
    return width;
  };
  for (const std::string_view label : labels) widths_.push_back(add(label));
  for (const std::string_view text : also_matches) add(text);
  folded_.resize(count);
  bonuses_.resize(count);
}

std::u32string fuzzy_index::fold_needle(std::string_view needle) {
  std::u32string n = decode(needle);
  for (char32_t& c : n) c = fold(c);
  return n;
}

// The same recurrence as fuzzy_score, evaluated only where a match can take
// part in a full one: row i between the first place the needle's first i+1
// characters can end (greedy from the left) and the last place from which
// the rest still fits (greedy from the right). Cells outside that band
// never reach the result, so the score is bit for bit the full one.
std::optional<double> fuzzy_index::score(std::u32string_view n, std::size_t i) const {
  scratch work;
  return score(n, i, work);
}

std::optional<double> fuzzy_index::score(std::u32string_view n, std::size_t i,
                                         scratch& work) const {
  const std::optional<double> label = text_score(n, i, work);
  if (!aliased_) return label;
  const std::optional<double> also = text_score(n, labels_ + i, work);
  if (!label) return also;
  if (!also) return label;
  return std::max(*label, *also);
}

std::optional<double> fuzzy_index::text_score(std::u32string_view n, std::size_t i,
                                              scratch& work) const {
  const char32_t* h = folded_.data() + starts_[i];
  const std::uint8_t* classes = bonuses_.data() + starts_[i];
  const std::size_t cols = starts_[i + 1] - starts_[i];
  const std::size_t rows = n.size();
  if (rows > cols) return std::nullopt;

  if (work.first.size() < rows) {
    work.first.resize(rows);
    work.last.resize(rows);
  }
  std::uint32_t* first = work.first.data();
  std::uint32_t* last = work.last.data();
  std::size_t at = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    while (at < cols && h[at] != n[r]) ++at;
    if (at == cols) return std::nullopt;
    first[r] = static_cast<std::uint32_t>(at++);
  }
  if (rows == 0) return 0.0;
  if (rows == cols) return score_max;
  std::size_t back = cols;
  for (std::size_t r = rows; r-- > 0;) {
    --back;
    while (h[back] != n[r]) --back;
    last[r] = static_cast<std::uint32_t>(back);
  }

  if (work.best.size() < cols) {
    work.best.resize(cols);
    work.ending.resize(cols);
    work.last_best.resize(cols);
    work.last_ending.resize(cols);
  }
  double* best = work.best.data();
  double* ending = work.ending.data();
  double* last_best = work.last_best.data();
  double* last_ending = work.last_ending.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const bool final_row = r == rows - 1;
    const double gap = final_row ? score_gap_trailing : score_gap_inner;
    // The next row reads this one up to one column before its own band ends.
    const std::size_t end = final_row ? cols : last[r + 1];
    score_row(
        n[r], r == 0, gap, h, [&](std::size_t j) { return bonus_values[classes[j]]; }, first[r],
        last[r] + 1, end, last_best, last_ending, best, ending);
    std::swap(best, last_best);
    std::swap(ending, last_ending);
  }
  return last_best[cols - 1];
}

namespace {

// Best score first, ties in the order given. A menu's labels are alike, so
// thousands of matches share a few hundred scores: the distinct scores are
// sorted and the matches dealt into them in order, which keeps ties stable
// and costs far less than sorting every match.
std::vector<std::size_t> rank(const std::vector<std::pair<double, std::uint32_t>>& scored) {
  std::vector<std::size_t> ranked;
  ranked.reserve(scored.size());
  std::unordered_map<std::uint64_t, std::uint32_t> bucket_of;
  std::vector<double> values;
  std::vector<std::uint32_t> bucket(scored.size());
  const std::size_t too_many = 64 + scored.size() / 8;
  for (std::size_t k = 0; k < scored.size(); ++k) {
    std::uint64_t bits;
    std::memcpy(&bits, &scored[k].first, sizeof bits);
    const auto [it, added] = bucket_of.try_emplace(bits, static_cast<std::uint32_t>(values.size()));
    if (added) {
      values.push_back(scored[k].first);
      if (values.size() > too_many) {
        // Mostly distinct scores: an ordinary stable sort is as good.
        std::vector<std::pair<double, std::uint32_t>> sorted = scored;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& x, const auto& y) { return x.first > y.first; });
        for (const auto& entry : sorted) ranked.push_back(entry.second);
        return ranked;
      }
    }
    bucket[k] = it->second;
  }
  std::vector<std::uint32_t> by_value(values.size());
  std::iota(by_value.begin(), by_value.end(), 0u);
  std::sort(by_value.begin(), by_value.end(),
            [&](std::uint32_t x, std::uint32_t y) { return values[x] > values[y]; });
  std::vector<std::size_t> start(values.size() + 1, 0);
  for (const std::uint32_t b : bucket) ++start[b + 1];
  // Bucket sizes in rank order become the offsets where each bucket begins.
  std::vector<std::size_t> offset(values.size());
  std::size_t at = 0;
  for (const std::uint32_t b : by_value) {
    offset[b] = at;
    at += start[b + 1];
  }
  ranked.resize(scored.size());
  for (std::size_t k = 0; k < scored.size(); ++k) ranked[offset[bucket[k]]++] = scored[k].second;
  return ranked;
}

}  // namespace

fuzzy_narrowing::fuzzy_narrowing(const fuzzy_index& index) : index_(index) {
  everything_.resize(index.size());
  std::iota(everything_.begin(), everything_.end(), std::size_t{0});
}

const std::vector<std::size_t>& fuzzy_narrowing::filter(std::string_view needle,
                                                        const std::function<void()>& check) {
  const std::u32string n = fuzzy_index::fold_needle(needle);
  if (n.empty()) return everything_;
  // Only earlier needles that this one extends can narrow it.
  std::size_t keep = steps_.size();
  while (keep > 0 && !n.starts_with(steps_[keep - 1].needle)) --keep;
  if (keep > 0 && steps_[keep - 1].needle == n) {
    steps_.resize(keep);
    return steps_.back().ranked;
  }

  constexpr std::size_t check_every = 2048;
  std::vector<std::pair<double, std::uint32_t>> scored;
  const auto consider = [&](std::uint32_t label, std::size_t count) {
    if (check && count % check_every == check_every - 1) check();
    if (const auto s = index_.score(n, label, work_)) scored.emplace_back(*s, label);
  };
  if (keep > 0) {
    const std::vector<std::uint32_t>& from = steps_[keep - 1].candidates;
    scored.reserve(from.size());
    for (std::size_t k = 0; k < from.size(); ++k) consider(from[k], k);
  } else {
    scored.reserve(index_.size());
    for (std::size_t k = 0; k < index_.size(); ++k) consider(static_cast<std::uint32_t>(k), k);
  }

  step next;
  next.needle = n;
  next.candidates.reserve(scored.size());
  for (const auto& entry : scored) next.candidates.push_back(entry.second);
  // Candidates are in label order, so ordering ties by label is the stable
  // order fuzzy_filter gives.
  next.ranked = rank(scored);
  steps_.resize(keep);
  steps_.push_back(std::move(next));
  return steps_.back().ranked;
}

int display_width(std::string_view utf8) {
  int width = 0;
  for (std::size_t at = 0; at < utf8.size();) width += char_width(decode_at(utf8, at));
  return width;
}

std::string cut_to_width(std::string_view utf8, int columns, std::string_view ellipsis) {
  if (display_width(utf8) <= columns) return std::string(utf8);
  if (columns <= 0) return std::string();
  const int room = columns - display_width(ellipsis);
  int width = 0;
  std::size_t at = 0;
  while (at < utf8.size()) {
    std::size_t next = at;
    const int w = char_width(decode_at(utf8, next));
    if (width + w > room) break;
    width += w;
    at = next;
  }
  if (room < 0) return std::string(ellipsis.substr(0, static_cast<std::size_t>(columns)));
  return std::string(utf8.substr(0, at)) + std::string(ellipsis);
}

}  // namespace ui
