/*
 * Forwards an operator's log, status, clock and prompt calls to the ui layer's free functions. Log
 * messages, the question of a choice and the text shown before a confirmation first pass through
 * for_terminal; status texts and yes/no questions go on unchanged. poll and pause work together
 * through polls_, the nesting depth, and quiet_, which lasts from the first pause inside a poll
 * until the outermost poll ends.
 */
#include "ui/terminal_operator.h"

#include <string>
#include <utility>

#include "ui/clock.h"
#include "ui/glyphs.h"
#include "ui/log.h"
#include "ui/prompts.h"
#include "ui/spinner.h"
#include "ui/terminal.h"

namespace ui {

namespace {

// The restore writes its few characters beyond ASCII as they are; a
// terminal whose locale is not UTF-8 gets their stand-ins here.
std::string for_terminal(std::string_view text) {
  std::string out(text);
  const glyph_set& g = glyphs();
  const std::pair<std::string_view, std::string_view> stand_ins[] = {
      {"\u2022", g.bullet}, {"\u2192", g.arrow}, {"\u2705", g.check}};
  for (const auto& [utf8, glyph] : stand_ins) {
    if (utf8 == glyph) continue;
    for (std::size_t at = out.find(utf8); at != std::string::npos;
         at = out.find(utf8, at + glyph.size()))
      out.replace(at, utf8.size(), glyph);
  }
  return out;
}

}  // namespace

void terminal_operator::log(spdlog::source_loc where, spdlog::level::level_enum level,
                            std::string_view message) {
  const std::string text = for_terminal(message);
  logger()->log(where, level, spdlog::string_view_t(text.data(), text.size()));
}

bool terminal_operator::logs(spdlog::level::level_enum level) const {
  return logger()->should_log(level);
}

void terminal_operator::begin_status(std::string_view text) { open_status(text); }

void terminal_operator::update_status(std::string_view text) { ui::update_status(text); }

void terminal_operator::end_status() { close_status(); }

bool terminal_operator::redraws_status() const { return console_is_terminal(); }

void terminal_operator::countdown(std::string_view text, int seconds) {
  ui::countdown(text, seconds);
}

void terminal_operator::poll(const std::function<void()>& looks) {
  // The destructor also runs when looks() throws, so the depth stays right. With nested polls it
  // goes 1, 2, 1, 0, and only the last step drops quiet_.
  struct scope {
    terminal_operator& io;
    explicit scope(terminal_operator& io) : io(io) { ++io.polls_; }
    ~scope() {
      if (--io.polls_ == 0) io.quiet_.reset();
    }
  } in_poll(*this);
  looks();
}

void terminal_operator::pause(double seconds) {
  // A poll that never pauses leaves quiet_ unset, and later pauses keep the one already there.
  // Outside a poll this is a plain sleep.
  if (polls_ > 0 && !quiet_) quiet_.emplace();
  ui::sleep(seconds);
}

std::chrono::steady_clock::time_point terminal_operator::now() { return ui::now(); }

std::string terminal_operator::choose(std::string_view question, const std::vector<choice>& items) {
  return prompt_list(for_terminal(question), items);
}

bool terminal_operator::confirm(std::string_view question) { return prompt_yes_no(question); }

bool terminal_operator::confirm_after(std::string_view shown, std::string_view question) {
  // The text is written here only if the log does not show on the operator's terminal; the added
  // newline makes the question start on its own line.
  if (!detail::log_on_operator_tty()) {
    std::string text = for_terminal(shown);
    if (!text.ends_with('\n')) text += '\n';
    detail::write_prompt(text);
  }
  return prompt_yes_no(question);
}

bool terminal_operator::can_ask() const { return ui::can_ask(); }

}  // namespace ui
