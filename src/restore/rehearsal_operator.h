// The operator of a dry run: nothing is done for real, so no wait has
// anything to wait for and each looks once. While the dry run walks the
// changes against placeholders it is also quiet: their INFO lines, status
// lines and countdowns would tell of things that did not happen.
// Warnings and errors still reach the operator.
#pragma once

#include "ui/operator_io.h"

namespace restore {

class rehearsal_operator final : public ui::operator_io {
 public:
  enum class shown { everything, warnings_only };
  rehearsal_operator(ui::operator_io& inner, shown what) : inner_(inner), what_(what) {}

  void log(spdlog::source_loc where, spdlog::level::level_enum level,
           std::string_view message) override {
    if (logs(level)) inner_.log(where, level, message);
  }
  bool logs(spdlog::level::level_enum level) const override {
    if (what_ == shown::warnings_only && level < spdlog::level::warn) return false;
    return inner_.logs(level);
  }
  void begin_status(std::string_view text) override {
    if (what_ == shown::everything) inner_.begin_status(text);
  }
  void update_status(std::string_view text) override {
    if (what_ == shown::everything) inner_.update_status(text);
  }
  void end_status() override {
    if (what_ == shown::everything) inner_.end_status();
  }
  bool redraws_status() const override { return inner_.redraws_status(); }
  void countdown(std::string_view, int) override {}
  void poll(const std::function<void()>& looks) override { looks(); }
  void pause(double) override {}
  std::chrono::steady_clock::time_point now() override { return inner_.now(); }
  std::string choose(std::string_view question, const std::vector<ui::choice>& items) override {
    return inner_.choose(question, items);
  }
  bool confirm(std::string_view question) override { return inner_.confirm(question); }
  bool can_ask() const override { return inner_.can_ask(); }
  bool rehearsal() const override { return true; }

 private:
  ui::operator_io& inner_;
  shown what_;
};

}  // namespace restore
