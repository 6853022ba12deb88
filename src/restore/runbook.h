// Answers given in advance, on the command line, to the questions a restore
// asks: which restore point, and (when no current volume matches) which
// snapshot is the root and under which device it boots. A question with an
// answer here is not asked; one without is asked on the terminal as ever.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "restore/attempt.h"
#include "restore/cli_args.h"
#include "restore/restore_point.h"
#include "ui/operator_io.h"

namespace restore {

// None given means every question is asked.
struct prompt_answers {
  std::optional<std::string> restore_point;  // a key, or "latest"
  std::optional<std::string> root_snapshot;
  std::optional<std::string> root_device;
};

// The answers the command line gives.
prompt_answers given_answers(const cli_args& args);

// "YYYY-MM-DD HH:00:00" from the forms the options accept ("YYYY-MM-DD
// HH:00:00", "YYYY-MM-DD HH:00", "YYYY-MM-DDTHH:00:00Z", "latest" as it
// is); nullopt when the text is none of them or names no calendar hour.
std::optional<std::string> normalize_restore_point_key(const std::string& text);

// The chosen restore point's key: the answer when there is one (an answer
// that names no restore point ends the attempt with one ERROR line naming
// the nearest ones, status 1), else the operator's choice from the menu.
// `menu` makes the menu of `points`, only when it is shown.
std::string pick_restore_point(ui::operator_io& io, const std::vector<restore_point>& points,
                               const std::function<std::vector<ui::choice>()>& menu,
                               const prompt_answers& answers);

// Without anyone to ask (a script's run) every question must have its
// answer on the command line. Those that have none (the restore point, the
// root snapshot and device when a restore point matches no current volume,
// consent to stop an existing instance) go into one ERROR line, each with
// its option, and the attempt ends with status 2, before any change.
void require_answers_without_terminal(const attempt_context& ctx, const discovered& source,
                                      const std::vector<restore_point>& points,
                                      const std::vector<cloud::snapshot>& listing);

// The two root questions, answered or asked. `root_volume_choices` are the
// menu of the first question (value: original volume ID).
struct root_answer {
  std::string volume_id;
  std::string device_name;
};
root_answer choose_root(ui::operator_io& io, const std::vector<chosen_snapshot>& snapshots,
                        const prompt_answers& answers,
                        const std::vector<ui::choice>& volume_choices,
                        const std::vector<ui::choice>& device_choices);

}  // namespace restore
