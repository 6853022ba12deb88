// The pseudo-terminal harness's reading of output: the other tests (and the
// end-to-end ones) trust what it says is on the screen.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pty_session.h"

namespace {

struct screen_case {
  const char* what;
  std::string raw;
  std::vector<std::string> lines;
};

TEST(pty_screen, renders_cursor_movement_and_erasing) {
  // In the redraw case the cursor ends on the fourth row, goes up 2 and then 1 to reach the first,
  // and erasing from there clears all four before the answer is written.
  const screen_case cases[] = {
      {"plain lines", "one\r\ntwo\r\n", {"one", "two"}},
      {"status line replaced in place", "\r\x1b[2K- a\r\x1b[2K- b\r\x1b[2Kdone\r\n", {"done"}},
      {"block redrawn from its top",
       "q\r\nf\r\nrow1\r\nrow2\x1b[2A\r\x1b[1A\r\x1b[Jq answer\r\n",
       {"q answer"}},
      {"erase to end of line", "abcdef\r\x1b[3C\x1b[K", {"abc"}},
      {"colours leave the text alone", "\x1b[1;31mred\x1b[0m text", {"red text"}},
      {"overwrite keeps the rest", "hello\rJ", {"Jello"}},
      {"wide output wraps", "abcdefghij", {"abcdefgh", "ij"}},
      {"UTF-8 characters take one cell each", "\u2192\u2022x\b\by", {"\u2192yx"}},
      {"moving up stops at the top of the screen",
       "1\r\n2\r\n3\r\n4\r\n5\x1b[9A\rX",
       {"1", "X", "3", "4", "5"}},
  };
  // The screen is 8 columns by 4 rows, so ten letters wrap as 8 + 2. Five lines scroll the first
  // one off: moving up 9 stops at "2", which X overwrites, while the scrolled line stays in the
  // result.
  for (const screen_case& c : cases)
    EXPECT_EQ(test_support::render_screen(c.raw, 8, 4), c.lines) << c.what;
}

TEST(pty_screen, strips_escape_sequences_and_carriage_returns) {
  // Line feeds survive. The B belongs to the character set sequence, so only "ok" remains of that
  // part.
  EXPECT_EQ(test_support::strip_escapes(
                "\x1b[?25l\r\x1b[2K\x1b[36m\u280b\x1b[0m Waiting\r\n\x1b]0;title\a\x1b(Bok\a"),
            "\u280b Waiting\nok");
}

}  // namespace
