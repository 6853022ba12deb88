// Answers given in advance, on the command line, to the questions a restore
// asks: which restore point, and (when no current volume matches) which
// snapshot is the root and under which device it boots. A question with an
// answer here is not asked; one without is asked on the terminal as ever.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "restore/restore_plan.h"
#include "restore/restore_point.h"

namespace restore {

struct prompt_answers {
  std::optional<std::string> restore_point;  // a key, or "latest"
  std::optional<std::string> root_snapshot;
  std::optional<std::string> root_device;
};

// The process's answers; set once from the options before the first attempt.
prompt_answers& answers();

// "YYYY-MM-DD HH:00:00" from the forms the options accept ("YYYY-MM-DD
// HH:00:00", "YYYY-MM-DD HH:00", "latest" as it is); nullopt when the text
// is none of them.
std::optional<std::string> normalize_restore_point_key(const std::string& text);

// The chosen restore point's key: the answer when there is one (an answer
// that names no restore point ends the attempt with one ERROR line naming
// the nearest ones, status 1), else the operator's choice from the menu.
std::string choose_restore_point(const std::vector<restore_point>& points,
                                 const std::vector<cloud::snapshot>& listing);

// The two root questions, answered or asked. `root_volume_choices` are the
// menu of the first question (value: original volume ID).
struct root_answer {
  std::string volume_id;
  std::string device_name;
};
root_answer choose_root(const volumes_data& plan, const std::vector<ui::choice>& volume_choices,
                        const std::vector<ui::choice>& device_choices);

// Whether choose_root was needed in this attempt; reset per attempt.
bool root_was_asked();
void reset_root_asked();

}  // namespace restore
