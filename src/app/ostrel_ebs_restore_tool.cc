#include "app/ostrel_ebs_restore_tool.h"

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/driver.h"
#include "app/options.h"
#include "app/run_loop.h"
#include "app/run_report.h"
#include "ui/interrupt.h"
#include "ui/terminal_operator.h"
#include "ui/user_interface.h"

namespace app {

int tool_main(int argc, char** argv, ui::env env) {
  ui::install_interrupt_handler();
  // The version line and a usage error go through the environment's console.
  ui::use_env(env);
  const parsed_command_line parsed = get_cli_args(std::vector<std::string>(argv, argv + argc));
  if (parsed.exit_status) return *parsed.exit_status;

  env.debug_mode = parsed.args.debug_mode;
  ui::use_env(std::move(env));  // the logger at INFO, or DEBUG with source locations
  const client_factory factory =
      default_client_factory(parsed.args.aws_profile_given, parsed.args.target_profile);
  ui::terminal_operator terminal;
  run_record record(parsed);
  const int status = record.finish(run_loop([&] {
    record.ledger().begin_attempt();
    return run_attempt(parsed.args, factory, terminal, &record.ledger());
  }));
  spdlog::shutdown();
  ui::restore_terminal();
  // Ctrl-\ stopped the run as SIGTERM would; with the report out, the
  // process ends by the signal the operator sent.
  if (ui::termination_signal() == SIGQUIT) ui::end_by_quit();
  return status;
}

}  // namespace app
