// An operator for the steps' tests: every record, status line and pause as
// one list of events, on a fake clock that only the pauses move. A step
// that asks anything fails the test.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ui/operator_io.h"

namespace restore::testing {

// Every record, status line and pause as one list of events.
class recording_operator final : public ui::operator_io {
 public:
  explicit recording_operator(bool rehearsal = false) : rehearsal_(rehearsal) {}

  std::vector<std::string> events;
  std::chrono::steady_clock::time_point clock{};

  // The log records alone, as "LEVEL text".
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.starts_with("INFO ") || e.starts_with("WARNING ") || e.starts_with("ERROR "))
        out.push_back(e);
    return out;
  }

  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.starts_with(prefix)) out.push_back(e);
    return out;
  }

  void log(spdlog::source_loc, spdlog::level::level_enum level, std::string_view text) override {
    events.push_back(fmt::format("{} {}",
                                 level == spdlog::level::err    ? "ERROR"
                                 : level == spdlog::level::warn ? "WARNING"
                                                                : "INFO",
                                 text));
  }
  bool logs(spdlog::level::level_enum) const override { return true; }
  void begin_status(std::string_view text) override {
    events.push_back(fmt::format("status {}", text));
  }
  void update_status(std::string_view text) override {
    events.push_back(fmt::format("status now {}", text));
  }
  void end_status() override { events.push_back("status end"); }
  void countdown(std::string_view, int seconds) override { pause(seconds); }
  void poll(const std::function<void()>& looks) override { looks(); }
  void pause(double seconds) override {
    events.push_back(fmt::format("pause {}", seconds));
    clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  std::string choose(std::string_view question, const std::vector<ui::choice>&) override {
    throw std::logic_error("asked: " + std::string(question));
  }
  bool confirm(std::string_view question) override {
    throw std::logic_error("asked: " + std::string(question));
  }
  bool rehearsal() const override { return rehearsal_; }

 private:
  bool rehearsal_;
};

}  // namespace restore::testing
