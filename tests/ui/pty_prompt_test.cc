// Drives ui_prompt_demo (a list prompt inside the open empty status line,
// then a countdown, with the exit confirmation on Ctrl-C) through a real
// pseudo-terminal, keystroke by keystroke.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pty_session.h"

namespace {

using test_support::pty_session;
namespace keys = test_support::keys;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view question = "Choose root volume:";
const std::string label_a = "1) /dev/xvda \u2192 vol-aaa \u2022 8 GiB \u2705";
const std::string label_b = "2) /dev/xvdb \u2192 vol-bbb \u2022 100 GiB";
const std::string label_c = "3) /dev/sdf \u2192 vol-ccc \u2022 20 GiB";

std::vector<std::string> demo_command(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {UI_PROMPT_DEMO};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> demo_environment() { return {"LANG=C.UTF-8"}; }

std::size_t lines_containing(const std::vector<std::string>& screen, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& line : screen) n += line.find(text) != std::string::npos;
  return n;
}

// The terminal is left as a shell needs it, whatever way the program ended.
void expect_terminal_restored(const pty_session& session) {
  EXPECT_TRUE(session.modes_sane()) << "echo or canonical mode left off";
  EXPECT_TRUE(session.cursor_shown_at_end()) << "cursor left hidden";
}

TEST(pty_list_prompt, filter_arrows_refused_enter_and_answer) {
  pty_session session(demo_command(), demo_environment());
  ASSERT_TRUE(session.wait_for(std::string(question))) << session.text();
  ASSERT_TRUE(session.wait_for(label_c));
  EXPECT_THAT(session.text(), HasSubstr("Planning volumes [root] {braces}"));

  // Narrowing: only the row with three b's stays.
  const std::size_t mark = session.text().size();
  session.write("bbb");
  ASSERT_TRUE(session.wait_for("> bbb", pty_session::default_timeout, mark));
  session.settle();
  auto screen = session.screen();
  EXPECT_EQ(lines_containing(screen, label_b), 1u) << session.screen_text();
  EXPECT_EQ(lines_containing(screen, label_a), 0u) << session.screen_text();

  // A filter that matches nothing: Enter is refused and the prompt stays.
  session.write("zzz");
  ASSERT_TRUE(session.wait_for("No item matches the filter"));
  const std::size_t before_enter = session.text().size();
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("nothing to choose", pty_session::default_timeout, before_enter));
  EXPECT_FALSE(session.exited());
  EXPECT_THAT(session.text(), Not(HasSubstr("Chosen:")));

  // Edit the filter away (one Backspace more than needed), then move with the arrows and
  // Ctrl-P/Ctrl-N.
  session.write(std::string(7, '\x7f'));
  session.write(std::string(keys::down) + std::string(keys::down) + std::string(keys::down) +
                std::string(keys::ctrl_p) + std::string(keys::ctrl_n) + std::string(keys::up));
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("Chosen: vol-ccc")) << session.screen_text();
  ASSERT_TRUE(session.wait_for("Demo attempt done"));
  ASSERT_EQ(session.wait_exit(), 0);

  // The prompt erased itself and left one line: the question and the label.
  screen = session.screen();
  EXPECT_THAT(screen, Contains("? " + std::string(question) + " " + label_c))
      << session.screen_text();
  EXPECT_EQ(lines_containing(screen, question), 1u) << session.screen_text();
  EXPECT_EQ(lines_containing(screen, label_a), 0u) << session.screen_text();
  EXPECT_EQ(lines_containing(screen, "No item matches"), 0u);
  // The countdown went through every second; its line is gone afterwards.
  const std::string text = session.text();
  for (const char* step : {"Waiting 3 seconds...", "Waiting 2 seconds...", "Waiting 1 seconds..."})
    EXPECT_THAT(text, HasSubstr(step));
  EXPECT_EQ(lines_containing(screen, "Waiting"), 0u) << session.screen_text();
  // Records stay in order above where the status line was.
  EXPECT_THAT(screen, Contains("Planning volumes [root] {braces}"));
  EXPECT_THAT(screen.back(), HasSubstr("Demo attempt done"));
  expect_terminal_restored(session);
}

TEST(pty_list_prompt, fuzzy_best_match_comes_first) {
  pty_session session(demo_command(), demo_environment());
  ASSERT_TRUE(session.wait_for(std::string(question)));
  session.write("sdf");  // scattered in no other label as well as here
  ASSERT_TRUE(session.wait_for("> sdf"));
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("Chosen: vol-ccc")) << session.screen_text();
  EXPECT_EQ(session.wait_exit(), 0);
}

TEST(pty_list_prompt, second_ctrl_c_at_the_exit_confirmation_ends_with_130) {
  // Ctrl-C as a key (raw mode) and as a signal sent to the process.
  for (const bool as_signal : {false, true}) {
    SCOPED_TRACE(as_signal ? "SIGINT" : "Ctrl-C key");
    pty_session session(demo_command(), demo_environment());
    ASSERT_TRUE(session.wait_for(std::string(question)));
    if (as_signal)
      session.send_signal(SIGINT);
    else
      session.write(keys::ctrl_c);
    ASSERT_TRUE(session.wait_for("Are you sure you want to exit? (y/N)")) << session.text();
    if (as_signal)
      session.send_signal(SIGINT);
    else
      session.write(keys::ctrl_c);
    EXPECT_EQ(session.wait_exit(), 130);
    // The prompt took itself away on the interrupt.
    EXPECT_EQ(lines_containing(session.screen(), label_b), 0u) << session.screen_text();
    expect_terminal_restored(session);
  }
}

TEST(pty_list_prompt, answers_to_the_exit_confirmation) {
  struct case_t {
    std::string answer;
    bool exits;
  };
  // A line answer: a key alone answers nothing until Enter.
  for (const case_t& c :
       {case_t{"\r", false}, case_t{"n\r", false}, case_t{"N\r", false}, case_t{"no\r", false},
        case_t{"y\r", true}, case_t{"Y\r", true}, case_t{"yes\r", true}, case_t{" YES \r", true}}) {
    SCOPED_TRACE(testing::PrintToString(c.answer));
    pty_session session(demo_command(), demo_environment());
    ASSERT_TRUE(session.wait_for(std::string(question)));
    session.write(keys::ctrl_c);
    ASSERT_TRUE(session.wait_for("(y/N)"));
    session.write("x\r");  // neither yes nor no: still asking
    ASSERT_TRUE(session.wait_for("Answer y or n")) << session.text();
    session.write(c.answer.substr(0, c.answer.size() - 1));
    // The answer without its Enter does nothing yet.
    session.settle();
    EXPECT_FALSE(session.exited());
    EXPECT_EQ(session.count("Restarting process..."), 0u);
    session.write(keys::enter);
    if (c.exits) {
      EXPECT_EQ(session.wait_exit(), 0);
      EXPECT_THAT(session.text(), HasSubstr("Are you sure you want to exit? Yes"));
      EXPECT_THAT(session.text(), Not(HasSubstr("Restarting process...")));
    } else {
      ASSERT_TRUE(session.wait_for("Restarting process...")) << session.text();
      EXPECT_THAT(session.text(), HasSubstr("Are you sure you want to exit? No"));
      // A fresh attempt asks again; this time it runs to the end.
      ASSERT_TRUE(session.wait_for("Demo attempt starts", pty_session::default_timeout,
                                   session.position_after("Restarting process...")));
      ASSERT_TRUE(session.wait_for(std::string(question), pty_session::default_timeout,
                                   session.position_after("Restarting process...")));
      session.write(keys::enter);
      EXPECT_EQ(session.wait_exit(), 0);
      EXPECT_THAT(session.text(), HasSubstr("Chosen: vol-aaa"));
    }
    expect_terminal_restored(session);
  }
}

TEST(pty_countdown, sigint_during_the_countdown_brings_the_confirmation) {
  pty_session session(demo_command({"--countdown", "100000", "--step-ms", "50"}),
                      demo_environment());
  ASSERT_TRUE(session.wait_for(std::string(question)));
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("Waiting 99998 seconds..."));
  session.send_signal(SIGINT);
  ASSERT_TRUE(session.wait_for("Are you sure you want to exit?")) << session.text();
  session.write("y\r");
  EXPECT_EQ(session.wait_exit(), 0);
  // The countdown's line was taken away before the question was asked.
  const auto screen = session.screen();
  EXPECT_EQ(lines_containing(screen, "Waiting"), 0u) << session.screen_text();
  expect_terminal_restored(session);
}

// A poll's plain waits print log lines, not a status line; keys typed
// during them must not land among those lines either, nor be left over.
TEST(pty_poll, keys_typed_during_plain_waits_are_not_echoed) {
  // Each poll waits 200 ms, then spends 150 ms on its call: keys typed in
  // a wait, and keys typed during a call between two waits.
  pty_session session(demo_command({"--polls", "100000", "--step-ms", "200", "--call-ms", "150"}),
                      demo_environment());
  ASSERT_TRUE(session.wait_for(std::string(question)));
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("(99998 left)")) << session.text();
  session.write("stray");
  ASSERT_TRUE(session.wait_for("(99996 left)")) << session.text();
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  session.write("keys");
  ASSERT_TRUE(session.wait_for("(99993 left)")) << session.text();
  session.send_signal(SIGINT);
  ASSERT_TRUE(session.wait_for("Are you sure you want to exit?")) << session.text();
  session.write("y\r");
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_THAT(session.text(), Not(HasSubstr("stray")));
  EXPECT_THAT(session.text(), Not(HasSubstr("keys")));
  expect_terminal_restored(session);
}

TEST(pty_list_prompt, termination_and_crash_signals_restore_the_terminal) {
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sig);
    pty_session session(demo_command(), demo_environment());
    ASSERT_TRUE(session.wait_for(std::string(question)));
    ASSERT_FALSE(session.modes_sane()) << "the prompt reads keys in raw mode";
    session.send_signal(sig);
    EXPECT_EQ(session.wait_exit(), 128 + sig);
    EXPECT_TRUE(session.modes_sane());
  }
}

// Raw mode turns Ctrl-\ into a byte; it still quits, and the terminal is
// put back before the process ends.
TEST(pty_list_prompt, ctrl_backslash_quits_with_the_terminal_restored) {
  pty_session session(demo_command(), demo_environment());
  ASSERT_TRUE(session.wait_for(std::string(question)));
  ASSERT_FALSE(session.modes_sane()) << "the prompt reads keys in raw mode";
  session.write("\x1c");
  EXPECT_EQ(session.wait_exit(), 128 + SIGQUIT);
  EXPECT_TRUE(session.modes_sane());
}

TEST(pty_countdown, termination_during_the_countdown_takes_the_line_away) {
  for (const int sig : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    pty_session session(demo_command({"--countdown", "100000", "--step-ms", "50"}),
                        demo_environment());
    ASSERT_TRUE(session.wait_for(std::string(question)));
    session.write(keys::enter);
    ASSERT_TRUE(session.wait_for("Waiting 99998 seconds..."));
    ASSERT_NE(session.output().rfind("\x1b[?25l"), std::string::npos)
        << "the spinner hides the cursor";
    session.send_signal(sig);
    EXPECT_EQ(session.wait_exit(), 128 + sig);
    EXPECT_EQ(lines_containing(session.screen(), "Waiting"), 0u) << session.screen_text();
    expect_terminal_restored(session);
  }
}

TEST(pty_list_prompt, long_lists_scroll_within_the_terminal_height) {
  pty_session session(demo_command({"--items", "30"}), demo_environment(), 60, 10);
  ASSERT_TRUE(session.wait_for(std::string(question)));
  ASSERT_TRUE(session.wait_for("Item number 7"));
  session.settle();
  EXPECT_EQ(lines_containing(session.screen(), "Item number 8"), 0u)
      << "more rows than the terminal holds\n"
      << session.screen_text();

  session.write(keys::up);  // already at the top: stays
  for (int i = 0; i < 11; ++i) session.write(keys::down);
  ASSERT_TRUE(session.wait_for("Item number 12"));
  session.settle();
  const auto screen = session.screen();
  EXPECT_EQ(lines_containing(screen, "Item number 1\xE2"), 0u);  // no stray partial rows
  EXPECT_THAT(screen, Contains("\u276f Item number 12")) << session.screen_text();
  EXPECT_EQ(lines_containing(screen, "Item number 5"), 0u)
      << "scrolled past" << session.screen_text();
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("Chosen: item-12"));
  EXPECT_EQ(session.wait_exit(), 0);
}

TEST(pty_list_prompt, labels_are_cut_to_the_terminal_width) {
  pty_session session(demo_command(), demo_environment(), 50, 20);
  ASSERT_TRUE(session.wait_for(std::string(question)));
  ASSERT_TRUE(session.wait_for("\u2026"));
  session.settle();
  for (const std::string& line : session.screen()) {
    // The wide check mark counts as one cell here, so the limit is firm.
    EXPECT_LE(
        line.size() - 2 * static_cast<std::size_t>(std::count(line.begin(), line.end(), '\xe2')),
        50u)
        << line;
  }
  EXPECT_EQ(lines_containing(session.screen(), " end"), 0u) << session.screen_text();
  session.write("long");
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("Chosen: vol-long"));
  EXPECT_EQ(session.wait_exit(), 0);
}

// A long list is drawn before its matching index is ready: the rows on the
// first screen are measured on their own, and are cut to the width all the
// same; the filter then waits for the index and finds the row.
TEST(pty_list_prompt, a_long_list_is_cut_to_the_width_before_its_index_is_ready) {
  pty_session session(demo_command({"--items", "50000"}), demo_environment(), 14, 12);
  ASSERT_TRUE(session.wait_for(std::string("\u2026"), std::chrono::milliseconds(60000)))
      << session.text();
  session.settle();
  std::size_t cut_rows = 0;
  for (const std::string& line : session.screen()) {
    EXPECT_LE(
        line.size() - 2 * static_cast<std::size_t>(std::count(line.begin(), line.end(), '\xe2')),
        14u)
        << line;
    cut_rows += line.find("Item n") != std::string::npos;
  }
  EXPECT_GE(cut_rows, 5u) << session.screen_text();
  session.write("49999");
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("Chosen: item-49999", std::chrono::milliseconds(60000)))
      << session.text();
  EXPECT_EQ(session.wait_exit(), 0);
}

// Labels with escape sequences in them are shown escaped: in a short list,
// and in a long one, whose first screen is drawn before the labels are all
// looked at; the line left after the choice shows the label escaped too.
TEST(pty_list_prompt, labels_with_escape_sequences_are_shown_escaped_in_any_length_of_list) {
  for (const std::string items : {"50", "50000"}) {
    SCOPED_TRACE(items + " items");
    pty_session session(demo_command({"--items", items, "--unsafe-labels"}), demo_environment(), 80,
                        12);
    ASSERT_TRUE(session.wait_for("Item \\x1b[7mnumber\\x1b[0m 1", std::chrono::milliseconds(60000)))
        << session.text();
    session.write(items == "50" ? "49" : "49999");
    session.write(keys::enter);
    const std::string chosen = "item-" + std::string(items == "50" ? "49" : "49999");
    ASSERT_TRUE(session.wait_for("Chosen: " + chosen, std::chrono::milliseconds(60000)))
        << session.text();
    EXPECT_THAT(session.output(), HasSubstr("Item \\x1b[7mnumber\\x1b[0m " + chosen.substr(5)));
    EXPECT_THAT(session.output(), Not(HasSubstr("\x1b[7mnumber")));
    EXPECT_EQ(session.wait_exit(), 0);
  }
}

TEST(pty_text_prompt, secret_answer_is_not_echoed) {
  pty_session session(demo_command({"--ask-code"}), demo_environment());
  ASSERT_TRUE(session.wait_for(std::string(question)));
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("MFA code:"));
  session.write("246813\r");
  ASSERT_TRUE(session.wait_for("Code has 6 characters"));
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_THAT(session.output(), Not(HasSubstr("246813")));
  expect_terminal_restored(session);
}

// The MFA prompt has echo off; a quit, typed or sent, must turn it back on.
TEST(pty_text_prompt, quit_while_the_code_is_hidden_restores_echo) {
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "Ctrl-\\ typed" : "SIGQUIT sent");
    pty_session session(demo_command({"--ask-code"}), demo_environment());
    ASSERT_TRUE(session.wait_for(std::string(question)));
    session.write(keys::enter);
    ASSERT_TRUE(session.wait_for("MFA code:"));
    ASSERT_FALSE(session.modes_sane()) << "the code is read without echo";
    session.write("12");
    if (typed)
      session.write("\x1c");
    else
      session.send_signal(SIGQUIT);
    EXPECT_EQ(session.wait_exit(), 128 + SIGQUIT);
    expect_terminal_restored(session);
  }
}

TEST(pty_text_prompt, ctrl_c_while_asking_for_text_is_an_interrupt) {
  pty_session session(demo_command({"--ask-code"}), demo_environment());
  ASSERT_TRUE(session.wait_for(std::string(question)));
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("MFA code:"));
  session.write("12");
  session.write(keys::ctrl_c);
  ASSERT_TRUE(session.wait_for("Are you sure you want to exit?")) << session.text();
  session.write("y\r");
  EXPECT_EQ(session.wait_exit(), 0);
  expect_terminal_restored(session);
}

TEST(pty_logging, debug_mode_shows_the_location_of_each_record) {
  pty_session session(demo_command({"--debug"}), demo_environment());
  ASSERT_TRUE(session.wait_for("Planning volumes [root] {braces}  (ui_prompt_demo.cc:"));
  // Keys typed before the list is on screen are dropped: wait for it.
  ASSERT_TRUE(session.wait_for(std::string(question)));
  session.write(keys::enter);
  ASSERT_TRUE(session.wait_for("Chosen: vol-aaa  (ui_prompt_demo.cc:"));
  EXPECT_EQ(session.wait_exit(), 0);
}

}  // namespace
