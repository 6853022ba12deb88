#include "ui/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct safe_text_case {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::string input;
  std::string expected;
};

class safe_text_table : public testing::TestWithParam<safe_text_case> {};

TEST_P(safe_text_table, escapes_what_could_drive_the_terminal) {
  const auto& c = GetParam();
  EXPECT_EQ(ui::safe_text(c.input), c.expected);
  EXPECT_EQ(ui::is_safe_text(c.input), c.input == c.expected);
  // What comes out is safe itself, so escaping twice changes nothing more.
  EXPECT_TRUE(ui::is_safe_text(ui::safe_text(c.input)));
}

INSTANTIATE_TEST_SUITE_P(
    cases, safe_text_table,
    testing::Values(
        safe_text_case{"plain_ascii", "vol-0abc (/dev/sdf)", "vol-0abc (/dev/sdf)"},
        safe_text_case{"empty", "", ""},
        safe_text_case{"escape_sequence", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        safe_text_case{"newline_and_carriage_return", "vol-1\nINFO ok\r", "vol-1\\x0aINFO ok\\x0d"},
        safe_text_case{"tab_and_nul", std::string("a\tb\0c", 5), "a\\x09b\\x00c"},
        safe_text_case{"del", "a\x7f", "a\\x7f"},
        safe_text_case{"c1_csi",
                       "x\xc2\x9b"
                       "2J",
                       "x\\u009b2J"},
        safe_text_case{"c1_first_and_last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        safe_text_case{"latin1_after_c1_kept", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        safe_text_case{"wide_characters_kept",
                       "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x9c\x85",
                       "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x9c\x85"},
        safe_text_case{"invalid_byte", "ok\xff", "ok\\xff"},
        safe_text_case{"lone_continuation", "\x80x", "\\x80x"},
        safe_text_case{"truncated_sequence", "\xe2\x9c", "\\xe2\\x9c"},
        safe_text_case{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
        safe_text_case{"overlong_three_bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        safe_text_case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        safe_text_case{"past_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        safe_text_case{"backslash_kept", "C:\\x1b", "C:\\x1b"},
        // A right-to-left override would show "vol-1\u202egpj.exe" as
        // "vol-1exe.jpg"; every embedding, override and isolate is escaped,
        // their neighbours are not.
        safe_text_case{"bidi_override",
                       "vol-1\xe2\x80\xae"
                       "gpj",
                       "vol-1\\u202egpj"},
        safe_text_case{"bidi_embeddings_and_overrides",
                       "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
                       "\\u202a\\u202b\\u202c\\u202d"},
        safe_text_case{"bidi_isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
                       "\\u2066\\u2067\\u2068\\u2069"},
        safe_text_case{"next_to_bidi_kept", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
                       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"}),
    [](const testing::TestParamInfo<safe_text_case>& info) { return info.param.name; });

}  // namespace

namespace {

// Printable ASCII is passed eight bytes at a time: a byte that is not, at
// any place in a word or in the tail after the last whole word, must still
// be found.
TEST(safe_text, a_byte_to_escape_is_found_at_any_place_among_printable_ascii) {
  const std::string to_escape[] = {std::string(1, '\0'), "\x1f", "\x7f", "\x80", "\xc2\x9b"};
  for (std::size_t length = 1; length <= 24; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (const std::string& bad : to_escape) {
        std::string text(length, ' ');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('!' + (i * 7) % 94);
        text.replace(at, 1, bad);
        EXPECT_FALSE(ui::is_safe_text(text)) << "length " << length << ", at " << at;
      }
  // The edges of printable ASCII, in every lane, are safe.
  for (std::size_t length = 1; length <= 24; ++length) {
    EXPECT_TRUE(ui::is_safe_text(std::string(length, ' '))) << length;
    EXPECT_TRUE(ui::is_safe_text(std::string(length, '~'))) << length;
  }
}

}  // namespace
