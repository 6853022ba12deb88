// The rows a list prompt shows, as bytes for the terminal: what the prompt
// draws after every key, kept apart so its cost can be measured alone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ui/fuzzy_match.h"
#include "ui/prompts.h"

namespace ui::detail {

// Appends rows top .. top + rows - 1 of `matches` (indexes into `choices`),
// each on a new line, cut to `room` columns; the row at `cursor` carries
// the marker. The widths come from `index`, made over the same labels.
void render_rows(std::string& out, const std::vector<choice>& choices, const fuzzy_index& index,
                 const std::vector<std::size_t>& matches, std::size_t top, std::size_t rows,
                 std::size_t cursor, int room, bool color);

}  // namespace ui::detail
