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
  std::optional<std::string> profile;  // only when given on the command line
  std::string source_instance_id;
  restore_mode mode = restore_mode::new_clone;
};

// The block as plain text, lines ending in '\n'; empty when nothing changed.
std::string render_change_report(const change_ledger& ledger, const report_context& context);

// The same as JSON (schema in the README); `exit_status` is the process's.
nlohmann::json change_report_json(const change_ledger& ledger, const report_context& context,
                                  int exit_status);

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so that a reader sees the whole file or none. Throws std::runtime_error naming the path on failure.
void write_report_file(const std::string& path, const std::string& text);

}  // namespace restore
