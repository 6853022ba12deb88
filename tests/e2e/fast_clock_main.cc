// The tool with its clock sped up, for end-to-end tests only: every wait of
// the program (countdown steps, polling sleeps) lasts a fiftieth of its
// length. Everything else is the shipped program.
//
// OSTREL_TEST_REAL_STEPS_FROM=K gives one-second waits (the steps of a
// countdown) their real length from the K-th one on, so that a test can
// reach a given countdown quickly and then act while it runs.
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "app/ostrel_ebs_restore_tool.h"
#include "ui/clock.h"
#include "ui/env.h"

int main(int argc, char** argv) {
  static constexpr double speedup = 50.0;
  const char* from = std::getenv("OSTREL_TEST_REAL_STEPS_FROM");
  const long real_from = from != nullptr ? std::atol(from) : 0;
  static std::atomic<long> steps{0};
  ui::env fast;
  fast.sleep = [real_from](std::chrono::duration<double> d) {
    if (real_from > 0 && d == std::chrono::seconds(1) && ++steps >= real_from)
      return ui::interruptible_wait(d);
    ui::interruptible_wait(d / speedup);
  };
  return app::tool_main(argc, argv, std::move(fast));
}
