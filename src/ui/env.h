// Everything the program touches outside itself that a test replaces, in one
// object: where the console writes, how waits pass, who answers the
// prompts, and where log records go. An empty member means the real thing,
// so `ui::env{}` is the program's own environment; main makes it once and a
// test builds its own (tests/support/ui_env.h).
//
// The operator's Ctrl-C stays a process-wide signal (ui/interrupt.h): the
// handler may only touch plain flags, and every wait here watches it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "ui/clock.h"
#include "ui/prompts.h"

namespace ui {

struct env {
  // Where the console writes, and whether that is a terminal (escape
  // sequences and animation only then). Null: standard error as found.
  std::FILE* console_out = nullptr;
  bool console_is_terminal = false;

  // How a wait passes. Empty: on the interrupt descriptor, so that Ctrl-C
  // ends it at once (ui::interruptible_wait).
  sleep_impl sleep;
  // What the waits read as the time. Empty: std::chrono::steady_clock.
  clock_impl now;

  // The operator's answers. Empty: asked on the terminal.
  list_prompt_handler choose;
  confirm_handler confirm;
  text_prompt_handler ask_text;

  // DEBUG records too, and the console handler shows their source location.
  bool debug_mode = false;
  // Where records go. Empty: the console log handler.
  std::vector<spdlog::sink_ptr> log_sinks;
};

// Makes `e` the process's environment and returns the one it replaces. The
// console and the logger are set up again only where `e` differs.
env use_env(env e);

// The environment in use (a copy, to adjust and pass to use_env).
env current_env();

// use_env for the length of a scope; the previous environment comes back
// at its end.
class scoped_env {
 public:
  explicit scoped_env(env e) : previous_(use_env(std::move(e))) {}
  ~scoped_env() { use_env(std::move(previous_)); }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  env previous_;
};

namespace detail {
// The environment's members as the prompts and the clock read them.
const env& active_env();
}  // namespace detail

}  // namespace ui
