// The program's environment (ui/env.h) as a test wants it, in one line:
//
//   ui::scoped_env env(test_support::test_env(file));
//
// It starts from the environment in use, so that helpers nest: each one
// changes what it is about and keeps the rest.
#pragma once

#include <chrono>
#include <cstdio>

#include "ui/env.h"

namespace test_support {

// The console into `console` (a terminal only when `as_terminal`), or left
// as it is when null; waits pass at once.
inline ui::env test_env(std::FILE* console = nullptr, bool as_terminal = false) {
  ui::env e = ui::current_env();
  if (console != nullptr) {
    e.console_out = console;
    e.console_is_terminal = as_terminal;
  }
  e.sleep = [](std::chrono::duration<double>) {};
  return e;
}

}  // namespace test_support
