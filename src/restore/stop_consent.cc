// The last question before an instance that exists is stopped. A stray key
// in the menu once restored production in place; now the plan is shown,
// and the stop waits for a typed yes (or --yes on the command line).
#include <fmt/format.h>

#include "restore/phases.h"

namespace restore {

std::optional<std::string> name_tag(const cloud::instance& inst) {
  if (!inst.Tags) return std::nullopt;
  for (const auto& t : *inst.Tags)
    if (t.Key == "Name") return t.Value;
  return std::nullopt;
}

bool stop_needs_consent(const cli_args& args) {
  return args.mode != restore_mode::new_clone && !args.dry_run && !args.yes;
}

void confirm_stop(const attempt_context& ctx, const target& to, std::string_view plan) {
  // A new clone is the tool's own: nothing that exists is stopped.
  if (ctx.mode() == restore_mode::new_clone) return;
  auto& io = ctx.io;
  const std::string question = fmt::format("Stop instance {} ({}) and replace its volumes? [y/N]",
                                           to.instance_id, to.name.value_or("no Name tag"));
  if (ctx.args.dry_run) {
    IO_INFO(io, "Dry run: \"{}\" is not asked; a real run asks it here (--yes: it does not)",
            question);
    return;
  }
  if (ctx.args.yes) {
    IO_INFO(io, "--yes: instance {} is stopped without asking", to.instance_id);
    return;
  }
  // Without a terminal the run has already ended, asking for --yes, before
  // anything changed; this is the last guard.
  if (!io.can_ask()) end_process(2, "no consent to stop the instance, and nobody to ask");
  if (io.confirm_after(plan, question)) return;
  IO_INFO(io, "Instance {} was not stopped: the restore ends here", to.instance_id);
  end_process(1, "the operator declined to stop the instance");
}

}  // namespace restore
