#include "ui/prompts.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "ui/console.h"
#include "ui/env.h"
#include "ui/fuzzy_match.h"
#include "ui/glyphs.h"
#include "ui/interrupt.h"
#include "ui/safe_text.h"
#include "ui/list_rows.h"
#include "ui/terminal.h"

namespace ui {

namespace {

[[noreturn]] void cannot_ask(std::string_view message, std::string_view why) {
  throw std::runtime_error(fmt::format("Cannot ask \"{}\": {}", message, why));
}

// A prompt reads and draws on the operator's terminal; piped text is never
// taken for an answer. Returns the terminal.
int require_terminal(std::string_view message) {
  const int tty = detail::operator_tty();
  if (tty < 0) cannot_ask(message, "standard input is not a terminal");
  return tty;
}

// The status line is hidden for as long as a prompt owns the screen.
struct exclusive_screen {
  exclusive_screen() { begin_exclusive(); }
  ~exclusive_screen() { end_exclusive(); }
  exclusive_screen(const exclusive_screen&) = delete;
  exclusive_screen& operator=(const exclusive_screen&) = delete;
};

// Standard input in the mode a prompt needs, put back on every way out.
class input_mode {
 public:
  enum kind { raw_keys, line_without_echo, line };

  input_mode(int tty, kind wanted, std::string_view message) : tty_(tty) {
    if (::tcgetattr(tty_, &saved_) != 0) cannot_ask(message, "the terminal modes cannot be read");
    termios changed = saved_;
    if (wanted == raw_keys) {
      // Ctrl-C arrives as a byte here and is turned into the interrupt by
      // the key reader; output processing stays on.
      changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
      changed.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
      changed.c_cc[VMIN] = 1;
      changed.c_cc[VTIME] = 0;
    } else if (wanted == line_without_echo) {
      changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      changed.c_lflag |= ICANON | ISIG;
      changed.c_iflag |= ICRNL;
    } else {
      changed.c_lflag |= ICANON | ISIG | ECHO;
      changed.c_iflag |= ICRNL;
    }
    detail::note_terminal_modified(true);
    // TCSANOW: the change itself drops nothing; what a prompt drops is
    // said by discard_typed_ahead.
    if (::tcsetattr(tty_, TCSANOW, &changed) != 0) {
      detail::note_terminal_modified(false);
      cannot_ask(message, "the terminal modes cannot be set");
    }
  }
  ~input_mode() {
    ::tcsetattr(tty_, TCSANOW, &saved_);
    detail::note_terminal_modified(false);
  }
  input_mode(const input_mode&) = delete;
  input_mode& operator=(const input_mode&) = delete;

 private:
  int tty_;
  termios saved_{};
};

enum class key_kind {
  text,
  enter,
  backspace,
  up,
  down,
  page_up,
  page_down,
  home,
  end,
  clear,
  interrupt,
  escape,
  other
};

struct key {
  key_kind kind = key_kind::other;
  std::string text;
};

// Reads keys from the operator's terminal, waking on Ctrl-C (byte or
// signal).
class key_reader {
 public:
  key_reader(int tty, std::string_view message) : tty_(tty), message_(message) {}

  key next() {
    for (;;) {
      if (pending_.empty()) fill(-1);
      if (auto parsed = parse()) return *parsed;
    }
  }

  // Whether a key is already waiting (typed ahead, or the rest of a paste),
  // so that it can be taken before the screen is drawn again.
  bool ready() {
    if (!pending_.empty()) return true;
    return fill(0);
  }

  // Called while the prompt is busy: a Ctrl-C that has arrived, as a byte
  // or as the signal, ends the prompt now rather than after the work.
  void check_for_interrupt() {
    throw_if_interrupted();
    if (pending_.find('\x03') == std::string::npos) fill(0);
    if (pending_.find('\x03') != std::string::npos) {
      raise_interrupt();
      throw interrupted();
    }
  }

 private:
  // Reads what is there, waiting up to `timeout_ms` (-1: without end).
  // Returns false on timeout.
  bool fill(int timeout_ms) {
    for (;;) {
      throw_if_interrupted();
      pollfd fds[2] = {{tty_, POLLIN, 0}, {interrupt_wait_fd(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        cannot_ask(message_, "standard input cannot be read");
      }
      if (ready == 0) return false;
      if (fds[1].revents & POLLIN) throw interrupted();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        const ssize_t n = ::read(tty_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) cannot_ask(message_, "standard input was closed");
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
    }
  }

  // Escape sequences may come in pieces; the rest follows at once or never.
  bool wait_for_more(std::size_t size) {
    while (pending_.size() < size)
      if (!fill(50)) return false;
    return true;
  }

  std::optional<key> parse() {
    const auto lead = static_cast<unsigned char>(pending_[0]);
    auto take = [&](std::size_t count, key k) {
      pending_.erase(0, count);
      return std::optional<key>(std::move(k));
    };
    switch (lead) {
      case 0x03:
        return take(1, {key_kind::interrupt, {}});
      case 0x1C:  // Ctrl-\, which raw mode delivers as a byte
        quit_by_operator();
      case '\r':
      case '\n':
        return take(1, {key_kind::enter, {}});
      case 0x7F:
      case 0x08:
        return take(1, {key_kind::backspace, {}});
      case 0x10:  // Ctrl-P
        return take(1, {key_kind::up, {}});
      case 0x0E:  // Ctrl-N
        return take(1, {key_kind::down, {}});
      case 0x15:  // Ctrl-U
        return take(1, {key_kind::clear, {}});
      case 0x1B:
        return parse_escape();
      default:
        break;
    }
    if (lead < 0x20) return take(1, {key_kind::other, {}});
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0)
      length = 2;
    else if ((lead & 0xF0) == 0xE0)
      length = 3;
    else if ((lead & 0xF8) == 0xF0)
      length = 4;
    else if (lead >= 0x80)
      return take(1, {key_kind::other, {}});
    if (!wait_for_more(length)) return take(pending_.size(), {key_kind::other, {}});
    return take(length, {key_kind::text, pending_.substr(0, length)});
  }

  std::optional<key> parse_escape() {
    auto take = [&](std::size_t count, key_kind kind) {
      pending_.erase(0, count);
      return std::optional<key>(key{kind, {}});
    };
    // Esc alone: nothing follows it at once, as the rest of a sequence
    // would.
    if (!wait_for_more(2)) return take(1, key_kind::escape);
    if (pending_[1] != '[' && pending_[1] != 'O') return take(2, key_kind::other);
    // CSI or SS3: parameters, then one final byte.
    std::size_t at = 2;
    for (;;) {
      if (!wait_for_more(at + 1)) return take(pending_.size(), key_kind::other);
      const auto c = static_cast<unsigned char>(pending_[at]);
      if (c >= 0x40 && c <= 0x7E) break;
      ++at;
      if (at > 16) return take(at, key_kind::other);
    }
    const std::string params = pending_.substr(2, at - 2);
    const char final_byte = pending_[at];
    key_kind kind = key_kind::other;
    switch (final_byte) {
      case 'A':
        kind = key_kind::up;
        break;
      case 'B':
        kind = key_kind::down;
        break;
      case 'H':
        kind = key_kind::home;
        break;
      case 'F':
        kind = key_kind::end;
        break;
      case '~':
        if (params == "5") kind = key_kind::page_up;
        if (params == "6") kind = key_kind::page_down;
        if (params == "1" || params == "7") kind = key_kind::home;
        if (params == "4" || params == "8") kind = key_kind::end;
        break;
      default:
        break;
    }
    return take(at + 1, kind);
  }

  int tty_;
  std::string message_;
  std::string pending_;
};

[[noreturn]] void operator_interrupt() {
  raise_interrupt();
  throw interrupted();
}

std::string style(std::string_view text, std::string_view sgr, bool color) {
  if (!color) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
}

std::string style(std::string_view text, std::string_view sgr) {
  return style(text, sgr, detail::color_enabled());
}

// A question may quote a file's text (an MFA device name): shown escaped.
std::string question_line(std::string_view message) {
  return style("?", "1;32") + " " + style(safe_text(message), "1");
}

// Keys pressed before a question is on screen were not meant for it: an
// Enter typed while the snapshots load must not pick the first restore
// point, nor one typed after "n" at the exit question restart and choose.
void discard_typed_ahead(int tty) { ::tcflush(tty, TCIFLUSH); }

// One line typed on the terminal in canonical mode, without its line break.
// Ctrl-C (the signal) ends it as an interrupt.
std::string read_line(int tty, std::string_view message) {
  std::string answer;
  for (;;) {
    pollfd fds[2] = {{tty, POLLIN, 0}, {interrupt_wait_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      throw_if_interrupted();
      continue;
    }
    if (ready < 0) cannot_ask(message, "standard input cannot be read");
    if (fds[1].revents & POLLIN) {
      detail::write_prompt("\r\n");
      throw interrupted();
    }
    char buffer[256];
    const ssize_t n = ::read(tty, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) cannot_ask(message, "standard input was closed");
    answer.append(buffer, static_cast<std::size_t>(n));
    if (const std::size_t nl = answer.find('\n'); nl != std::string::npos) {
      answer.erase(nl);
      break;
    }
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

std::string trimmed_lower(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What the plain list asks for, by the question it stands in for.
std::string_view plain_list_subject(std::string_view message) {
  if (message.starts_with("Choose time to restore to")) return "the restore point";
  if (message.starts_with("Choose the root volume")) return "the root volume";
  if (message.starts_with("Choose the root device name")) return "the root device name";
  return "your choice";
}

// The list prompt for a terminal that takes no cursor movement (TERM unset
// or "dumb"): the question, the numbered items, and a typed number.
std::string plain_list(int tty, std::string_view message, const std::vector<choice>& choices) {
  input_mode mode(tty, input_mode::line, message);
  discard_typed_ahead(tty);
  std::string out = safe_text(message) + "\r\n";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const std::string label = safe_text(choices[i].label);
    // Restore point labels carry their number already.
    const std::string number = std::to_string(i + 1) + ") ";
    out += "  " + (label.starts_with(number) ? label : number + label) + "\r\n";
  }
  detail::write_prompt(out);
  const std::string ask = fmt::format("Type the number of {}: ", plain_list_subject(message));
  for (;;) {
    detail::write_prompt(ask);
    const std::string typed = trimmed_lower(read_line(tty, message));
    // Esc, as in the full list, asks whether to exit.
    if (typed.find('\x1b') != std::string::npos) operator_interrupt();
    std::size_t number = 0;
    const bool digits =
        !typed.empty() && typed.size() < 10 &&
        std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) number = std::stoul(typed);
    if (number >= 1 && number <= choices.size() && !choices[number - 1].value.empty())
      return choices[number - 1].value;
    detail::write_prompt(fmt::format("Type a number from 1 to {}.\r\n", choices.size()));
  }
}

void pop_last_code_point(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

// The labels as they are shown and matched and their matching index.
// Labels name tags and IDs from the service: they are matched and shown in
// their escaped form; the values stay as they are.
class label_index {
 public:
  explicit label_index(const std::vector<choice>& choices) {
    // A long list of safe labels (the usual case) is shown as it is, not
    // copied; otherwise only the unsafe labels are escaped in the copy.
    const bool all_safe = std::all_of(choices.begin(), choices.end(),
                                      [](const choice& c) { return is_safe_text(c.label); });
    if (!all_safe) {
      escaped_ = choices;
      for (choice& c : escaped_)
        if (!is_safe_text(c.label)) c.label = safe_text(c.label);
    }
    shown_ = all_safe ? &choices : &escaped_;
    labels_.reserve(shown_->size());
    for (const choice& c : *shown_) labels_.emplace_back(c.label);
    // Alternative texts are the program's own (dates), never the service's.
    std::vector<std::string_view> also;
    if (std::any_of(shown_->begin(), shown_->end(),
                    [](const choice& c) { return !c.also_matches.empty(); }))
      for (const choice& c : *shown_) also.emplace_back(c.also_matches);
    index_.emplace(labels_, also);
  }
  label_index(const label_index&) = delete;
  label_index& operator=(const label_index&) = delete;

  const fuzzy_index& get() const { return *index_; }
  // The choices with their labels as shown.
  const std::vector<choice>& shown() const { return *shown_; }
  std::size_t size() const { return shown_->size(); }

 private:
  std::vector<choice> escaped_;
  const std::vector<choice>* shown_ = nullptr;
  std::vector<std::string_view> labels_;
  std::optional<fuzzy_index> index_;
};

// The list prompt on screen: question, filter line and the visible rows.
// Drawn in place below the current output; the cursor rests on the filter
// line after each drawing.
class list_screen {
 public:
  list_screen(std::string_view message, const std::vector<choice>& choices, key_reader& keys)
      : message_(message), choices_(choices), keys_(keys), index_(choices) {
    refilter();
  }

  ~list_screen() {
    // Whatever way the prompt is left, it leaves no half-drawn rows.
    if (drawn_) detail::write_prompt(to_top() + "\x1b[J");
  }
  list_screen(const list_screen&) = delete;
  list_screen& operator=(const list_screen&) = delete;

  std::string run() {
    draw();
    for (;;) {
      bool changed = false;
      // Keys already waiting (a paste, or typing faster than the screen)
      // are one edit: the filter runs once for all of them.
      do {
        const key k = keys_.next();
        if (auto chosen = apply(k, changed)) return *chosen;
      } while (keys_.ready());
      if (filter_dirty_) refilter();
      if (changed) draw();
    }
  }

 private:
  static constexpr std::string_view filter_prefix = "  > ";

  const std::vector<std::size_t>& matches() const { return *matches_; }

  // One key; the value when it confirms an item.
  std::optional<std::string> apply(const key& k, bool& changed) {
    switch (k.kind) {
      case key_kind::interrupt:
      case key_kind::escape:
        operator_interrupt();
      case key_kind::enter:
        if (filter_dirty_) refilter();
        changed = true;
        if (!matches().empty() && !choices_[matches()[cursor_]].value.empty()) {
          const choice& chosen = choices_[matches()[cursor_]];
          finish(safe_text(chosen.label));
          return chosen.value;
        }
        refused_ = true;
        detail::write_prompt("\a");
        return std::nullopt;
      case key_kind::backspace:
        if (filter_.empty()) return std::nullopt;
        pop_last_code_point(filter_);
        break;
      case key_kind::clear:
        if (filter_.empty()) return std::nullopt;
        filter_.clear();
        break;
      case key_kind::text:
        filter_ += k.text;
        break;
      case key_kind::other:
        return std::nullopt;
      default:
        // Moves act on the list as the filter has left it so far.
        if (filter_dirty_) refilter();
        move(k.kind);
        changed = true;
        return std::nullopt;
    }
    filter_dirty_ = true;
    changed = true;
    return std::nullopt;
  }

  void move(key_kind kind) {
    const long page = static_cast<long>(visible_rows());
    const long all = static_cast<long>(matches().size());
    switch (kind) {
      case key_kind::up:
        return move(-1);
      case key_kind::down:
        return move(1);
      case key_kind::page_up:
        return move(-page);
      case key_kind::page_down:
        return move(page);
      case key_kind::home:
        return move(-all);
      case key_kind::end:
        return move(all);
      default:
        return;
    }
  }

  void refilter() {
    if (filter_.empty() && !narrowing_) {
      // Every label in order, as the filter gives for an empty query.
      if (everything_.size() != index_.size()) {
        everything_.resize(index_.size());
        std::iota(everything_.begin(), everything_.end(), std::size_t{0});
      }
      matches_ = &everything_;
    } else {
      if (!narrowing_) narrowing_.emplace(index_.get());
      matches_ = &narrowing_->filter(filter_, [this] { keys_.check_for_interrupt(); });
    }
    filter_dirty_ = false;
    cursor_ = 0;
    top_ = 0;
    refused_ = false;
  }

  std::size_t visible_rows() const {
    // Question and filter line, and one row spare so nothing scrolls away.
    const int room = std::max(1, detail::terminal_rows() - 3);
    return std::min<std::size_t>(std::max<std::size_t>(matches().size(), 1),
                                 static_cast<std::size_t>(room));
  }

  void move(long delta) {
    if (matches().empty()) return;
    const long last = static_cast<long>(matches().size()) - 1;
    cursor_ = static_cast<std::size_t>(std::clamp(static_cast<long>(cursor_) + delta, 0L, last));
  }

  std::string to_top() const {
    std::string out;
    if (cursor_line_ > 0) out += fmt::format("\x1b[{}A", cursor_line_);
    out += "\r";
    return out;
  }

  void draw() {
    const int columns = detail::terminal_columns();
    const int room = std::max(1, columns - 1);
    const std::size_t rows = visible_rows();
    if (cursor_ < top_) top_ = cursor_;
    if (cursor_ >= top_ + rows) top_ = cursor_ - rows + 1;

    std::string out = drawn_ ? to_top() + "\x1b[J" : std::string();
    out += question_line(cut_for_screen(message_, room - 2));
    out += "\r\n";
    const std::string filter_text =
        cut_for_screen(filter_, std::max(1, room - display_width(filter_prefix)));
    out += style(filter_prefix, "2");
    out += filter_text;
    const std::vector<std::size_t>& shown = matches();
    if (shown.empty()) {
      out += "\r\n";
      out += style(refused_ ? "  No item matches the filter; nothing to choose"
                            : "  No item matches the filter",
                   refused_ ? "31" : "2");
    }
    detail::render_rows(out, index_.shown(), index_.get(), shown, top_, rows, cursor_, room,
                        detail::color_enabled());
    const std::size_t lines_below = shown.empty() ? 1 : std::min(rows, shown.size() - top_);
    out += fmt::format("\x1b[{}A\r", lines_below);
    const int column = display_width(filter_prefix) + display_width(filter_text);
    if (column > 0) out += fmt::format("\x1b[{}C", column);
    detail::write_prompt(out);
    drawn_ = true;
    cursor_line_ = 1;
  }

  void finish(std::string_view label) {
    std::string out = to_top() + "\x1b[J";
    out += question_line(message_) + " " + style(label, "36") + "\r\n";
    detail::write_prompt(out);
    drawn_ = false;
  }

  std::string message_;
  const std::vector<choice>& choices_;
  key_reader& keys_;
  label_index index_;
  std::optional<fuzzy_narrowing> narrowing_;
  std::vector<std::size_t> everything_;
  std::string filter_;
  bool filter_dirty_ = false;
  const std::vector<std::size_t>* matches_ = nullptr;
  std::size_t cursor_ = 0;
  std::size_t top_ = 0;
  bool refused_ = false;
  bool drawn_ = false;
  int cursor_line_ = 0;
};

}  // namespace

std::string prompt_list(std::string_view message, const std::vector<choice>& choices) {
  if (const list_prompt_handler& handler = detail::active_env().choose)
    return handler(message, choices);
  const int tty = require_terminal(message);
  if (choices.empty()) cannot_ask(message, "there is nothing to choose from");
  throw_if_interrupted();
  exclusive_screen screen;
  if (!detail::tty_is_capable()) return plain_list(tty, message, choices);
  input_mode mode(tty, input_mode::raw_keys, message);
  discard_typed_ahead(tty);
  key_reader keys(tty, message);
  list_screen list(safe_text(message), choices, keys);
  return list.run();
}

std::string prompt_user_for_snapshot_time(const std::vector<choice>& list_of_snapshots) {
  return prompt_list(std::string("Choose time to restore to: ") + std::string(glyphs().arrow),
                     list_of_snapshots);
}

std::string prompt_user_for_root_volume(std::string_view message,
                                        const std::vector<choice>& list_of_volumes) {
  return prompt_list(message, list_of_volumes);
}

bool can_ask() {
  const env& e = detail::active_env();
  return e.choose || e.confirm || detail::operator_tty() >= 0;
}

bool prompt_user_exit() { return prompt_yes_no("Are you sure you want to exit?"); }

// A line answer, so that a key meant for what follows is never taken for
// it: y or yes, n or no, Enter alone no.
bool prompt_yes_no(std::string_view message) {
  if (const confirm_handler& handler = detail::active_env().confirm) return handler(message);
  const int tty = require_terminal(message);
  throw_if_interrupted();
  exclusive_screen screen;
  input_mode mode(tty, input_mode::line, message);
  discard_typed_ahead(tty);
  const bool capable = detail::tty_is_capable();
  // A question that shows its own answers ("[y/N]") gets no second hint.
  std::string hint;
  if (!message.ends_with("]")) {
    // In two steps: " " + text trips a GCC 12 -Wrestrict false positive at -O3.
    hint = ' ';
    hint += style("(y/N)", "2");
  }
  const std::string asking = question_line(message) + hint + " ";
  for (;;) {
    detail::write_prompt(capable ? "\r\x1b[2K" + asking : asking);
    const std::string typed = trimmed_lower(read_line(tty, message));
    std::optional<bool> answer;
    if (typed == "y" || typed == "yes") answer = true;
    if (typed.empty() || typed == "n" || typed == "no") answer = false;
    if (!answer) {
      detail::write_prompt("Answer y or n (Enter alone: no).\r\n");
      continue;
    }
    // The typed line becomes the answer in words.
    if (capable)
      detail::write_prompt("\x1b[1A\r\x1b[2K" + question_line(message) + " " +
                           style(*answer ? "Yes" : "No", "36") + "\r\n");
    return *answer;
  }
}

std::string prompt_text(std::string_view message, bool secret) {
  if (const text_prompt_handler& handler = detail::active_env().ask_text)
    return handler(message, secret);
  const int tty = require_terminal(message);
  throw_if_interrupted();
  exclusive_screen screen;
  input_mode mode(tty, secret ? input_mode::line_without_echo : input_mode::line, message);
  discard_typed_ahead(tty);
  detail::write_prompt(question_line(message) + " ");
  const std::string answer = read_line(tty, message);
  // The typed newline was not echoed when the answer was hidden.
  if (secret) detail::write_prompt("\r\n");
  return answer;
}

}  // namespace ui
