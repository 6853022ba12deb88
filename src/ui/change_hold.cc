#include "ui/change_hold.h"

#include "ui/console.h"
#include "ui/interrupt.h"

namespace ui {

namespace {

// Only the program thread makes calls, so no lock is needed.
bool g_waiting_shown = false;

}  // namespace

void hold_interrupt(const std::string& operation) {
  const int pending = interrupt_count();
  if (pending == 0) return;
  if (pending >= 2) throw interrupted();
  if (!g_waiting_shown) {
    g_waiting_shown = true;
    open_status("Waiting for EC2 to answer " + operation +
                " before stopping (Ctrl-C again to stop at once)");
  }
}

void end_hold() {
  if (!g_waiting_shown) return;
  g_waiting_shown = false;
  close_status();
}

}  // namespace ui
