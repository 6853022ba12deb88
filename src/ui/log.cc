#include "ui/log.h"

#include <mutex>
#include <string>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "ui/console.h"
#include "ui/terminal.h"

namespace ui {

namespace {

std::string_view base_name(const char* path) {
  std::string_view name(path == nullptr ? "" : path);
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Renders a record through the console so that it lands above the status
// line. The formatter gives the message alone; the text is never read as
// markup, whatever brackets or braces it holds.
class console_log_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit console_log_sink(bool debug_mode)
      : spdlog::sinks::base_sink<std::mutex>(std::make_unique<spdlog::pattern_formatter>("%v")),
        debug_mode_(debug_mode) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string text(formatted.data(), formatted.size());
    // The formatter ends the record with one line break; print adds its own.
    if (text.ends_with(spdlog::details::os::default_eol))
      text.resize(text.size() - std::string_view(spdlog::details::os::default_eol).size());

    const bool styled = detail::console_styled();
    if (styled && msg.level >= spdlog::level::err)
      text = "\x1b[1;31m" + text + "\x1b[0m";
    else if (styled && msg.level == spdlog::level::warn)
      text = "\x1b[33m" + text + "\x1b[0m";
    // Without colour the severity is told in words, so that a log file or
    // a NO_COLOR terminal still tells an error from any other line.
    else if (msg.level >= spdlog::level::err)
      text.insert(0, "ERROR: ");
    else if (msg.level == spdlog::level::warn)
      text.insert(0, "WARNING: ");

    if (debug_mode_ && !msg.source.empty()) {
      // The location goes after the first line, so a multi-line record
      // keeps its later lines as they are.
      std::string location = "  (" + std::string(base_name(msg.source.filename)) + ":" +
                             std::to_string(msg.source.line) + ")";
      if (styled) location = "\x1b[2m" + location + "\x1b[0m";
      const std::size_t first_break = text.find('\n');
      text.insert(first_break == std::string::npos ? text.size() : first_break, location);
    }
    print(text);
  }

  void flush_() override {}

 private:
  bool debug_mode_;
};

std::shared_ptr<spdlog::logger>& the_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto created =
        std::make_shared<spdlog::logger>(base::logger_name, get_rich_logging_handler(false));
    created->set_level(spdlog::level::info);
    if (!spdlog::get(base::logger_name)) spdlog::register_logger(created);
    return created;
  }();
  return logger;
}

// A record logged before init_logger still reaches the console.
[[maybe_unused]] const base::logger_maker previous_maker =
    base::set_logger_maker([] { return the_logger(); });

}  // namespace

spdlog::sink_ptr get_rich_logging_handler(bool debug_mode) {
  return std::make_shared<console_log_sink>(debug_mode);
}

void init_logger(bool debug_mode) {
  spdlog::logger& configured = *the_logger();
  configured.sinks().clear();
  configured.sinks().push_back(get_rich_logging_handler(debug_mode));
  configured.set_level(debug_mode ? spdlog::level::debug : spdlog::level::info);
}

spdlog::logger* logger() { return the_logger().get(); }

}  // namespace ui
