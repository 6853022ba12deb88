// The terminal side of a phase test: log records captured (level and
// message), list prompts answered from a script (and what was asked
// recorded), sleeps recorded and returned at once, and the console written
// to a temporary file so that status lines can be read back. Everything is
// put back when the script goes out of scope.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "ui/clock.h"
#include "ui/console.h"
#include "ui/log.h"
#include "ui/prompts.h"

namespace restore::testing {

struct log_line {
  spdlog::level::level_enum level;
  std::string message;
  friend bool operator==(const log_line&, const log_line&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const log_line& line) {
  return out << spdlog::level::to_string_view(line.level).data() << " \"" << line.message << '"';
}

class capture_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<log_line> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

struct asked_prompt {
  std::string message;
  std::vector<ui::choice> choices;
};

class ui_script {
 public:
  ui_script() : sink_(std::make_shared<capture_sink>()), console_(std::tmpfile()) {
    logger_level_ = ui::logger()->level();
    ui::logger()->sinks().push_back(sink_);
    ui::logger()->set_level(spdlog::level::debug);
    previous_sleep_ = ui::set_sleep_impl(
        [this](std::chrono::duration<double> d) { sleeps.push_back(d.count()); });
    previous_prompt_ = ui::set_list_prompt_handler(
        [this](std::string_view message, const std::vector<ui::choice>& choices) {
          asked.push_back({std::string(message), choices});
          if (answers.empty())
            throw std::logic_error("no scripted answer for: " + std::string(message));
          std::string answer = answers.front();
          answers.pop_front();
          return answer;
        });
    ui::set_console_output(console_, false);
  }

  ~ui_script() {
    ui::set_console_output(stdout, false);
    if (console_) std::fclose(console_);
    ui::set_list_prompt_handler(previous_prompt_);
    ui::set_sleep_impl(previous_sleep_);
    auto& sinks = ui::logger()->sinks();
    std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    ui::logger()->set_level(logger_level_);
  }

  ui_script(const ui_script&) = delete;
  ui_script& operator=(const ui_script&) = delete;

  std::deque<std::string> answers;  // the operator's answers, in order
  std::vector<asked_prompt> asked;  // every list prompt shown
  std::vector<double> sleeps;       // seconds, every wait in order

  const std::vector<log_line>& log() const { return sink_->lines; }

  std::vector<log_line> log_at_least(spdlog::level::level_enum level) const {
    std::vector<log_line> out;
    for (const auto& line : sink_->lines)
      if (line.level >= level) out.push_back(line);
    return out;
  }

  // Everything the console showed: printed lines and status lines.
  std::string console_text() const {
    std::fflush(console_);
    std::string text;
    std::rewind(console_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, console_)) > 0) text.append(buffer, n);
    std::fseek(console_, 0, SEEK_END);
    return text;
  }

 private:
  std::shared_ptr<capture_sink> sink_;
  std::FILE* console_;
  spdlog::level::level_enum logger_level_;
  ui::sleep_impl previous_sleep_;
  ui::list_prompt_handler previous_prompt_;
};

}  // namespace restore::testing
