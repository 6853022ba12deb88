// The operator on this terminal: the program's logger and console, the
// spinner and countdowns, the program's sleep (Ctrl-C ends it) and the
// prompts. Made once in main; it holds nothing but the keys-off-screen
// state of a poll in progress.
#pragma once

#include <optional>

#include "ui/console.h"
#include "ui/operator_io.h"

namespace ui {

class terminal_operator final : public operator_io {
 public:
  void log(spdlog::source_loc where, spdlog::level::level_enum level,
           std::string_view message) override;
  bool logs(spdlog::level::level_enum level) const override;
  void begin_status(std::string_view text) override;
  void update_status(std::string_view text) override;
  void end_status() override;
  bool redraws_status() const override;
  void countdown(std::string_view text, int seconds) override;
  void poll(const std::function<void()>& looks) override;
  void pause(double seconds) override;
  std::chrono::steady_clock::time_point now() override;
  std::string choose(std::string_view question, const std::vector<choice>& items) override;
  bool confirm(std::string_view question) override;
  bool confirm_after(std::string_view shown, std::string_view question) override;
  bool can_ask() const override;

 private:
  int polls_ = 0;
  // From a poll's first pause to its end: the calls and log lines between
  // two pauses are part of the wait, and keys typed then are not echoed.
  std::optional<quiet_input> quiet_;
};

}  // namespace ui
