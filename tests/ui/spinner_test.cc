/*
 * Checks the countdown and the task spinner by the exact bytes they write to a captured console,
 * both as a terminal and as plain output. The countdown tests swap the environment's sleep for a
 * hook that returns at once, logs the requested seconds and reads back the status text drawn so
 * far, so order of drawing and waiting can be compared without real time passing. The spinner
 * tests use no such hook and look at results, exceptions and the state of the status line. On a
 * terminal, a closed line must end in carriage return, erase line and show cursor.
 */
#include "ui/spinner.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "ui/env.h"
#include "ui/interrupt.h"

namespace {

using ui_test::console_capture;
using ui_test::drawn_status_texts;

// Records every wait instead of waiting, together with the status text that
// was on the screen when the wait began.
struct recorded_sleeps : testing::Test {
  void SetUp() override {
    ui::clear_interrupt();
    // Starts from the current environment so that only sleep differs from it.
    ui::env e = ui::current_env();
    e.sleep = [this](std::chrono::duration<double> d) {
      waits.push_back(d.count());
      if (out) {
        // The capture is read as the wait begins, so a text drawn only after its wait would show
        // up here one step late.
        const auto texts = drawn_status_texts(out->contents());
        shown_at_wait.push_back(texts.empty() ? "" : texts.back());
      }
      // The wait is already counted here, so a value of 4 interrupts during the fourth wait.
      if (interrupt_at && waits.size() == *interrupt_at) ui::raise_interrupt();
    };
    env = std::make_unique<ui::scoped_env>(std::move(e));
  }
  void TearDown() override {
    // The hook captures this fixture, so the scoped environment is let go while the vectors it
    // writes to still exist.
    env.reset();
    ui::clear_interrupt();
  }

  std::unique_ptr<ui::scoped_env> env;
  // Not owned: points at a capture local to the test body. While null, waits are counted but no
  // texts are recorded.
  const console_capture* out = nullptr;
  std::vector<double> waits;
  std::vector<std::string> shown_at_wait;
  std::optional<std::size_t> interrupt_at;
};

// For 3 this gives the lines for 3, 2 and 1; for 0 the list is empty.
std::vector<std::string> countdown_texts(int from) {
  std::vector<std::string> texts;
  for (int i = from; i >= 1; --i) texts.push_back("Waiting " + std::to_string(i) + " seconds...");
  return texts;
}

TEST_F(recorded_sleeps, countdown_shows_each_second_before_its_wait) {
  console_capture capture(true);
  out = &capture;
  ui::countdown("Waiting {} seconds...", 20);
  EXPECT_EQ(waits, std::vector<double>(20, 1.0));
  EXPECT_EQ(shown_at_wait, countdown_texts(20));
  const std::string text = capture.contents();
  EXPECT_EQ(drawn_status_texts(text), countdown_texts(20));
  EXPECT_TRUE(text.ends_with("\r\x1b[2K\x1b[?25h")) << "status line left on screen";
}

TEST_F(recorded_sleeps, countdown_without_a_terminal_is_one_plain_line) {
  console_capture capture(false);
  ui::countdown("Waiting {} seconds...", 5);
  // All five waits still happen; only the redrawing is dropped, leaving the starting number.
  EXPECT_EQ(waits.size(), 5u);
  EXPECT_EQ(capture.contents(), "Waiting 5 seconds...\n");
}

TEST_F(recorded_sleeps, interrupt_ends_the_countdown_at_once_and_closes_the_line) {
  console_capture capture(true);
  interrupt_at = 4;
  EXPECT_THROW(ui::countdown("Waiting {} seconds...", 20), ui::interrupted);
  // A fifth entry would mean the countdown slept again after the interrupt.
  EXPECT_EQ(waits.size(), 4u);
  EXPECT_TRUE(capture.contents().ends_with("\r\x1b[2K\x1b[?25h"));
}

TEST_F(recorded_sleeps, zero_second_countdown_neither_waits_nor_shows) {
  console_capture capture(true);
  ui::countdown("Waiting {} seconds...", 0);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(capture.contents(), "");
}

// A type of its own, so the catch below matches only if the spinner keeps the exception's type as
// well as its message.
struct volume_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(task_spinner, failure_reaches_the_caller_unchanged_and_the_line_is_gone) {
  console_capture capture(true);
  try {
    ui::run_task_with_spinner("Creating volume",
                              [] { throw volume_error("CreateVolume [x] failed"); });
    FAIL() << "no failure came out";
  } catch (const volume_error& e) {
    EXPECT_STREQ(e.what(), "CreateVolume [x] failed");
  }
  const std::string text = capture.contents();
  EXPECT_EQ(drawn_status_texts(text), std::vector<std::string>{"Creating volume"});
  EXPECT_TRUE(text.ends_with("\r\x1b[2K\x1b[?25h")) << testing::PrintToString(text);
  // A later record is not followed by the old status.
  ui::print("after");
  EXPECT_TRUE(capture.contents().ends_with("after\n"));
}

TEST(task_spinner, passes_arguments_and_returns_the_result) {
  console_capture capture(false);
  EXPECT_EQ(ui::run_task_with_spinner(
                "Adding", [](int a, int b) { return a + b; }, 2, 3),
            5);
  // The result is move-only, so this compiles only if it is returned without a copy.
  auto owned = ui::run_task_with_spinner(
      "Making", [](std::string s) { return std::make_unique<std::string>(s); },
      std::string("vol-1"));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, "vol-1");
  int counter = 0;
  // The non-const reference cannot bind to a temporary, and the address check rules out a
  // reference to some other int.
  int& same = ui::run_task_with_spinner("Referring", [&]() -> int& { return counter; });
  EXPECT_EQ(&same, &counter);
  EXPECT_EQ(capture.contents(), "Adding\nMaking\nReferring\n");
}

TEST(task_spinner, prompt_inside_an_empty_status_hides_and_restores_the_line) {
  console_capture capture(true);
  ui::open_status("");
  ui::begin_exclusive();
  EXPECT_TRUE(capture.contents().ends_with("\r\x1b[2K\x1b[?25h"))
      << "line erased and cursor shown for the prompt";
  ui::print("answered");  // while exclusive nothing is redrawn
  const std::size_t during = capture.contents().size();
  EXPECT_TRUE(capture.contents().ends_with("answered\n"));
  ui::end_exclusive();
  // Only the bytes written since the exclusive section ended, so the earlier drawing cannot
  // satisfy these checks.
  const std::string restored = capture.contents().substr(during);
  EXPECT_NE(restored.find("\x1b[?25l"), std::string::npos);
  // One empty text means the line was drawn again with nothing in it; an empty vector would mean
  // no drawing.
  EXPECT_EQ(drawn_status_texts(restored), std::vector<std::string>{""});
  ui::close_status();
  EXPECT_TRUE(capture.contents().ends_with("\r\x1b[2K\x1b[?25h"));
}

TEST(task_spinner, long_status_text_is_cut_to_the_width) {
  ::setenv("COLUMNS", "40", 1);
  {
    console_capture capture(true);
    const std::string long_text(100, 'x');
    ui::open_status(long_text);
    ui::close_status();
    const auto texts = drawn_status_texts(capture.contents());
    ASSERT_EQ(texts.size(), 1u);
    // 36 letters and the one-column ellipsis take 37 of the 40 columns.
    EXPECT_EQ(texts[0], std::string(36, 'x') + "\u2026");
  }
  ::unsetenv("COLUMNS");
}

}  // namespace
