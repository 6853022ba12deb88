// The change report: what this process changed, what is now where, and the
// AWS CLI commands that would put the previous volumes back. Printed at
// every end of a run that changed something; nothing in it is ever run.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "restore/change_ledger.h"
#include "restore/restore_mode.h"

namespace restore {

struct report_context {
  std::string region;
  std::optional<std::string> profile;  // -p, else AWS_PROFILE; none: the CLI's default
  std::string source_instance_id;
  restore_mode mode = restore_mode::new_clone;
};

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
