// The few characters beyond ASCII that the tool's own texts use (bullets,
// arrows, the menu marker, spinner frames, the check mark), and their ASCII
// stand-ins for a terminal whose locale is not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ui {

struct glyph_set {
  std::string_view bullet;
  std::string_view arrow;
  std::string_view marker;  // the selected row of a list prompt
  std::string_view check;
  std::string_view ellipsis;  // in place of what was cut off a line
  const std::string_view* spinner_frames;
  std::size_t spinner_frame_count;
};

// The set for a locale name as LC_ALL, LC_CTYPE or LANG hold it
// ("en_US.UTF-8", "C", ...): UTF-8 characters only when its character set
// is UTF-8.
const glyph_set& glyphs_for_locale(std::string_view locale);

// The set for this process, chosen once from its environment.
const glyph_set& glyphs();

// cut_to_width with the ellipsis of glyphs().
std::string cut_for_screen(std::string_view utf8, int columns);

}  // namespace ui
