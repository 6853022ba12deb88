/*
 * Counts a fixed wait down on the status line, one update a second; the guard closes the line
 * however the loop is left.
 */
#include "ui/spinner.h"

#include <string>

namespace ui {

namespace {

std::string countdown_text(std::string_view working_msg, int seconds) {
  std::string text(working_msg);
  const std::string number = std::to_string(seconds);
  // The search resumes past the inserted number: with 12, "{} of {}" becomes "12 of 12".
  for (std::size_t at = text.find("{}"); at != std::string::npos;
       at = text.find("{}", at + number.size()))
    text.replace(at, 2, number);
  return text;
}

}  // namespace

void countdown(std::string_view working_msg, int seconds) {
  if (seconds <= 0) return;
  detail::status_guard guard(countdown_text(working_msg, seconds));
  for (int left = seconds; left >= 1; --left) {
    update_status(countdown_text(working_msg, left));
    ui::sleep(1.0);
  }
}

}  // namespace ui
