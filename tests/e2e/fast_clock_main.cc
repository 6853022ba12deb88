// The tool with its clock sped up, for end-to-end tests only: every wait of
// the program (countdown steps, polling sleeps) lasts a fiftieth of its
// length. Everything else is the shipped program.
#include <chrono>

#include "app/ostrel_ebs_restore_tool.h"
#include "ui/clock.h"
#include "ui/env.h"

int main(int argc, char** argv) {
  static constexpr double speedup = 50.0;
  ui::env fast;
  fast.sleep = [](std::chrono::duration<double> d) { ui::interruptible_wait(d / speedup); };
  return app::tool_main(argc, argv, std::move(fast));
}
