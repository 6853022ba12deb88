#include "app/run_loop.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/driver.h"
#include "restore/orderly_stop.h"
#include "ui/terminal_operator.h"
#include "ui/user_interface.h"

namespace {

// Collects every log record of the program's logger, and scripts the exit
// confirmation and the sleeps, so that an attempt's course can be read back.
struct run_loop_fixture : testing::Test {
  void SetUp() override {
    ui::clear_interrupt();
    sink = std::make_shared<spdlog::sinks::ostream_sink_st>(log);
    sink->set_pattern("%l|%v");
    ui::env e = ui::current_env();
    e.debug_mode = true;
    e.log_sinks = {sink};
    e.confirm = [this](std::string_view message) {
      asked.emplace_back(message);
      if (answers.empty()) throw std::logic_error("unexpected confirmation");
      const int answer = answers.front();
      answers.erase(answers.begin());
      if (answer < 0) throw ui::interrupted();
      return answer == 1;
    };
    e.sleep = [this](std::chrono::duration<double> d) {
      slept.push_back(d.count());
      if (interrupt_on_sleep && slept.size() == *interrupt_on_sleep) {
        ui::raise_interrupt();
        ui::throw_if_interrupted();
      }
    };
    env.emplace(std::move(e));
  }
  void TearDown() override {
    env.reset();
    ui::clear_interrupt();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = log.str();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }

  std::ostringstream log;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink;
  std::optional<ui::scoped_env> env;
  std::vector<int> answers;  // 1 yes, 0 no, -1 Ctrl-C again
  std::vector<std::string> asked;
  std::vector<double> slept;
  std::optional<size_t> interrupt_on_sleep;
};

TEST_F(run_loop_fixture, exit_statuses_by_how_the_attempt_ends) {
  struct {
    const char* name;
    std::function<int()> attempt;
    std::vector<int> answers;
    int status;
  } cases[] = {
      {"completed", [] { return 0; }, {}, 0},
      {"orderly stop", []() -> int { restore::end_process(1, "no snapshots"); }, {}, 1},
      {"failure", []() -> int { throw std::runtime_error("boom [x]"); }, {}, 1},
      {"interrupt, confirmed", []() -> int { throw ui::interrupted(); }, {1}, 0},
      {"interrupt, Ctrl-C at the confirmation",
       []() -> int { throw ui::interrupted(); },
       {-1},
       130},
  };
  for (auto& c : cases) {
    answers = c.answers;
    EXPECT_EQ(app::run_loop(c.attempt), c.status) << c.name;
    EXPECT_TRUE(answers.empty()) << c.name;
  }
  EXPECT_NE(log.str().find("error|boom [x]\n"), std::string::npos) << log.str();
}

TEST_F(run_loop_fixture, interrupt_answered_no_restarts_from_the_start_message) {
  restore::cli_args args;
  args.instance_id = "i-0abc";
  args.region = "eu-west-1";
  int made = 0;
  // First attempt: Ctrl-C during the third second of a countdown. Second:
  // no client can be made, which ends the run with status 1.
  std::vector<std::string> profiles;
  app::client_factory factory = [&](const std::string&,
                                    const std::string& profile) -> std::unique_ptr<cloud::ec2_api> {
    profiles.push_back(profile);
    if (++made == 1) ui::countdown("Waiting {} seconds...", 30);
    return nullptr;
  };
  interrupt_on_sleep = 3;
  answers = {0};
  ui::terminal_operator io;
  const int status = app::run_loop([&] { return app::run_attempt(args, factory, io); });

  EXPECT_EQ(status, 1);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(slept.size(), 3u);
  ASSERT_EQ(asked, std::vector<std::string>{"Are you sure you want to exit?"});
  const std::string start =
      "info|Starting Ostrel Restore:\n"
      "  \u2022 Source Instance: i-0abc\n"
      "  \u2022 Region:         eu-west-1 (from -r)\n"
      "  \u2022 AWS Profile:    default (no -p, AWS_PROFILE or AWS_DEFAULT_PROFILE)\n"
      "info|Restoring instance i-0abc to a new instance\n"
      "debug|Using AWS profile : default\n";
  EXPECT_EQ(log.str(), start + "info|\n\nRestarting process...\n" + start +
                           "error|Failed to create connection for region eu-west-1\n");
  EXPECT_EQ(profiles, (std::vector<std::string>{"default", "default"}));
}

TEST_F(run_loop_fixture, start_message_by_mode) {
  struct {
    restore::restore_mode mode;
    std::optional<std::string> target;
    const char* mode_line;  // nullptr: none
  } cases[] = {
      {restore::restore_mode::new_clone, {}, "info|Restoring instance i-1 to a new instance"},
      {restore::restore_mode::existing_target, "i-2",
       "info|Restoring instance i-1 to target instance i-2"},
      {restore::restore_mode::in_place, "i-2", nullptr},
  };
  for (const auto& c : cases) {
    log.str("");
    restore::cli_args args;
    args.instance_id = "i-1";
    // Moved in rather than assigned from the literal: at -O3 that assignment
    // trips a GCC 12 -Wrestrict false positive inside std::string.
    args.region = std::string("r");
    args.aws_profile = "ops";
    args.restore_to_instance_id = c.target;
    args.mode = c.mode;
    std::string profile_asked;
    app::client_factory none = [&](const std::string&, const std::string& profile) {
      profile_asked = profile;
      return nullptr;
    };
    ui::terminal_operator io;
    EXPECT_THROW(app::run_attempt(args, none, io), restore::orderly_stop);
    const auto got = lines();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[3], "  \u2022 AWS Profile:    ops (no -p, AWS_PROFILE or AWS_DEFAULT_PROFILE)");
    EXPECT_EQ(got[4], c.mode_line ? c.mode_line : "debug|Using AWS profile : ops");
    EXPECT_EQ(profile_asked, "ops");
  }
}

// Without -p the profile is AWS_PROFILE's, else AWS_DEFAULT_PROFILE's, as
// the AWS CLI takes it, and the start message names it and where it came
// from; -p wins over both.
TEST_F(run_loop_fixture, start_message_names_the_profile_of_the_environment_without_p) {
  const struct {
    const char* name;
    const char* aws_profile;          // nullptr: unset
    const char* aws_default_profile;  // nullptr: unset
    bool given;
    std::string line;
  } cases[] = {
      {"aws_profile", "audit", "other", false, "audit (from AWS_PROFILE)"},
      {"aws_default_profile", nullptr, "other", false, "other (from AWS_DEFAULT_PROFILE)"},
      {"p_wins", "audit", "other", true, "ops (from -p)"},
      {"none", nullptr, nullptr, false, "default (no -p, AWS_PROFILE or AWS_DEFAULT_PROFILE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.str("");
    if (c.aws_profile) ::setenv("AWS_PROFILE", c.aws_profile, 1);
    if (c.aws_default_profile) ::setenv("AWS_DEFAULT_PROFILE", c.aws_default_profile, 1);
    restore::cli_args args;
    args.instance_id = "i-1";
    args.region = std::string("r");
    args.region_origin = "AWS_REGION";
    if (c.given) {
      args.aws_profile = "ops";
      args.aws_profile_given = true;
    }
    app::client_factory none = [](const std::string&, const std::string&) { return nullptr; };
    ui::terminal_operator io;
    EXPECT_THROW(app::run_attempt(args, none, io), restore::orderly_stop);
    ::unsetenv("AWS_PROFILE");
    ::unsetenv("AWS_DEFAULT_PROFILE");
    const auto got = lines();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[2], "  \u2022 Region:         r (from AWS_REGION)");
    EXPECT_EQ(got[3], "  \u2022 AWS Profile:    " + c.line);
    EXPECT_EQ(got[5], "debug|Using AWS profile : " + c.line.substr(0, c.line.find(' ')));
  }
}

// SIGTERM and SIGHUP end the attempt where the next wait or call would
// begin, and the process ends without the confirmation. Each row runs in a
// child process: the signal stays recorded for the rest of the process.
struct termination_row {
  int sig;
  int status;
  bool signal_at_confirmation;  // Ctrl-C first, then the signal while asking
};

class termination : public testing::TestWithParam<termination_row> {};

TEST_P(termination, ends_the_process_with_the_signal_status_without_asking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const termination_row row = GetParam();
  const auto run = [&] {
    // A test run under nohup inherits SIGHUP ignored, which the handler
    // rightly leaves alone; this row is about a signal that is delivered.
    std::signal(row.sig, SIG_DFL);
    ui::install_interrupt_handler();
    ui::clear_interrupt();
    int confirmations = 0;
    ui::env e = ui::current_env();
    e.confirm = [&](std::string_view) -> bool {
      ++confirmations;
      if (!row.signal_at_confirmation) std::_Exit(99);  // must not be asked
      ::raise(row.sig);
      ui::throw_if_interrupted();
      std::_Exit(98);  // the signal did not reach the prompt
    };
    ui::use_env(std::move(e));
    int attempts = 0;
    const int status = app::run_loop([&]() -> int {
      if (++attempts > 1) std::_Exit(97);  // must not restart
      if (row.signal_at_confirmation) {
        ui::raise_interrupt();
      } else {
        ::raise(row.sig);
      }
      ui::sleep(30);   // where a countdown would start
      std::_Exit(96);  // the wait went on after the signal
    });
    std::_Exit(confirmations == (row.signal_at_confirmation ? 1 : 0) ? status : 95);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(row.status), "");
}

INSTANTIATE_TEST_SUITE_P(signals, termination,
                         testing::Values(termination_row{SIGTERM, 143, false},
                                         termination_row{SIGHUP, 129, false},
                                         termination_row{SIGTERM, 143, true},
                                         termination_row{SIGHUP, 129, true}));

}  // namespace
