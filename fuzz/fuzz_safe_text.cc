// Sanitized outside text reaches the terminal as is, so its promise is
// checked here against a checker written apart from it: no C0, C1 or
// bidirectional control character and no byte outside well-formed UTF-8 survives, printable UTF-8
// passes unchanged, and a second pass changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/safe_text.h"

namespace {

// Well-formed UTF-8 as the Unicode standard tabulates it (byte ranges per
// lead byte), with C0, DEL and C1 refused. Returns false on the first fault.
bool printable_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x20 || b == 0x7F) return false;
    if (b < 0x80) {
      i += 1;
      continue;
    }
    std::size_t len = 0;
    unsigned lo2 = 0x80, hi2 = 0xBF;
    if (in(b, 0xC2, 0xDF)) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo2 = 0xA0;
    } else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi2 = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo2 = 0x90;
    } else if (in(b, 0xF1, 0xF3)) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi2 = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || !in(p[i + 1], lo2, hi2)) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (!in(p[i + k], 0x80, 0xBF)) return false;
    // C1 controls are U+0080..U+009F: C2 80..C2 9F.
    if (b == 0xC2 && p[i + 1] <= 0x9F) return false;
    // Bidirectional controls: U+202A..U+202E are E2 80 AA..AE, U+2066..U+2069
    // are E2 81 A6..A9.
    if (b == 0xE2 && p[i + 1] == 0x80 && in(p[i + 2], 0xAA, 0xAE)) return false;
    if (b == 0xE2 && p[i + 1] == 0x81 && in(p[i + 2], 0xA6, 0xA9)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = ui::safe_text(text);
  if (!printable_utf8(out)) std::abort();
  const bool printable = printable_utf8(text);
  if (printable && out != text) std::abort();
  if (!printable && out == text) std::abort();
  if (ui::is_safe_text(text) != printable) std::abort();
  if (!ui::is_safe_text(out) || ui::safe_text(out) != out) std::abort();
  return 0;
}
