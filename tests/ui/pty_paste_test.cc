// Pasted text at a list prompt of many items: the keys that arrive together
// are one edit, Enter in the same paste confirms what the whole paste
// selects, and Ctrl-C after a long paste still ends the prompt.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pty_session.h"

namespace {

using test_support::pty_session;
namespace keys = test_support::keys;
using std::chrono::milliseconds;

constexpr milliseconds generous{60000};

std::vector<std::string> demo_with_items(int items) {
  return {UI_PROMPT_DEMO, "--items", std::to_string(items)};
}

TEST(pty_paste, enter_in_the_same_paste_confirms_what_the_whole_text_selects) {
  struct paste_case {
    std::string pasted;
    std::string chosen;
  };
  const paste_case cases[] = {
      {"Item number 12345\r", "Chosen: item-12345\r\n"},
      // An edit inside the paste: the last character is taken back.
      {"Item number 199990" + std::string(keys::backspace) + "\r", "Chosen: item-19999\r\n"},
      // Ctrl-U clears what came before it.
      {"zzz" + std::string(keys::ctrl_u) + "Item number 7\r", "Chosen: item-7\r\n"},
  };
  for (const paste_case& c : cases) {
    pty_session session(demo_with_items(20000), {"LANG=C.UTF-8"});
    ASSERT_TRUE(session.wait_for("Item number 3", generous)) << session.text();
    session.write(c.pasted);
    ASSERT_TRUE(session.wait_for("Chosen: ", generous)) << session.text();
    EXPECT_TRUE(session.wait_exit(generous).has_value());
    EXPECT_THAT(session.output(), testing::HasSubstr(c.chosen)) << testing::PrintToString(c.pasted);
  }
}

TEST(pty_paste, ctrl_c_after_a_long_paste_brings_the_exit_question) {
  pty_session session(demo_with_items(20000), {"LANG=C.UTF-8"});
  ASSERT_TRUE(session.wait_for("Item number 3", generous)) << session.text();
  std::string paste;
  while (paste.size() < 2000) paste += "Item number 1234 ";
  paste.resize(2000);
  session.write(paste);
  session.write(keys::ctrl_c);
  ASSERT_TRUE(session.wait_for("Are you sure you want to exit?", generous)) << session.text();
  session.write("y\r");
  EXPECT_EQ(session.wait_exit(generous), 0);
  EXPECT_TRUE(session.modes_sane());
  EXPECT_TRUE(session.cursor_shown_at_end());
}

}  // namespace
