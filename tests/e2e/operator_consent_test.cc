// No keystroke restores by accident: in a pseudo-terminal against the
// sandbox, an "n" and an Enter typed after Ctrl-C answer the exit question
// and nothing else; an Enter at the question before an existing instance is
// stopped stops nothing; and the menu reaches the operator with standard
// error in a file, or on a terminal that takes no cursor movement.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tool_session.h"

namespace {

using namespace e2e;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* exit_question = "Are you sure you want to exit?";
constexpr const char* stop_question =
    "Stop instance i-5ca00001 (web) and replace its volumes? [y/N]";

// The calls that change something, in the order the sandbox answered them.
std::vector<std::string> changes(const json& state) {
  std::vector<std::string> out;
  for (const auto& c : state.at("calls")) {
    const std::string action = c.value("action", "");
    if (!action.starts_with("Describe")) out.push_back(action);
  }
  return out;
}

json without_calls(json state) {
  state.erase("calls");
  state.erase("faults");
  return state;
}

// The source with its Name tag, so the question names it.
json named_world() {
  json w = small_world();
  w["instances"][0]["tags"] = {tag("Name", "web")};
  add_spare(w);
  return w;
}

// Ends a session that waits at the menu, through the exit confirmation.
void leave_from_the_menu(pty_session& tool, std::size_t from) {
  ASSERT_TRUE(tool.wait_for(menu_prompt, patience, from)) << tool.text();
  tool.write(keys::ctrl_c);
  ASSERT_TRUE(tool.wait_for(exit_question, patience, from)) << tool.text();
  tool.write("y\r");
  EXPECT_EQ(tool.wait_exit(patience), 0) << tool.text();
}

// Ctrl-C, then "n" and, a moment later, Enter, as an operator types them:
// the Enter ends the "n" line, the attempt starts again, and the fresh menu
// waits; nothing was chosen, nothing changed. Esc asks the same question.
TEST(operator_consent, ctrl_c_n_enter_and_esc_leave_the_menu_showing_and_the_account_untouched) {
  for (const std::string_view leave : {keys::ctrl_c, std::string_view("\x1b")}) {
    SCOPED_TRACE(leave == keys::ctrl_c ? "Ctrl-C" : "Esc");
    sandbox_process sandbox(OSTREL_SANDBOX, named_world());
    const json before = sandbox.state();
    pty_session tool(restore_argv({"-o", "yes"}), sandbox.tool_environment());
    ASSERT_TRUE(tool.wait_for(menu_prompt, patience)) << tool.text();
    tool.write(leave);
    ASSERT_TRUE(tool.wait_for(exit_question, patience)) << tool.text();
    tool.write("n");
    std::this_thread::sleep_for(milliseconds(300));
    tool.write(keys::enter);
    ASSERT_TRUE(tool.wait_for("Restarting process...", patience)) << tool.text();
    const std::size_t restarted = tool.position_after("Restarting process...");
    ASSERT_TRUE(tool.wait_for(menu_prompt, patience, restarted)) << tool.text();
    // The menu stays: no Enter is left over to choose from it.
    tool.settle(milliseconds(500));
    EXPECT_THAT(tool.text().substr(restarted), Not(HasSubstr("Restore plan:"))) << tool.text();
    EXPECT_FALSE(tool.exited());
    EXPECT_EQ(changes(sandbox.state()), std::vector<std::string>{});
    leave_from_the_menu(tool, restarted);
    EXPECT_EQ(without_calls(sandbox.state()), without_calls(before));
  }
}

// The last question before the source (in place) or an existing instance is
// stopped, after the plan: Enter alone is no, and the run ends with status
// 1 having changed nothing; "yes" goes on to the restore.
TEST(operator_consent, enter_at_the_stop_question_leaves_the_instance_running) {
  struct case_t {
    const char* name;
    std::vector<std::string> mode;
    const char* question;
  };
  for (const case_t& c :
       {case_t{"in place", {"-o", "yes"}, stop_question},
        case_t{"existing target",
               {"--restore-to-instance-id", "i-7a000002"},
               "Stop instance i-7a000002 (spare) and replace its volumes? [y/N]"}}) {
    SCOPED_TRACE(c.name);
    sandbox_process sandbox(OSTREL_SANDBOX, named_world());
    const json before = sandbox.state();
    pty_session tool(restore_argv(c.mode), sandbox.tool_environment());
    ASSERT_TRUE(tool.wait_for(menu_prompt, patience)) << tool.text();
    tool.write(keys::enter);
    ASSERT_TRUE(tool.wait_for(c.question, patience)) << tool.text();
    // The plan came first.
    EXPECT_LT(tool.text().find("Restore plan:"), tool.text().find(c.question)) << tool.text();
    tool.write(keys::enter);
    EXPECT_EQ(tool.wait_exit(patience), 1) << tool.text();
    EXPECT_EQ(changes(sandbox.state()), std::vector<std::string>{}) << tool.text();
    EXPECT_EQ(without_calls(sandbox.state()), without_calls(before));
    EXPECT_TRUE(tool.modes_sane());
  }

  sandbox_process sandbox(OSTREL_SANDBOX, named_world());
  pty_session tool(restore_argv({"-o", "yes", "--restore-point", "latest"}),
                   sandbox.tool_environment());
  ASSERT_TRUE(tool.wait_for(stop_question, patience)) << tool.text();
  tool.write("yes\r");
  EXPECT_EQ(tool.wait_exit(patience), 0) << tool.text();
  EXPECT_THAT(tool.text(), HasSubstr("has been restored to instance i-5ca00001"));
  // Each wait says which step of the six it is.
  EXPECT_THAT(tool.text(), HasSubstr("step 3 of 6: waiting for i-5ca00001 to stop"));
}

struct temp_file {
  temp_file() {
    char name[] = "/tmp/ostrel-consent-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path = name;
  }
  ~temp_file() { std::filesystem::remove(path); }
  std::string contents() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path;
};

// Standard error in a file, as `2>log` keeps it: the menu still comes up
// on the terminal and the log has the lines, plain, without the menu.
TEST(operator_consent, the_menu_shows_with_standard_error_in_a_file) {
  sandbox_process sandbox(OSTREL_SANDBOX, named_world());
  temp_file log;
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$OSTREL_TEST_LOG\""};
  for (const auto& a : restore_argv()) argv.push_back(a);
  auto environment = sandbox.tool_environment();
  environment.push_back("OSTREL_TEST_LOG=" + log.path);
  pty_session tool(argv, environment);
  ASSERT_TRUE(tool.wait_for(menu_prompt, patience)) << tool.text();
  ASSERT_TRUE(tool.wait_for("1) December 16, 2026 | 03:00:00 UTC", patience)) << tool.text();
  EXPECT_THAT(tool.text(), Not(HasSubstr("Starting Ostrel Restore")));
  leave_from_the_menu(tool, 0);
  const std::string logged = log.contents();
  EXPECT_THAT(logged, HasSubstr("Starting Ostrel Restore:"));
  EXPECT_THAT(logged, Not(HasSubstr(menu_prompt)));
  EXPECT_EQ(logged.find('\x1b'), std::string::npos) << logged;
}

// Standard error in a file and the source to be stopped: the plan, which
// went to the log, is shown on the terminal too, above the question it is
// the answer's ground for.
TEST(operator_consent, the_stop_question_shows_the_plan_when_the_log_is_in_a_file) {
  sandbox_process sandbox(OSTREL_SANDBOX, named_world());
  const json before = sandbox.state();
  temp_file log;
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$OSTREL_TEST_LOG\""};
  for (const auto& a : restore_argv({"-o", "yes", "--restore-point", "latest"})) argv.push_back(a);
  auto environment = sandbox.tool_environment();
  environment.push_back("OSTREL_TEST_LOG=" + log.path);
  pty_session tool(argv, environment);
  ASSERT_TRUE(tool.wait_for(stop_question, patience)) << tool.text();
  const std::string screen = tool.text();
  EXPECT_THAT(screen, Not(HasSubstr("Starting Ostrel Restore")));
  ASSERT_NE(screen.find("Restore plan:"), std::string::npos) << screen;
  EXPECT_LT(screen.find("IN PLACE: the source instance i-5ca00001 will be stopped"),
            screen.find(stop_question))
      << screen;
  tool.write(keys::enter);
  EXPECT_EQ(tool.wait_exit(patience), 1) << tool.text();
  EXPECT_EQ(without_calls(sandbox.state()), without_calls(before));
  EXPECT_THAT(log.contents(), HasSubstr("Restore plan:"));
}

// A terminal that takes no cursor movement (TERM dumb, empty or unset):
// a plain numbered list and a typed number, no escape sequence at all; a
// number that is not offered is asked again.
TEST(operator_consent, with_a_dumb_terminal_the_menu_is_a_numbered_list) {
  for (const char* term : {"TERM=dumb", "TERM="}) {
    SCOPED_TRACE(term);
    sandbox_process sandbox(OSTREL_SANDBOX, named_world());
    auto environment = sandbox.tool_environment();
    environment.push_back(term);
    pty_session tool(restore_argv(), environment);
    ASSERT_TRUE(tool.wait_for("Type the number of the restore point:", patience)) << tool.text();
    EXPECT_THAT(tool.text(), HasSubstr("  1) December 16, 2026 | 03:00:00 UTC\n"
                                       "  2) December 15, 2026 | 03:00:00 UTC\n"));
    tool.write("7\r");
    ASSERT_TRUE(tool.wait_for("Type a number from 1 to 2.", patience)) << tool.text();
    tool.write("2\r");
    EXPECT_EQ(tool.wait_exit(milliseconds(120000)), 0) << tool.text();
    EXPECT_THAT(tool.text(), HasSubstr("from 2026-12-15 03:00:00"));
    EXPECT_EQ(tool.output().find('\x1b'), std::string::npos) << tool.output();
  }
}

}  // namespace
