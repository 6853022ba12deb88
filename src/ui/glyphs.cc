/*
 * Chooses between two constant glyph tables by the codeset in a locale name, and keeps the
 * process-wide choice in a static that also supplies the ellipsis for cutting text.
 */
#include "ui/glyphs.h"

#include <cctype>
#include <cstdlib>

#include "base/env.h"
#include "base/text.h"
#include "ui/fuzzy_match.h"

namespace ui {

namespace {

constexpr std::string_view braille_frames[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                               "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
constexpr std::string_view ascii_frames[] = {"|", "/", "-", "\\"};

// Frame counts differ, 10 here and 4 in the ASCII set, so a frame index must wrap at
// spinner_frame_count.
constexpr glyph_set utf8_glyphs{
    "\u2022", "\u2192", "\u276f", "\u2705", "\u2026", braille_frames, std::size(braille_frames)};
constexpr glyph_set ascii_glyphs{
    "*", "->", ">", "OK", "...", ascii_frames, std::size(ascii_frames)};

bool names_utf8(std::string_view locale) {
  const std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = locale.substr(dot + 1);
  // Without an '@', find gives npos and the whole codeset stays; "en_US.UTF-8@euro" becomes
  // "UTF-8", then "utf8" below.
  codeset = codeset.substr(0, codeset.find('@'));
  std::string kept;
  for (const char c : codeset)
    if (c != '-' && c != '_') kept += c;
  return base::to_lower(kept) == "utf8";
}

// The variable that decides the character type, as the C library reads it.
std::string ctype_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (auto value = base::env_value(name)) return *value;
  return "C";
}

}  // namespace

const glyph_set& glyphs_for_locale(std::string_view locale) {
  return names_utf8(locale) ? utf8_glyphs : ascii_glyphs;
}

const glyph_set& glyphs() {
  // The reference outlives the temporary locale string because both sets have static storage.
  static const glyph_set& chosen = glyphs_for_locale(ctype_locale());
  return chosen;
}

std::string cut_for_screen(std::string_view utf8, int columns) {
  // The ASCII ellipsis takes three columns, not one: cutting to 10 leaves 7 for text instead of 9.
  return cut_to_width(utf8, columns, glyphs().ellipsis);
}

}  // namespace ui
