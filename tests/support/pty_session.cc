/*
 * Runs a program on a pseudo-terminal and collects what it writes in raw_, so that tests can type
 * to it, wait for text and look at the result. Output is read only in pump(), which write, settle,
 * wait_for and wait_exit call while they wait; between such calls raw_ does not grow. The bytes
 * can be viewed in two ways: strip_escapes keeps the text in the order written, and render_screen
 * replays it through screen_model to find what is left on the screen. exit_status_ is set once the
 * child has been reaped, and after that its pid is no longer signalled or waited for.
 */
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

bool is_final_byte(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// Length of the escape sequence starting at raw[at] (an ESC), as far as it
// reaches inside raw.
std::size_t escape_length(std::string_view raw, std::size_t at) {
  // An ESC as the very last byte has no kind to look at and counts as a sequence of one.
  if (at + 1 >= raw.size()) return raw.size() - at;
  const char kind = raw[at + 1];
  if (kind == '[') {
    // Parameters run up to the first final byte. For ESC [ 3 1 m the search starts at offset 2,
    // finds the m at offset 4 and gives a length of 5. A sequence cut off by the end of raw is
    // taken as far as it goes.
    std::size_t end = at + 2;
    while (end < raw.size() && !is_final_byte(static_cast<unsigned char>(raw[end]))) ++end;
    return std::min(end + 1, raw.size()) - at;
  }
  if (kind == ']') {  // OSC, ended by BEL or ESC backslash
    std::size_t end = at + 2;
    while (end < raw.size()) {
      if (raw[end] == '\a') return end + 1 - at;
      if (raw[end] == '\x1b' && end + 1 < raw.size() && raw[end + 1] == '\\') return end + 2 - at;
      ++end;
    }
    // An OSC without its terminator swallows the rest of the input, so a half-received title does
    // not show up as text.
    return raw.size() - at;
  }
  // Character set selection: ESC, the parenthesis and one byte naming the set.
  if (kind == '(' || kind == ')') return std::min<std::size_t>(3, raw.size() - at);
  return 2;
}

std::size_t utf8_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // ASCII, but also a stray continuation byte or an invalid lead. The length is never 0, so feed()
  // always moves on.
  return 1;
}

// Reads the parameter at a zero-based index from a list separated by semicolons: "12;40" at index
// 1 gives 40. A missing or empty one, as in "12;", gives the fallback.
int parameter(const std::string& params, std::size_t index, int fallback) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = params.find(';', start);
    if (start == std::string::npos) return fallback;
    ++start;
  }
  const std::size_t end = params.find(';', start);
  const std::string part =
      params.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (part.empty()) return fallback;
  return std::atoi(part.c_str());
}

// A small terminal model. lines_ holds all rows ever written, each a list of cells with one UTF-8
// character apiece, and the screen is the last rows_ of them. row_ counts from the start of
// lines_, not from the top of the screen, so positions sent by the program have to be offset by
// screen_top().
class screen_model {
 public:
  screen_model(int columns, int rows) : columns_(std::max(1, columns)), rows_(std::max(1, rows)) {
    lines_.emplace_back();
  }

  void feed(std::string_view raw) {
    for (std::size_t at = 0; at < raw.size();) {
      const auto c = static_cast<unsigned char>(raw[at]);
      if (c == 0x1b) {
        const std::size_t length = escape_length(raw, at);
        escape(raw.substr(at, length));
        at += length;
      } else if (c == '\r') {
        col_ = 0;
        wrap_pending_ = false;
        ++at;
      } else if (c == '\n') {
        // Only the row changes; going back to column 0 takes a carriage return of its own.
        line_feed();
        ++at;
      } else if (c == '\b') {
        if (col_ > 0) --col_;
        wrap_pending_ = false;
        ++at;
      } else if (c == '\t') {
        // Tab stops are 8 columns apart: column 3 goes to 8 and column 8 to 16, but not beyond the
        // last column.
        col_ = std::min(columns_ - 1, (col_ / 8 + 1) * 8);
        ++at;
      } else if (c < 0x20 || c == 0x7f) {
        ++at;
      } else {
        // A character cut off at the end of raw is stored as far as it is there, without reading
        // past the end.
        const std::size_t length = std::min(utf8_length(c), raw.size() - at);
        put(std::string(raw.substr(at, length)));
        at += length;
      }
    }
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& cells : lines_) {
      std::string line;
      for (const auto& cell : cells) line += cell.empty() ? std::string(" ") : cell;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

 private:
  int screen_top() const { return std::max(0, static_cast<int>(lines_.size()) - rows_); }

  // Adds rows up to the one asked for. That can move lines_ in memory, so a reference obtained
  // earlier must not be used after another call that may add rows.
  std::vector<std::string>& line(int row) {
    while (static_cast<int>(lines_.size()) <= row) lines_.emplace_back();
    return lines_[static_cast<std::size_t>(row)];
  }

  void line_feed() {
    ++row_;
    line(row_);
    wrap_pending_ = false;
  }

  void put(std::string cell) {
    // Wrapping is put off until another character arrives. A line of exactly columns_ characters
    // followed by CR LF thus takes one row and leaves no blank one after it.
    if (wrap_pending_) {
      col_ = 0;
      line_feed();
    }
    auto& cells = line(row_);
    // Cells skipped by cursor movement are created empty, and lines() turns them into spaces.
    if (static_cast<int>(cells.size()) <= col_) cells.resize(static_cast<std::size_t>(col_) + 1);
    cells[static_cast<std::size_t>(col_)] = std::move(cell);
    if (col_ == columns_ - 1)
      wrap_pending_ = true;
    else
      ++col_;
  }

  void erase_line_from(int row, int from) {
    auto& cells = line(row);
    if (static_cast<int>(cells.size()) > from)
      cells.resize(static_cast<std::size_t>(std::max(0, from)));
  }

  void escape(std::string_view seq) {
    // Only sequences starting with ESC [ move the cursor or erase; titles and character set
    // changes are dropped here.
    if (seq.size() < 3 || seq[1] != '[') return;
    const char final_byte = seq.back();
    std::string params(seq.substr(2, seq.size() - 3));
    if (!params.empty() && params[0] == '?') return;  // modes: cursor, wrap...
    wrap_pending_ = false;
    // For the movements a count of 0 or none means 1.
    const int n = std::max(1, parameter(params, 0, 1));
    switch (final_byte) {
      case 'A':
        row_ = std::max(screen_top(), row_ - n);
        break;
      case 'B':
        row_ += n;
        line(row_);
        break;
      case 'C':
        col_ = std::min(columns_ - 1, col_ + n);
        break;
      case 'D':
        col_ = std::max(0, col_ - n);
        break;
      case 'G':
        col_ = std::clamp(n - 1, 0, columns_ - 1);
        break;
      case 'H':
      case 'f':
        // Positions count from 1 at the top left of the screen. With screen_top() at 6, ESC [ 5 ;
        // 10 H puts row_ at 10 and col_ at 9. Values outside the screen are pulled to its edge.
        row_ = screen_top() + std::clamp(parameter(params, 0, 1) - 1, 0, rows_ - 1);
        col_ = std::clamp(parameter(params, 1, 1) - 1, 0, columns_ - 1);
        line(row_);
        break;
      case 'K': {
        // Read afresh rather than taken from n, which has turned 0 into 1; here these are
        // different modes.
        const int mode = parameter(params, 0, 0);
        auto& cells = line(row_);
        if (mode == 0) {
          erase_line_from(row_, col_);
        } else if (mode == 1) {
          // The cells up to and including the cursor are blanked, not removed, so the text to the
          // right keeps its columns.
          for (int i = 0; i <= col_ && i < static_cast<int>(cells.size()); ++i)
            cells[static_cast<std::size_t>(i)].clear();
        } else {
          cells.clear();
        }
        break;
      }
      case 'J': {
        const int mode = parameter(params, 0, 0);
        if (mode == 0) {
          erase_line_from(row_, col_);
          lines_.resize(static_cast<std::size_t>(row_) + 1);
        } else if (mode == 2 || mode == 3) {
          // Rows above screen_top() have scrolled off and keep their text.
          for (int r = screen_top(); r < static_cast<int>(lines_.size()); ++r) line(r).clear();
        }
        break;
      }
      default:
        break;  // colours and everything else leave the text alone
    }
  }

  int columns_;
  int rows_;
  std::vector<std::vector<std::string>> lines_;
  int row_ = 0;
  int col_ = 0;
  bool wrap_pending_ = false;
};

}  // namespace

// Carriage returns and other control bytes except newline and tab are dropped, and overwritten
// text stays: "abc\rxyz" gives "abcxyz" here, while render_screen gives "xyz".
std::string strip_escapes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[at]);
    if (c == 0x1b) {
      at += escape_length(raw, at);
      continue;
    }
    if (c == '\n' || c == '\t' || c >= 0x20) out.push_back(static_cast<char>(c));
    ++at;
  }
  return out;
}

std::vector<std::string> render_screen(std::string_view raw, int columns, int rows) {
  screen_model model(columns, rows);
  model.feed(raw);
  return model.lines();
}

pty_session::pty_session(std::vector<std::string> argv, std::vector<std::string> environment,
                         int columns, int rows)
    : columns_(columns), rows_(rows) {
  if (argv.empty()) throw std::invalid_argument("pty_session needs a program");
  const bool has_term =
      std::any_of(environment.begin(), environment.end(),
                  [](const std::string& kv) { return kv.rfind("TERM=", 0) == 0; });
  // Must come before the pointers are collected below: growing the vector can move its strings and
  // leave earlier pointers dangling.
  if (!has_term) environment.emplace_back("TERM=xterm-256color");

  // Everything the child needs is built before the fork.
  std::vector<char*> child_argv;
  for (std::string& arg : argv) child_argv.push_back(arg.data());
  child_argv.push_back(nullptr);
  std::vector<char*> child_env;
  for (std::string& kv : environment) child_env.push_back(kv.data());
  child_env.push_back(nullptr);

  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  // The child gets the new terminal as its controlling terminal and standard streams, already at
  // the requested size; the parent gets the master end.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    // The program starts as from a shell: no blocked or ignored signals
    // inherited from the test process.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int sig :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGTTOU, SIGTTIN, SIGTSTP})
      ::signal(sig, SIG_DFL);
    ::execvpe(child_argv[0], child_argv.data(), child_env.data());
    // Reached only if the program could not be started; 127 is what a shell reports then. _exit
    // skips the exit handlers and buffered output copied from the test process.
    _exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The parent keeps the program's end open too, for modes() and input_pending(), and so that the
  // terminal does not hang up when the child exits. O_NOCTTY keeps it from becoming the test
  // process's own controlling terminal.
  if (const char* name = ::ptsname(master_)) slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

pty_session::~pty_session() {
  // With exit_status_ set the child has been reaped, and its pid may by now belong to another
  // process.
  if (pid_ > 0 && !exit_status_) {
    // The child leads its own session: its whole process group goes.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void pty_session::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The terminal takes no more input for now. Reading the child's output meanwhile matters:
        // a child stuck on writing would not get round to reading, and both sides would wait for
        // each other.
        pump(milliseconds(10));
        continue;
      }
      throw std::runtime_error(std::string("writing to the pseudo-terminal failed: ") +
                               std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void pty_session::send_signal(int sig) {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
}

// Waits up to the timeout for the first output only, then takes what is already there and returns
// without waiting again.
void pty_session::pump(milliseconds timeout) {
  pollfd fd{master_, POLLIN, 0};
  int wait_ms = static_cast<int>(timeout.count());
  for (;;) {
    const int ready = ::poll(&fd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(fd.revents & POLLIN)) return;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return;
    raw_.append(buffer, static_cast<std::size_t>(n));
    wait_ms = 0;  // take whatever else is there, then return
  }
}

bool pty_session::settle(milliseconds quiet, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t before = raw_.size();
    pump(quiet);
    // pump() returns early when output arrives, so an unchanged size means that nothing came for
    // the whole quiet period. The deadline is looked at only after output, so it does not cut that
    // period short.
    if (raw_.size() == before) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool pty_session::wait_for(std::string_view text, milliseconds timeout, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string stripped = this->text();
    // from is an offset into the stripped text, such as position_after() returns. If that was
    // npos, the comparison fails and the wait ends in false. The text is searched before the
    // deadline is checked, so a zero timeout still looks once.
    if (from <= stripped.size() && stripped.find(text, from) != std::string::npos) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pump(std::min(milliseconds(50), std::chrono::duration_cast<milliseconds>(deadline - now)));
  }
}

// Offset just after the last occurrence, for passing to wait_for() so that it matches only newer
// output; npos when the text is absent.
std::size_t pty_session::position_after(std::string_view text) const {
  const std::string stripped = this->text();
  const std::size_t at = stripped.rfind(text);
  return at == std::string::npos ? std::string::npos : at + text.size();
}

std::size_t pty_session::count(std::string_view text) const {
  // An empty text would be found at the same place over and over, and the loop would not end.
  if (text.empty()) return 0;
  const std::string stripped = this->text();
  std::size_t found = 0;
  // Occurrences do not overlap: "aa" counts once in "aaa".
  for (std::size_t at = stripped.find(text); at != std::string::npos;
       at = stripped.find(text, at + text.size()))
    ++found;
  return found;
}

std::string pty_session::screen_text() const {
  std::string out;
  for (const std::string& line : screen()) out += line + "\n";
  return out;
}

std::optional<int> pty_session::wait_exit(milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pump();  // what the program wrote last
      if (WIFEXITED(status))
        exit_status_ = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) {
        end_signal_ = WTERMSIG(status);
        // As a shell reports it: a child ended by SIGKILL, signal 9, gives 137.
        exit_status_ = 128 + WTERMSIG(status);
      } else
        exit_status_ = -1;
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Output is read while waiting, since a child blocked on a full terminal buffer would never
    // exit.
    pump(milliseconds(20));
  }
}

termios pty_session::modes() const {
  termios modes{};
  if (::tcgetattr(slave_ >= 0 ? slave_ : master_, &modes) != 0)
    throw std::runtime_error(std::string("reading the terminal modes failed: ") +
                             std::strerror(errno));
  return modes;
}

// Bytes typed to the program that it has not read yet. 0 also stands for a terminal that could not
// be asked.
std::size_t pty_session::input_pending() const {
  int count = 0;
  if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

// Echo and line editing are what a program in raw mode turns off, so both being on shows that it
// restored the terminal.
bool pty_session::modes_sane() const {
  const termios m = modes();
  return (m.c_lflag & ECHO) != 0 && (m.c_lflag & ICANON) != 0;
}

// Only the last hide sequence matters: a show must follow it. A cursor that was never hidden
// counts as shown.
bool pty_session::cursor_shown_at_end() const {
  const std::size_t hidden = raw_.rfind("\x1b[?25l");
  if (hidden == std::string::npos) return true;
  return raw_.find("\x1b[?25h", hidden) != std::string::npos;
}

}  // namespace test_support
