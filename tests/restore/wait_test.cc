// The one wait primitive on its own: the order of pauses, looks and status
// lines in both forms, the table of fail states, giving up, the one
// still-waiting call, the single look of a rehearsal and how lengths of
// time are named. Time is a fake clock that only the pauses move.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "restore/steps.h"
#include "restore/wait.h"
#include "ui/operator_io.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// Records what the wait shows and asks of the operator as one list of
// events; a pause or a countdown moves the clock by its length.
class scripted_operator final : public ui::operator_io {
 public:
  explicit scripted_operator(bool rehearsal = false) : rehearsal_(rehearsal) {}

  std::vector<std::string> events;
  std::chrono::steady_clock::time_point clock{};

  long seconds() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count());
  }
  void note(std::string event) { events.push_back(std::move(event)); }

  void log(spdlog::source_loc, spdlog::level::level_enum, std::string_view message) override {
    note(fmt::format("log {}", message));
  }
  bool logs(spdlog::level::level_enum) const override { return true; }
  void begin_status(std::string_view text) override { note(fmt::format("status {}", text)); }
  void update_status(std::string_view text) override { note(fmt::format("status now {}", text)); }
  void end_status() override { note("status end"); }
  void countdown(std::string_view text, int seconds) override {
    note(fmt::format("countdown {} {}", text, seconds));
    advance(seconds);
  }
  void poll(const std::function<void()>& looks) override {
    note("poll begin");
    struct ending {
      scripted_operator& io;
      ~ending() { io.note("poll end"); }
    } end{*this};
    looks();
  }
  void pause(double seconds) override {
    note(fmt::format("pause {}", seconds));
    advance(seconds);
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  std::string choose(std::string_view question, const std::vector<ui::choice>&) override {
    throw std::logic_error("a wait asked: " + std::string(question));
  }
  bool confirm(std::string_view question) override {
    throw std::logic_error("a wait asked: " + std::string(question));
  }
  bool rehearsal() const override { return rehearsal_; }

 private:
  void advance(double seconds) {
    clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
  bool rehearsal_;
};

// A look that reports "look STATE" and reaches the state at its `reach_at`th
// call (1-based; 0: never); before that it reads `state`.
struct scripted_look {
  scripted_operator& io;
  int reach_at;
  std::string state = "pending";
  int calls = 0;

  wait_look operator()() {
    ++calls;
    const bool reached = reach_at > 0 && calls >= reach_at;
    io.note(fmt::format("look at {}s", io.seconds()));
    return {reached, reached ? "done" : state};
  }
};

TEST(fail_states, each_kind_fails_on_the_states_that_never_lead_to_its_goal) {
  struct {
    wait_kind kind;
    std::vector<std::string_view> fails;
    std::vector<std::string_view> goes_on;  // the goal and the states on the way
  } rows[] = {
      {wait_kind::launch, {"shutting-down", "terminated", "stopped"}, {"pending", "running", ""}},
      {wait_kind::stop,
       {"shutting-down", "terminated", "pending"},
       {"running", "stopping", "stopped", ""}},
      {wait_kind::stopping,
       {"shutting-down", "terminated", "pending", "running"},
       {"stopping", "stopped", ""}},
      {wait_kind::snapshot, {"error"}, {"pending", "completed", ""}},
      {wait_kind::snapshot_copy, {"error"}, {"pending", "completed", ""}},
      {wait_kind::new_volume, {"error", ""}, {"creating", "available"}},
      {wait_kind::detach, {"error", ""}, {"in-use", "available"}},
      {wait_kind::attach, {"error", ""}, {"available", "in-use"}},
      {wait_kind::verify,
       {"stopped", "stopping", "shutting-down", "terminated", "impaired"},
       {"pending", "running", "initializing", "insufficient-data", "ok", ""}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    EXPECT_THAT(fail_states(r.kind), ElementsAreArray(r.fails));
    for (const auto state : r.fails) EXPECT_TRUE(is_fail_state(r.kind, state)) << state;
    for (const auto state : r.goes_on) EXPECT_FALSE(is_fail_state(r.kind, state)) << state;
  }
}

// The states are matched as EC2 spells them; the callers lower the case.
TEST(fail_states, are_matched_exactly) {
  EXPECT_FALSE(is_fail_state(wait_kind::stop, "Terminated"));
  EXPECT_FALSE(is_fail_state(wait_kind::stop, "terminated "));
  EXPECT_FALSE(is_fail_state(wait_kind::snapshot, "err"));
}

TEST(duration_text, names_whole_minutes_in_minutes_and_the_rest_in_seconds) {
  struct {
    std::chrono::seconds length;
    const char* text;
  } rows[] = {
      {60s, "1 minute"},   {300s, "5 minutes"},   {120s, "2 minutes"}, {90s, "90 seconds"},
      {45s, "45 seconds"}, {301s, "301 seconds"}, {1s, "1 second"},    {0s, "0 seconds"},
  };
  for (const auto& r : rows) EXPECT_EQ(duration_text(r.length), r.text) << r.length.count();
}

// The fixed form: a countdown, then before each look its line and another
// countdown, until a look reaches the state.
TEST(wait_until, fixed_form_counts_down_before_every_look) {
  scripted_operator io;
  scripted_look look{io, 2};
  wait_spec spec;
  spec.countdown_text = "Waiting {} seconds...";
  spec.first_pause = 30;
  spec.period = 30;
  spec.pause_before_look = true;
  spec.before_each = [&] { io.note("before"); };
  spec.look = std::ref(look);

  EXPECT_EQ(wait_until(io, spec), 90);

  EXPECT_THAT(io.events,
              ElementsAre("poll begin", "countdown Waiting {} seconds... 30", "before",
                          "countdown Waiting {} seconds... 30", "look at 60s", "before",
                          "countdown Waiting {} seconds... 30", "look at 90s", "poll end"));
}

// The --poll-waits form: a look at once under the status line, a plain
// pause after each look that did not reach the state, none after the one
// that did.
TEST(wait_until, poll_form_looks_at_once_and_pauses_between_looks) {
  for (const int reach_at : {1, 3}) {
    SCOPED_TRACE(reach_at);
    scripted_operator io;
    scripted_look look{io, reach_at};
    wait_spec spec;
    spec.status = "Waiting for it";
    spec.look = std::ref(look);

    const long waited = wait_until(io, spec);

    std::vector<std::string> expected = {"poll begin", "status Waiting for it"};
    for (int i = 0; i < reach_at; ++i) {
      if (i > 0) expected.push_back("pause 2");
      expected.push_back(fmt::format("look at {}s", i * poll_seconds));
    }
    expected.insert(expected.end(), {"status end", "poll end"});
    EXPECT_EQ(io.events, expected);
    EXPECT_EQ(waited, (reach_at - 1) * poll_seconds);
  }
}

TEST(wait_until, without_a_look_the_first_pause_is_the_wait) {
  scripted_operator io;
  wait_spec spec;
  spec.countdown_text = "Waiting {} seconds...";
  spec.first_pause = 60;

  EXPECT_EQ(wait_until(io, spec), 60);
  EXPECT_THAT(io.events,
              ElementsAre("poll begin", "countdown Waiting {} seconds... 60", "poll end"));
}

// A look that throws ends the wait with its failure; the status line and
// the poll still close.
TEST(wait_until, a_failing_look_ends_the_wait_and_closes_the_status_line) {
  scripted_operator io;
  int looks = 0;
  wait_spec spec;
  spec.status = "Waiting for it";
  spec.look = [&]() -> wait_look {
    if (++looks == 2) throw std::runtime_error("it is gone");
    return {false, "pending"};
  };

  try {
    wait_until(io, spec);
    ADD_FAILURE() << "the failure did not end the wait";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "it is gone");
  }
  EXPECT_EQ(looks, 2);
  EXPECT_THAT(io.events, ElementsAre("poll begin", "status Waiting for it", "pause 2", "status end",
                                     "poll end"));
}

// Giving up is checked after each look that did not reach the state: the
// look at the limit is the last, and the text names what it found.
TEST(wait_until, gives_up_at_the_first_look_at_or_past_the_limit) {
  struct {
    const char* name;
    bool own_text;
    const char* message;
  } rows[] = {
      {"its own text", true, "still <pending> after 10 seconds"},
      {"the default text", false, "Gave up after 10 seconds"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scripted_operator io;
    scripted_look look{io, 0};
    wait_spec spec;
    spec.look = std::ref(look);
    spec.give_up_after = 10s;
    if (r.own_text)
      spec.gave_up = [&](const wait_look& found) {
        return fmt::format("still <{}> after {} seconds", found.state, io.seconds());
      };

    try {
      wait_until(io, spec);
      ADD_FAILURE() << "the wait did not give up";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
    EXPECT_EQ(look.calls, 6) << "looks at 0, 2, ..., 10 s";
    EXPECT_EQ(io.seconds(), 10);
  }
}

// A look that reaches the state at the limit is a success, not a give-up.
TEST(wait_until, reaching_the_state_at_the_limit_is_not_giving_up) {
  scripted_operator io;
  scripted_look look{io, 6};
  wait_spec spec;
  spec.look = std::ref(look);
  spec.give_up_after = 10s;

  EXPECT_EQ(wait_until(io, spec), 10);
}

// still_waiting is called once, after the first look at or past warn_after,
// with what that look found; the wait goes on to its end.
TEST(wait_until, warns_once_when_the_wait_has_lasted_warn_after) {
  scripted_operator io;
  std::vector<std::string> warnings;
  int looks = 0;
  wait_spec spec;
  spec.look = [&]() -> wait_look {
    ++looks;
    const long at = io.seconds();
    return {at >= 20, fmt::format("pending at {}s", at)};
  };
  spec.warn_after = 7s;
  spec.still_waiting = [&](const wait_look& found) { warnings.push_back(found.state); };

  EXPECT_EQ(wait_until(io, spec), 20);

  EXPECT_THAT(warnings, ElementsAre("pending at 8s"));
  EXPECT_EQ(looks, 11);
}

TEST(wait_until, warn_after_zero_never_warns) {
  scripted_operator io;
  int warnings = 0;
  scripted_look look{io, 200};
  wait_spec spec;
  spec.look = std::ref(look);
  spec.still_waiting = [&](const wait_look&) { ++warnings; };

  EXPECT_EQ(wait_until(io, spec), 398);
  EXPECT_EQ(warnings, 0);
}

// Under a rehearsal nothing was done for real, so there is nothing to wait
// for: one look, in either form, and no pause after it.
TEST(wait_until, a_rehearsal_looks_once_and_goes_on) {
  for (const bool pause_before_look : {false, true}) {
    SCOPED_TRACE(pause_before_look);
    scripted_operator io(/*rehearsal=*/true);
    scripted_look look{io, 0};
    int warnings = 0;
    wait_spec spec;
    spec.pause_before_look = pause_before_look;
    spec.look = std::ref(look);
    spec.give_up_after = 1s;
    spec.warn_after = 1s;
    spec.still_waiting = [&](const wait_look&) { ++warnings; };

    wait_until(io, spec);

    EXPECT_EQ(look.calls, 1);
    EXPECT_EQ(warnings, 0);
    const auto pauses = std::count_if(io.events.begin(), io.events.end(),
                                      [](const auto& e) { return e.starts_with("pause"); });
    EXPECT_EQ(pauses, pause_before_look ? 1 : 0);
  }
}

}  // namespace
}  // namespace restore

namespace restore {
namespace {

// A wait with its step: one status line for the whole wait, telling the
// step, the time spent in it and, second by second in a fixed pause, the
// time left (or until the next look).
TEST(wait_until, a_step_shows_where_it_is_how_long_it_took_and_what_is_left) {
  scripted_operator fixed_io;
  wait_spec fixed;
  fixed.step = "step 4 of 6: waiting before attaching";
  fixed.countdown_text = "Waiting {} seconds...";
  fixed.first_pause = 3;
  EXPECT_EQ(wait_until(fixed_io, fixed), 3);
  EXPECT_THAT(
      fixed_io.events,
      ElementsAre("poll begin", "status step 4 of 6: waiting before attaching (3 s left)",
                  "status now step 4 of 6: waiting before attaching (3 s "
                  "left)",
                  "pause 1",
                  "status now step 4 of 6: waiting before attaching (1 s in this step, 2 s "
                  "left)",
                  "pause 1",
                  "status now step 4 of 6: waiting before attaching (2 s in this step, 1 s "
                  "left)",
                  "pause 1", "status now step 4 of 6: waiting before attaching (3 s in this step)",
                  "status end", "poll end"));

  scripted_operator polled_io;
  scripted_look look{polled_io, 2};
  wait_spec polled;
  polled.step = "step 3 of 6: waiting for i-1 to stop";
  polled.countdown_text = "Waiting {} seconds...";
  polled.first_pause = 1;
  polled.period = 61;
  polled.pause_before_look = true;
  polled.look = std::ref(look);
  EXPECT_EQ(wait_until(polled_io, polled), 123);
  // The times as the status line last showed them before each look.
  std::vector<std::string> before_looks;
  for (std::size_t i = 1; i < polled_io.events.size(); ++i)
    if (polled_io.events[i].starts_with("look at")) before_looks.push_back(polled_io.events[i - 1]);
  EXPECT_THAT(
      before_looks,
      ElementsAre("status now step 3 of 6: waiting for i-1 to stop (1 min 02 s in this step)",
                  "status now step 3 of 6: waiting for i-1 to stop (2 min 03 s in this step)"));
  EXPECT_THAT(polled_io.events,
              ::testing::Contains("status now step 3 of 6: waiting for i-1 to stop (2 s in this "
                                  "step, next look in 1 min 00 s)"));
}

// One list numbers every step: the clone's launch, the snapshot copies of a
// restore into another region, --verify and --wait-initialized are steps of
// their own only where the attempt takes them.
TEST(attempt_steps, number_each_wait_by_mode_and_options) {
  struct {
    restore_mode mode;
    bool verify;
    step s;
    const char* text;
    bool copies = false;
    bool wait_initialized = false;
  } rows[] = {
      {restore_mode::in_place, false, step::stop_target, "step 3 of 6: waiting for i-1 to stop"},
      {restore_mode::existing_target, false, step::stop_target,
       "step 3 of 6: waiting for i-1 to stop"},
      {restore_mode::new_clone, false, step::stop_target, "step 4 of 7: waiting for i-1 to stop"},
      {restore_mode::new_clone, true, step::verify_target, "step 8 of 8: waiting for i-1 to stop"},
      {restore_mode::in_place, false, step::snapshots_ready,
       "step 1 of 6: waiting for i-1 to stop"},
      {restore_mode::new_clone, false, step::copy_snapshots, "step 2 of 8: waiting for i-1 to stop",
       true},
      {restore_mode::new_clone, false, step::stop_target, "step 5 of 8: waiting for i-1 to stop",
       true},
      {restore_mode::existing_target, true, step::wait_initialized,
       "step 8 of 8: waiting for i-1 to stop", false, true},
      // A step the attempt does not take has no number.
      {restore_mode::in_place, false, step::launch_clone, "waiting for i-1 to stop"},
      {restore_mode::in_place, false, step::verify_target, "waiting for i-1 to stop"},
      {restore_mode::in_place, false, step::copy_snapshots, "waiting for i-1 to stop"},
      {restore_mode::in_place, false, step::wait_initialized, "waiting for i-1 to stop"},
  };
  for (const auto& r : rows) {
    cli_args args;
    args.mode = r.mode;
    args.verify = r.verify;
    if (r.copies) args.target_region = "us-west-2";
    args.wait_initialized = r.wait_initialized;
    EXPECT_EQ(step_text(args, r.s, "waiting for i-1 to stop"), r.text) << r.text;
  }
}

TEST(wait_until, clock_text_names_seconds_then_minutes) {
  EXPECT_EQ(clock_text(0s), "0 s");
  EXPECT_EQ(clock_text(59s), "59 s");
  EXPECT_EQ(clock_text(60s), "1 min 00 s");
  EXPECT_EQ(clock_text(3725s), "62 min 05 s");
}

}  // namespace
}  // namespace restore
