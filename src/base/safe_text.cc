#include "base/safe_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when the
// bytes there are not one (overlong forms, surrogates and code points past
// U+10FFFF are not valid). Sets code_point for a valid sequence.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  std::uint32_t min;
  if (lead < 0x80) {
    code_point = lead;
    // C0 and C1 could only start overlong two-byte forms, so the range begins at C2. A stray
    // continuation byte, 80 to BF, matches no branch and gives 0.
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  // Tested before the loop reads ahead, so a sequence cut off by the end of the text is invalid.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // Catches overlong forms whose lead byte is allowed: E0 80 AF decodes to 0x2F, which is below
  // 0x800.
  if (code_point < min || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

// C0, DEL and C1, and the bidirectional embeddings, overrides and isolates:
// those reorder what follows on the line, so that an ID could show as
// another or a command read otherwise than it runs.
bool is_control(std::uint32_t code_point) {
  return code_point < 0x20 || code_point == 0x7F || (code_point >= 0x80 && code_point <= 0x9F) ||
         (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

// Whether the eight bytes at `p` are all printable ASCII: nearly every
// text from the service is, and tens of thousands of menu labels are
// looked at before the first screen. With no high bit set, a byte below
// 0x20 sets the high bit of its lane in the first test, and 0x7F (zero
// once XORed with 0x7F) in the second; both are exact about whether any
// lane does.
bool printable_ascii_word(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if (word & highs) return false;
  const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  const std::uint64_t del = word ^ (ones * 0x7F);
  return (below_space | ((del - ones) & ~del & highs)) == 0;
}

void append_escape(std::string& out, const char* prefix, unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  out += prefix;
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
}

}  // namespace

bool is_safe_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && printable_ascii_word(text.data() + i)) {
      i += 8;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the bulk of any label
      ++i;
      continue;
    }
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, i, code_point);
    if (length == 0 || is_control(code_point)) return false;
    i += length;
  }
  return true;
}

std::string safe_text(std::string_view text) {
  if (is_safe_text(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, i, code_point);
    if (length == 0) {
      append_escape(out, "\\x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (code_point > 0xFF && is_control(code_point)) {
      append_escape(out, "\\u", code_point >> 8);
      append_escape(out, "", code_point);
    } else if (is_control(code_point)) {
      append_escape(out, code_point < 0x80 ? "\\x" : "\\u00", code_point);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace base
