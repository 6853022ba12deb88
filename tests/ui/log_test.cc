#include "ui/log.h"

#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "support/pty_session.h"
#include "ui/console.h"

namespace {

using ui_test::console_capture;

// Each test configures the logger as the tool does and puts it back at
// INFO afterwards, so the order of tests does not matter.
struct log_format : testing::Test {
  void TearDown() override { ui::init_logger(false); }
};

TEST_F(log_format, records_are_the_message_alone_with_text_shown_verbatim) {
  console_capture out(false);
  ui::init_logger(false);
  LOG_INFO("{}", "Tag [Name] = {web} [bold]x[/bold]");
  // A message without arguments is not a format: even doubled braces stay.
  LOG_INFO("Literal [red]brackets[/red] and 100% {{kept}}");
  LOG_WARNING("{} {}", "[warning]", "{}");
  LOG_ERROR("{}", "error: {0} [/]");
  LOG_INFO("\n\nafter two breaks, before one\n");
  EXPECT_EQ(out.contents(),
            "Tag [Name] = {web} [bold]x[/bold]\n"
            "Literal [red]brackets[/red] and 100% {{kept}}\n"
            "WARNING: [warning] {}\n"
            "ERROR: error: {0} [/]\n"
            "\n\nafter two breaks, before one\n\n");
}

// The format is the program's own text; each argument came from outside and
// is shown escaped, whatever its type, so none can forge a line or move the
// cursor. Format specs still apply to the value.
TEST_F(log_format, arguments_are_shown_escaped_and_the_format_as_written) {
  console_capture out(false);
  ui::init_logger(false);
  const std::string forged = "vol-1\nERROR fake line";
  const std::string_view clear_screen =
      "\x1b[2J\x1b]0;title\x07"
      "done";
  const char* c1 =
      "\xc2\x9b"
      "31m";
  LOG_INFO("Volume {} detached\n  next line {}", forged, 7);
  LOG_ERROR("An error occurred: {}", clear_screen);
  LOG_WARNING("{:>6}|{}|{}", "ab\x7f", c1, std::string("\xff\xfe ok \u00e9"));
  EXPECT_EQ(out.contents(),
            "Volume vol-1\\x0aERROR fake line detached\n  next line 7\n"
            "ERROR: An error occurred: \\x1b[2J\\x1b]0;title\\x07done\n"
            "WARNING:    ab\\x7f|\\u009b31m|\\xff\\xfe ok \u00e9\n");
}

TEST_F(log_format, info_level_hides_debug_and_shows_no_location) {
  console_capture out(false);
  ui::init_logger(false);
  LOG_DEBUG("hidden detail");
  LOG_INFO("shown");
  EXPECT_EQ(out.contents(), "shown\n");
}

TEST_F(log_format, debug_mode_adds_the_location_of_the_logging_call) {
  console_capture out(false);
  ui::init_logger(true);
  const int line = __LINE__ + 1;
  LOG_DEBUG("detail {}", 7);
  const int multi_line = __LINE__ + 1;
  LOG_INFO("first line\nsecond [line]");
  EXPECT_EQ(out.contents(), "detail 7  (log_test.cc:" + std::to_string(line) + ")\n" +
                                "first line  (log_test.cc:" + std::to_string(multi_line) +
                                ")\nsecond [line]\n");
}

TEST_F(log_format, multi_line_message_is_one_record_above_the_status_line) {
  console_capture out(true);
  ui::init_logger(false);
  ui::open_status("Working");
  LOG_INFO("one\ntwo");
  ui::close_status();
  const std::string text = out.contents();
  // The status line is cleared once, the record printed whole, then redrawn.
  const std::size_t record = text.find("\r\x1b[2Kone\ntwo\n");
  ASSERT_NE(record, std::string::npos) << text;
  EXPECT_NE(text.rfind("Working", record), std::string::npos) << "status drawn before the record";
  EXPECT_NE(text.find("Working", record), std::string::npos) << "status drawn again after it";
}

TEST_F(log_format, record_logged_while_status_is_open_lands_above_it) {
  console_capture out(true);
  ui::init_logger(false);
  ui::open_status("Creating volume");
  LOG_INFO("{}", "Created vol-123 [gp3]");
  ui::close_status();
  const std::string text = out.contents();
  const std::size_t first_draw = text.find("Creating volume");
  const std::size_t record = text.find("Created vol-123 [gp3]\n");
  ASSERT_NE(first_draw, std::string::npos);
  ASSERT_NE(record, std::string::npos);
  EXPECT_LT(first_draw, record);
  EXPECT_EQ(text.substr(record - 5, 5), "\r\x1b[2K") << "status line cleared before the record";
  EXPECT_NE(text.find("Creating volume", record), std::string::npos)
      << "status redrawn below the record";
  // Once closed the line is gone and the cursor is back.
  EXPECT_TRUE(text.ends_with("\r\x1b[2K\x1b[?25h")) << testing::PrintToString(text);
}

bool has_style_sequence(const std::string& text) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_search(text, sgr);
}

// Without colour the severity is in words at the start of the record; with
// colour the colour tells it and the text is the message alone.
TEST_F(log_format, warnings_and_errors_are_coloured_on_a_terminal_unless_no_color) {
  struct case_t {
    const char* no_color;
    bool expect_style;
  };
  for (const case_t c : {case_t{nullptr, true}, case_t{"1", false}}) {
    if (c.no_color)
      ::setenv("NO_COLOR", c.no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    {
      console_capture out(true);
      ui::init_logger(false);
      LOG_ERROR("{}", "Volume [vol-1] failed");
      LOG_WARNING("{}", "Launch options incomplete");
      const std::string text = out.contents();
      EXPECT_EQ(has_style_sequence(text), c.expect_style) << testing::PrintToString(text);
      EXPECT_EQ(test_support::strip_escapes(text),
                c.expect_style
                    ? "Volume [vol-1] failed\nLaunch options incomplete\n"
                    : "ERROR: Volume [vol-1] failed\nWARNING: Launch options incomplete\n");
    }
    ::unsetenv("NO_COLOR");
  }
}

}  // namespace
