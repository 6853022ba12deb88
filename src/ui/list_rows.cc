/*
 * Appends the visible slice of a filtered list to the caller's buffer, mapping each row through
 * the match list to its label.
 */
#include "ui/list_rows.h"

#include <fmt/format.h>

#include "ui/glyphs.h"

namespace ui::detail {

void render_rows(std::string& out, const std::vector<choice>& choices, const fuzzy_index& index,
                 const std::vector<std::size_t>& matches, std::size_t top, std::size_t rows,
                 std::size_t cursor, int room, bool color) {
  // Only the rows on screen are drawn, whatever the length of the list.
  for (std::size_t row = top; row < top + rows && row < matches.size(); ++row) {
    // The break precedes each row, so the output ends without one.
    out += "\r\n";
    const std::size_t item = matches[row];
    const std::string& full = choices[item].label;
    const int width = index.width(item);
    // Marker or indent takes two columns: at room 80, a 78-column label stays whole, a 79-column
    // one is cut.
    const std::string label = width <= room - 2 ? full : cut_for_screen(full, room - 2);
    if (row == cursor)
      out += color ? fmt::format("\x1b[1;36m{} {}\x1b[0m", glyphs().marker, label)
                   : fmt::format("{} {}", glyphs().marker, label);
    else
      out += "  " + label;
  }
}

}  // namespace ui::detail
