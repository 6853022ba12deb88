// A stand-in for the tool's run loop, for the pseudo-terminal tests: a list
// prompt inside the open status line with an empty text, then a countdown,
// then N plain one-second waits with a log line before each (as a state
// poll's), with the exit confirmation on Ctrl-C and a fresh attempt on "no".
//
//   ui_prompt_demo [--items N [--unsafe-labels]] [--countdown N] [--polls N] [--step-ms M]
//                  [--call-ms C] [--ask-code] [--debug]

#include <sys/resource.h>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/terminal_operator.h"
#include "ui/user_interface.h"

namespace {

struct demo_options {
  int items = 0;        // 0: the fixed volume list
  bool unsafe = false;  // item labels with escape sequences in them
  int countdown = 3;
  int polls = 0;
  int step_ms = 10;
  int call_ms = 0;  // spent between two polls' waits, as on a call
  bool ask_code = false;
  bool debug = false;
};

demo_options parse(int argc, char** argv) {
  demo_options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (arg == "--items") options.items = value();
    if (arg == "--countdown") options.countdown = value();
    if (arg == "--polls") options.polls = value();
    if (arg == "--step-ms") options.step_ms = value();
    if (arg == "--call-ms") options.call_ms = value();
    if (arg == "--ask-code") options.ask_code = true;
    if (arg == "--unsafe-labels") options.unsafe = true;
    if (arg == "--debug") options.debug = true;
  }
  return options;
}

std::vector<ui::choice> volume_choices(int items, bool unsafe) {
  if (items > 0) {
    std::vector<ui::choice> many;
    const std::string number = unsafe ? "\x1b[7mnumber\x1b[0m " : "number ";
    for (int i = 1; i <= items; ++i)
      many.push_back({"item-" + std::to_string(i), "Item " + number + std::to_string(i)});
    return many;
  }
  return {
      {"vol-aaa", "1) /dev/xvda \u2192 vol-aaa \u2022 8 GiB \u2705"},
      {"vol-bbb", "2) /dev/xvdb \u2192 vol-bbb \u2022 100 GiB"},
      {"vol-ccc", "3) /dev/sdf \u2192 vol-ccc \u2022 20 GiB"},
      {"vol-long", "4) /dev/sdg \u2192 vol-long " + std::string(200, '=') + " end"},
  };
}

void attempt(const demo_options& options) {
  ui::print("Demo attempt starts");
  std::string chosen;
  ui::run_task_with_spinner("", [&] {
    LOG_INFO("{}", "Planning volumes [root] {braces}");
    chosen = ui::prompt_user_for_root_volume("Choose root volume:",
                                             volume_choices(options.items, options.unsafe));
  });
  LOG_INFO("Chosen: {}", chosen);
  if (options.ask_code) {
    const std::string code = ui::prompt_text("MFA code:", true);
    LOG_INFO("Code has {} characters", code.size());
  }
  ui::countdown("Waiting {} seconds...", options.countdown);
  ui::terminal_operator io;
  io.poll([&] {
    for (int i = 0; i < options.polls; ++i) {
      LOG_INFO("Checking state again in 1 seconds ({} left)", options.polls - i);
      io.pause(1);
      // The state poll's call, between two waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(options.call_ms));
    }
  });
  ui::print("Demo attempt done");
}

}  // namespace

int main(int argc, char** argv) {
  // The quit tests end this program by SIGQUIT; no core file is wanted.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const demo_options options = parse(argc, argv);
  ui::install_interrupt_handler();
  // A second of the countdown lasts step_ms here, still on the interrupt
  // descriptor, so Ctrl-C ends it at once.
  ui::env demo;
  demo.debug_mode = options.debug;
  const double scale = options.step_ms / 1000.0;
  demo.sleep = [scale](std::chrono::duration<double> d) { ui::interruptible_wait(d * scale); };
  ui::use_env(std::move(demo));

  int status = 0;
  for (;;) {
    try {
      attempt(options);
      break;
    } catch (const ui::interrupted&) {
      // As the tool's run loop: a termination signal ends it without asking.
      if (const int sig = ui::termination_signal()) {
        status = 128 + sig;
        break;
      }
      ui::clear_interrupt();
      try {
        if (ui::prompt_user_exit()) break;
      } catch (const ui::interrupted&) {
        status = 130;
        break;
      }
      ui::clear_interrupt();
      LOG_INFO("\n\nRestarting process...");
    } catch (const std::exception& e) {
      LOG_ERROR("{}", e.what());
      status = 1;
      break;
    }
  }
  ui::restore_terminal();
  return status;
}
