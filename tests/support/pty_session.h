// Runs a program in a pseudo-terminal for tests that need a real terminal:
// keystrokes in, output (raw, with escape sequences stripped, or rendered as
// a crude screen) out, signals, the exit status and the terminal's modes
// after the program is done.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Keystrokes as a terminal sends them.
namespace keys {
inline constexpr std::string_view enter = "\r";
inline constexpr std::string_view up = "\x1b[A";
inline constexpr std::string_view down = "\x1b[B";
inline constexpr std::string_view backspace = "\x7f";
inline constexpr std::string_view ctrl_c = "\x03";
inline constexpr std::string_view ctrl_n = "\x0e";
inline constexpr std::string_view ctrl_p = "\x10";
inline constexpr std::string_view ctrl_u = "\x15";
}  // namespace keys

// Removes escape sequences and carriage returns, keeping the text and its
// line breaks.
std::string strip_escapes(std::string_view raw);

// Replays output on a grid of `columns` x `rows` (cursor movement, erase
// in line and in display, wrapping, scrolling) and returns every line,
// scrolled-off ones first, without trailing blanks. One cell per character.
std::vector<std::string> render_screen(std::string_view raw, int columns, int rows);

class pty_session {
 public:
  using milliseconds = std::chrono::milliseconds;
  static constexpr milliseconds default_timeout{15000};

  // argv[0] is the program (looked up in PATH when it has no slash).
  // `environment` is the child's whole environment ("K=V"); TERM is set to
  // xterm-256color unless it is given.
  pty_session(std::vector<std::string> argv, std::vector<std::string> environment,
              int columns = 120, int rows = 40);
  ~pty_session();  // kills the child if it still runs
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  pid_t pid() const { return pid_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }

  void write(std::string_view bytes);
  void send_signal(int sig);

  // Waits until the stripped output holds `text` at or after `from` (a
  // position in text()); false on timeout.
  bool wait_for(std::string_view text, milliseconds timeout = default_timeout,
                std::size_t from = 0);
  // Position in text() just past the last occurrence of `text`, or npos.
  std::size_t position_after(std::string_view text) const;
  // Number of occurrences of `text` in the stripped output.
  std::size_t count(std::string_view text) const;

  // Reads whatever arrived, waiting up to `timeout` for the first bytes.
  void pump(milliseconds timeout = milliseconds(0));
  // Reads until the program has written nothing for `quiet` (or `timeout`
  // passed): the screen has settled after the last keystrokes. Returns
  // false on timeout, e.g. while a spinner animates.
  bool settle(milliseconds quiet = milliseconds(150), milliseconds timeout = milliseconds(3000));

  const std::string& output() const { return raw_; }
  std::string text() const { return strip_escapes(raw_); }
  std::vector<std::string> screen() const { return render_screen(raw_, columns_, rows_); }
  std::string screen_text() const;

  // Waits for the child to end; its exit code, or 128 + the signal that
  // ended it; nothing on timeout.
  std::optional<int> wait_exit(milliseconds timeout = default_timeout);
  bool exited() const { return exit_status_.has_value(); }
  // After wait_exit: the signal that ended the child, 0 when it exited.
  int ended_by_signal() const { return end_signal_; }

  // The terminal's modes as the program left them.
  termios modes() const;
  // Bytes typed that the program could read now (in canonical mode, up to
  // the last complete line): the terminal has taken them in.
  std::size_t input_pending() const;
  // Echo and canonical mode are on (as a shell expects them).
  bool modes_sane() const;
  // If the cursor was ever hidden, the output shows it again after the
  // last hiding.
  bool cursor_shown_at_end() const;

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;  // kept open so the modes can be read after the child ends
  int columns_;
  int rows_;
  std::string raw_;
  std::optional<int> exit_status_;
  int end_signal_ = 0;
};

}  // namespace test_support
