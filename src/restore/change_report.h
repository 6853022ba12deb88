// The change report: what this process changed, what is now where, and the
// AWS CLI commands that would put the previous volumes back. Printed at
// every end of a run that changed something; nothing in it is ever run.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "restore/change_ledger.h"
#include "restore/restore_mode.h"

namespace restore {

struct report_context {
  std::string region;
  std::optional<std::string> profile;  // -p, else AWS_PROFILE...; none: the CLI's default
  std::string source_instance_id;
  restore_mode mode = restore_mode::new_clone;
  std::string tool_version = {};  // the version line
  // When the process started and when the report was made; unset, not shown.
  std::optional<std::chrono::system_clock::time_point> started = {};
  std::optional<std::chrono::system_clock::time_point> ended = {};
};

// The way back: AWS CLI commands, printed only, in the order they would be
// run. Those that remove what the run made come after every other one and
// are marked to be run only "after you have checked them": a new volume, a
// launch volume, whatever another kind of change leaves behind.
class way_back {
 public:
  struct step {
    std::string command;
    std::string about;  // after checking: what it removes and why it is there
  };

  // A step that puts something back as it was.
  void add(std::string command);
  // A step that removes something this run made; `about` says what it is
  // ("vol-1, created by this run from snap-1"). Each kind of change that
  // leaves something behind adds its removal through this one call.
  void add_after_checking(std::string command, std::string about);

  const std::vector<std::string>& commands() const { return commands_; }
  const std::vector<step>& after_checking() const { return after_checking_; }

 private:
  std::vector<std::string> commands_;
  std::vector<step> after_checking_;
};

// The mark on every step of way_back::after_checking().
inline constexpr const char* after_checking_mark = "after you have checked them";

// The way back from what `ledger` recorded.
way_back way_back_from(const change_ledger& ledger, const report_context& context);

// The block as plain text, lines ending in '\n'; empty when nothing changed.
std::string render_change_report(const change_ledger& ledger, const report_context& context);

// The same as JSON (schema in the README); `exit_status` is the process's.
nlohmann::json change_report_json(const change_ledger& ledger, const report_context& context,
                                  int exit_status);

// The JSON text of a report: invalid UTF-8 from the service or the command
// line is carried as U+FFFD rather than stopping the report.
std::string report_json_text(const nlohmann::json& report);

// Why `path` can take no report ("it is a folder", "it is a block device",
// ...), or empty when it can: a new or regular file, a character device, a
// FIFO or a socket, a link to one of them or to a file or to nothing.
std::string report_file_refusal(const std::string& path);

// Writes `text` to `path`. A new or regular file is replaced through a
// temporary file in the same folder (created afresh, never through a link),
// fsync'd and renamed, so that a reader sees the whole file or none; a
// character device, FIFO or socket is written into as a shell's `>` would;
// anything else is refused and left as it is. A link is written through
// only to a device, FIFO or socket; a link to a file is replaced itself,
// the file it names left as it was. Throws std::runtime_error naming the path on failure.
void write_report_file(const std::string& path, const std::string& text);

}  // namespace restore
