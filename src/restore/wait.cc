#include "restore/wait.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace restore {

namespace {

using namespace std::string_view_literals;

// The one table of states that end a wait with a failure. A stop fails on
// "pending" too: an instance pending after a stop was asked has been
// started again by someone else.
constexpr std::array launch_fails = {"shutting-down"sv, "terminated"sv, "stopped"sv};
constexpr std::array stop_fails = {"shutting-down"sv, "terminated"sv, "pending"sv};
// Right after StopInstances EC2 may still say running; once the target has
// been seen stopping, running again means it was started by someone else.
constexpr std::array stopping_fails = {"shutting-down"sv, "terminated"sv, "pending"sv, "running"sv};
constexpr std::array snapshot_fails = {"error"sv};
constexpr std::array volume_fails = {"error"sv, ""sv};
// The instance states a started target only reaches when it will not run,
// and the one status a check fails with.
constexpr std::array verify_fails = {"stopped"sv, "stopping"sv, "shutting-down"sv, "terminated"sv,
                                     "impaired"sv};
// A volume's initialization only ends in complete; one EC2 stops listing
// is gone.
constexpr std::array initialization_fails = {""sv};

}  // namespace

std::span<const std::string_view> fail_states(wait_kind kind) {
  switch (kind) {
    case wait_kind::launch:
      return launch_fails;
    case wait_kind::stop:
      return stop_fails;
    case wait_kind::stopping:
      return stopping_fails;
    case wait_kind::snapshot:
    case wait_kind::snapshot_copy:
      return snapshot_fails;
    case wait_kind::new_volume:
    case wait_kind::detach:
    case wait_kind::attach:
      return volume_fails;
    case wait_kind::verify:
      return verify_fails;
    case wait_kind::initialization:
      return initialization_fails;
  }
  return {};
}

bool is_fail_state(wait_kind kind, std::string_view state) {
  const auto states = fail_states(kind);
  return std::find(states.begin(), states.end(), state) != states.end();
}

std::string duration_text(std::chrono::seconds length) {
  const long s = static_cast<long>(length.count());
  if (s >= 60 && s % 60 == 0) return fmt::format("{} minute{}", s / 60, s == 60 ? "" : "s");
  return fmt::format("{} second{}", s, s == 1 ? "" : "s");
}

std::string clock_text(std::chrono::seconds length) {
  const long s = static_cast<long>(length.count());
  if (s < 60) return fmt::format("{} s", s);
  return fmt::format("{} min {:02} s", s / 60, s % 60);
}

long wait_until(ui::operator_io& io, const wait_spec& spec) {
  const auto started = io.now();
  const auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(io.now() - started);
  };
  const bool stepped = !spec.step.empty();
  // A fixed wait has a length; a pause before a look only says when it
  // comes.
  const bool fixed = !spec.look;
  // No time spent yet goes unsaid: the line a log keeps of a wait's start
  // tells only what is ahead.
  const auto step_status = [&](std::optional<int> left) {
    std::vector<std::string> times;
    if (waited().count() > 0) times.push_back(clock_text(waited()) + " in this step");
    if (left)
      times.push_back(fixed ? clock_text(std::chrono::seconds(*left)) + " left"
                            : "next look in " + clock_text(std::chrono::seconds(*left)));
    return times.empty() ? spec.step : fmt::format("{} ({})", spec.step, fmt::join(times, ", "));
  };
  const auto pause = [&](double seconds) {
    if (seconds <= 0) return;
    if (!stepped) {
      if (!spec.countdown_text.empty())
        io.countdown(spec.countdown_text, static_cast<int>(seconds));
      else
        io.pause(seconds);
      return;
    }
    if (io.rehearsal()) return;
    if (spec.countdown_text.empty()) {
      io.update_status(step_status(std::nullopt));
      io.pause(seconds);
      return;
    }
    for (int left = static_cast<int>(seconds); left >= 1; --left) {
      io.update_status(step_status(left));
      io.pause(1.0);
    }
    io.update_status(step_status(std::nullopt));
  };
  // Without a terminal the status line shows once; a long wait says now and
  // then where it has got to.
  auto last_told = started;
  const auto tell_progress = [&] {
    if (!stepped || io.redraws_status() || io.now() - last_told < std::chrono::seconds(30)) return;
    last_told = io.now();
    IO_INFO(io, "{}", step_status(std::nullopt));
  };
  const auto run = [&] {
    pause(spec.first_pause);
    if (!spec.look) return;
    bool warned = false;
    for (;;) {
      if (spec.pause_before_look) {
        if (spec.before_each) spec.before_each();
        pause(spec.period);
      }
      const wait_look found = spec.look();
      if (found.reached || io.rehearsal()) return;
      const auto so_far = waited();
      if (spec.give_up_after.count() > 0 && so_far >= spec.give_up_after)
        throw std::runtime_error(spec.gave_up ? spec.gave_up(found)
                                              : "Gave up after " + duration_text(so_far));
      if (!warned && spec.warn_after.count() > 0 && so_far >= spec.warn_after) {
        warned = true;
        if (spec.still_waiting) spec.still_waiting(found);
      }
      tell_progress();
      if (!spec.pause_before_look) pause(spec.period);
    }
  };
  io.poll([&] {
    if (stepped) {
      const double first = spec.first_pause > 0     ? spec.first_pause
                           : spec.pause_before_look ? spec.period
                                                    : 0;
      const bool counted = !spec.countdown_text.empty() && first > 0;
      ui::under_status(
          io, step_status(counted ? std::optional<int>(static_cast<int>(first)) : std::nullopt),
          run);
    } else if (spec.status.empty()) {
      run();
    } else {
      ui::under_status(io, spec.status, run);
    }
  });
  return static_cast<long>(waited().count());
}

}  // namespace restore
