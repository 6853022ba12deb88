#include "app/run_loop.h"

#include <exception>

#include "restore/orderly_stop.h"
#include "ui/user_interface.h"

namespace app {

namespace {

// A failure travels here as one ERROR line; the process then ends with 1 so
// that a script running the tool sees it failed.
constexpr int failure_status = 1;

}  // namespace

int run_loop(const std::function<int()>& attempt) {
  for (;;) {
    try {
      return attempt();
    } catch (const restore::orderly_stop& stop) {
      return stop.status;
    } catch (const ui::interrupted&) {
      // SIGTERM and SIGHUP stop the attempt as an interrupt does, but come
      // from a program or a lost session: nobody is there to answer.
      if (const int sig = ui::termination_signal()) return signal_status(sig);
      ui::clear_interrupt();
      bool exit_now = false;
      try {
        exit_now = ui::prompt_user_exit();
      } catch (const ui::interrupted&) {
        if (const int sig = ui::termination_signal()) return signal_status(sig);
        return interrupted_status;
      } catch (const std::exception&) {
        // No terminal to ask on: the interrupt stands as the answer.
        return interrupted_status;
      }
      if (exit_now) return 0;
      LOG_INFO("\n\nRestarting process...");
    } catch (const std::exception& e) {
      LOG_ERROR("{}", e.what());
      return failure_status;
    }
  }
}

}  // namespace app
