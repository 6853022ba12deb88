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

#include "support/ui_env.h"
#include "ui/env.h"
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
  ui_script()
      : sink_(std::make_shared<capture_sink>()),
        console_(std::tmpfile()),
        env_(scripted_env(console_, sink_, *this)) {}

  ~ui_script() {
    env_.reset();
    if (console_) std::fclose(console_);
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
  // The console into the file, records to the console handler and the
  // capture at DEBUG, waits recorded, list prompts answered from the script.
  static std::unique_ptr<ui::scoped_env> scripted_env(std::FILE* console,
                                                      std::shared_ptr<capture_sink> sink,
                                                      ui_script& script) {
    ui::env e = test_support::test_env(console);
    e.debug_mode = true;
    e.log_sinks = {ui::get_rich_logging_handler(false), std::move(sink)};
    e.sleep = [&script](std::chrono::duration<double> d) { script.sleeps.push_back(d.count()); };
    e.choose = [&script](std::string_view message, const std::vector<ui::choice>& choices) {
      script.asked.push_back({std::string(message), choices});
      if (script.answers.empty())
        throw std::logic_error("no scripted answer for: " + std::string(message));
      std::string answer = script.answers.front();
      script.answers.pop_front();
      return answer;
    };
    return std::make_unique<ui::scoped_env>(std::move(e));
  }

  std::shared_ptr<capture_sink> sink_;
  std::FILE* console_;
  std::unique_ptr<ui::scoped_env> env_;
};

}  // namespace restore::testing
