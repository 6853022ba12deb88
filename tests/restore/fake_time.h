// A clock that only the waits move, for the step tests: made after a
// phase_timeline (or a ui_script), whose recorded sleeps it keeps, each
// sleep also moves the time the waits read.
//
//   phase_timeline t;
//   fake_time clock;  // after t: restored before it
//   ... run the step ...
//   EXPECT_EQ(clock.seconds(), 600);
#pragma once

#include <chrono>
#include <optional>

#include "ui/clock.h"
#include "ui/env.h"

namespace restore::testing {

struct fake_time {
  fake_time() {
    ui::env e = ui::current_env();
    e.now = [this] { return now; };
    recorder = e.sleep;
    e.sleep = [this](std::chrono::duration<double> d) {
      now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
      recorder(d);
    };
    env.emplace(std::move(e));
  }
  ~fake_time() { env.reset(); }
  fake_time(const fake_time&) = delete;
  fake_time& operator=(const fake_time&) = delete;

  long seconds() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  }

  std::chrono::steady_clock::time_point now{};
  ui::sleep_impl recorder;
  std::optional<ui::scoped_env> env;
};

}  // namespace restore::testing
