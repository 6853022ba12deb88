// Without a terminal the console writes plain text only and the prompts
// refuse at once instead of reading piped input.
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "support/ui_env.h"
#include "ui/user_interface.h"

namespace {

using ui_test::console_capture;

// The comparison is on the exact bytes, so a single escape sequence, redrawn line or extra newline
// from any of these calls fails the test.
TEST(no_terminal, console_writes_no_escape_sequence_at_all) {
  console_capture out(false);
  // With no console passed, test_env keeps the capture file already installed by `out` and
  // replaces only the sleep, so the countdown below takes no real time.
  ui::scoped_env no_waits(test_support::test_env());
  ui::print("Version line");
  // An empty title prints no line of its own, not even a blank one: only the record logged inside
  // appears.
  ui::run_task_with_spinner("", [] { LOG_INFO("inside an empty status"); });
  ui::run_task_with_spinner("Creating volume", [] {
    LOG_WARNING("{}", "careful [x]");
    LOG_ERROR("{}", "failed {y}");
  });
  // Printed once with the starting value, 3; the expected text has no lines for 2 and 1.
  ui::countdown("Waiting {} seconds...", 3);
  ui::begin_exclusive();
  ui::end_exclusive();
  ui::restore_terminal();
  EXPECT_EQ(out.contents(),
            "Version line\n"
            "inside an empty status\n"
            "Creating volume\n"
            "WARNING: careful [x]\n"
            "ERROR: failed {y}\n"
            "Waiting 3 seconds...\n");
}

// Standard input is /dev/null for the test's length, as in CI, even when
// the tests are run from a terminal.
struct stdin_not_a_terminal : testing::Test {
  // A failed ASSERT here skips the test body, but TearDown still runs, so the original descriptor
  // must be saved before anything can fail.
  void SetUp() override {
    saved_stdin = ::dup(STDIN_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  void TearDown() override {
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
  }
  int saved_stdin = -1;
};

// Returns the message of the std::runtime_error that `ask` throws. The fallback text matches no
// expected message, so a prompt that does not refuse shows up as a plain string mismatch; other
// exception types pass through to the test framework.
std::string failure_of(const std::function<void()>& ask) {
  try {
    ask();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST_F(stdin_not_a_terminal, every_prompt_refuses_with_what_had_to_be_chosen) {
  const std::vector<ui::choice> choices = {{"2024-03-05 10:00:00", "1) March 5"}};
  EXPECT_EQ(failure_of([&] { ui::prompt_user_for_snapshot_time(choices); }),
            "Cannot ask \"Choose time to restore to: \u2192\": standard input is not a terminal");
  EXPECT_EQ(
      failure_of([&] { ui::prompt_user_for_root_volume("Choose the root volume:", choices); }),
      "Cannot ask \"Choose the root volume:\": standard input is not a terminal");
  EXPECT_EQ(failure_of([] { ui::prompt_user_exit(); }),
            "Cannot ask \"Are you sure you want to exit?\": standard input is not a terminal");
  EXPECT_EQ(failure_of([] { ui::prompt_text("MFA code for arn:aws:iam::1:mfa/op:", true); }),
            "Cannot ask \"MFA code for arn:aws:iam::1:mfa/op:\": standard input is not a terminal");
}

TEST_F(stdin_not_a_terminal, scripted_handlers_answer_instead_of_the_terminal) {
  std::vector<std::string> asked;
  ui::env scripted = ui::current_env();
  // Answers with the last choice's value, so the prompts must return "b", not the label "second"
  // and not the first entry.
  scripted.choose = [&](std::string_view message, const std::vector<ui::choice>& choices) {
    asked.emplace_back(message);
    return choices.back().value;
  };
  scripted.confirm = [&](std::string_view message) {
    asked.emplace_back(message);
    return true;
  };
  // The code comes back only when `secret` is true, so the "123456" expected below also proves
  // that prompt_text hands its flag on.
  scripted.ask_text = [&](std::string_view message, bool secret) {
    asked.emplace_back(message);
    return secret ? std::string("123456") : std::string();
  };
  // Held by pointer so that the test can end the scope early with reset(). The handlers refer to
  // `asked`, which is declared earlier and so outlives them.
  auto env = std::make_unique<ui::scoped_env>(std::move(scripted));
  const std::vector<ui::choice> choices = {{"a", "first"}, {"b", "second"}};
  EXPECT_EQ(ui::prompt_user_for_snapshot_time(choices), "b");
  EXPECT_EQ(ui::prompt_user_for_root_volume("Root?", choices), "b");
  EXPECT_TRUE(ui::prompt_user_exit());
  EXPECT_EQ(ui::prompt_text("Code:", true), "123456");
  EXPECT_EQ(asked, (std::vector<std::string>{"Choose time to restore to: \u2192", "Root?",
                                             "Are you sure you want to exit?", "Code:"}));
  // Handing back the previous environment (no handlers) brings the terminal back.
  env.reset();
  EXPECT_THROW(ui::prompt_user_exit(), std::runtime_error);
}

}  // namespace
