#include "ui/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "ui/fuzzy_match.h"
#include "ui/glyphs.h"
#include "ui/interrupt.h"
#include "ui/safe_text.h"
#include "ui/terminal.h"

namespace ui {

namespace {

constexpr std::string_view clear_line = "\r\x1b[2K";
constexpr std::string_view hide_cursor = "\x1b[?25l";
constexpr std::string_view show_cursor = "\x1b[?25h";
constexpr std::string_view reset_style = "\x1b[0m";
constexpr auto frame_interval = std::chrono::milliseconds(100);

// What a signal handler needs to put the terminal back: plain objects only,
// written by the program thread before they can be read in a handler.
struct terminal_record {
  termios original{};
  volatile std::sig_atomic_t have_original = 0;
  volatile std::sig_atomic_t modified = 0;
  volatile std::sig_atomic_t cursor_hidden = 0;
  volatile std::sig_atomic_t out_fd = STDERR_FILENO;
  volatile std::sig_atomic_t out_is_terminal = 0;
  volatile std::sig_atomic_t tty_fd = -1;  // where `original` was read
};
terminal_record g_terminal;

// The spinner thread's draws against a handler that gives the terminal back
// for good (restore_terminal).
std::atomic<int> g_spinner_drawing{0};
std::atomic<bool> g_terminal_given_back{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read in signal handlers");

bool term_is_usable() {
  const auto term = base::env_value("TERM");
  return term && !term->empty() && *term != "dumb";
}

int fd_of(std::FILE* f) { return f == nullptr ? -1 : ::fileno(f); }

struct console_state {
  std::mutex mutex;
  // Diagnostics (log lines, status, prompts) go to standard error, so that
  // standard output carries data alone.
  std::FILE* out = stderr;
  bool terminal = false;
  bool color = false;
  std::vector<std::string> status;  // open status texts, innermost last
  bool drawn = false;               // the status line is on the screen now
  int exclusive = 0;
  std::size_t frame = 0;
  std::thread spinner;
  std::condition_variable wake;
  bool stop_spinner = false;
  // While a status line is open or a plain wait runs, keys typed on
  // standard input are neither echoed into it nor left for the prompt that
  // follows.
  bool input_quiet = false;
  int quiet_waits = 0;  // quiet_input objects alive
  termios input_modes{};
  int quiet_fd = -1;

  console_state() {
    terminal = ::isatty(STDERR_FILENO) == 1 && term_is_usable();
    color = terminal && !base::env_value("NO_COLOR");
    g_terminal.out_fd = STDERR_FILENO;
    g_terminal.out_is_terminal = terminal ? 1 : 0;
    detail::save_original_terminal_modes();
  }

  ~console_state() {
    // The process is ending, perhaps from inside a status line: the thread
    // must not outlive the state it draws, and the line must not stay.
    std::unique_lock lock(mutex);
    stop_spinner_locked(lock);
    end_quiet_input_locked();
    erase_status_locked();
    set_cursor_hidden_locked(false);
    flush_locked();
  }

  void begin_quiet_input_locked() {
    if (input_quiet) return;
    quiet_fd = detail::operator_tty();
    if (quiet_fd < 0 || ::tcgetattr(quiet_fd, &input_modes) != 0) return;
    termios quiet = input_modes;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    detail::note_terminal_modified(true);
    if (::tcsetattr(quiet_fd, TCSANOW, &quiet) != 0) {
      detail::note_terminal_modified(false);
      return;
    }
    input_quiet = true;
  }

  // Quiet exactly while something on a terminal asks for it; the status
  // line and the waits nest in either order.
  void update_quiet_input_locked() {
    if (terminal && (quiet_waits > 0 || !status.empty()))
      begin_quiet_input_locked();
    else
      end_quiet_input_locked();
  }

  void end_quiet_input_locked() {
    if (!input_quiet) return;
    // What was typed meanwhile was meant for nothing on screen.
    ::tcflush(quiet_fd, TCIFLUSH);
    ::tcsetattr(quiet_fd, TCSANOW, &input_modes);
    detail::note_terminal_modified(false);
    input_quiet = false;
  }

  void write_locked(std::string_view bytes) {
    if (out == nullptr || bytes.empty()) return;
    std::fwrite(bytes.data(), 1, bytes.size(), out);
  }

  void flush_locked() {
    if (out != nullptr) std::fflush(out);
  }

  void set_cursor_hidden_locked(bool hidden) {
    if (!terminal) return;
    if (hidden && g_terminal.cursor_hidden == 0) {
      write_locked(hide_cursor);
      g_terminal.cursor_hidden = 1;
    } else if (!hidden && g_terminal.cursor_hidden != 0) {
      write_locked(show_cursor);
      g_terminal.cursor_hidden = 0;
    }
  }

  int columns_locked() const {
    winsize ws{};
    const int fd = fd_of(out);
    if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const auto env = base::env_value("COLUMNS")) {
      const int cols = std::atoi(env->c_str());
      if (cols > 0) return cols;
    }
    return 80;
  }

  void draw_status_locked() {
    if (!terminal || status.empty() || exclusive > 0) return;
    std::string line(clear_line);
    const glyph_set& g = glyphs();
    const std::string_view frame_text = g.spinner_frames[frame % g.spinner_frame_count];
    if (color) {
      line += "\x1b[36m";
      line += frame_text;
      line += reset_style;
    } else {
      line += frame_text;
    }
    const std::string& text = status.back();
    if (!text.empty()) {
      // Stay one column short of the edge so the terminal never wraps.
      const int room = columns_locked() - 3;
      line += ' ';
      line += cut_for_screen(text, room > 1 ? room : 1);
    }
    set_cursor_hidden_locked(true);
    write_locked(line);
    drawn = true;
    flush_locked();
  }

  void erase_status_locked() {
    if (!drawn) return;
    write_locked(clear_line);
    drawn = false;
  }

  void spin() {
    std::unique_lock lock(mutex);
    while (!stop_spinner) {
      wake.wait_for(lock, frame_interval);
      if (stop_spinner) break;
      ++frame;
      // A signal handler on the program thread may be taking the line away
      // for good while this thread draws: see restore_terminal.
      g_spinner_drawing.fetch_add(1);
      if (!g_terminal_given_back.load()) draw_status_locked();
      g_spinner_drawing.fetch_sub(1);
    }
  }

  void start_spinner_locked() {
    if (spinner.joinable()) return;
    stop_spinner = false;
    const signals_blocked only_the_program_thread_takes_signals;
    spinner = std::thread([this] { spin(); });
  }

  // Called with the lock held; gives it up while the thread ends.
  void stop_spinner_locked(std::unique_lock<std::mutex>& lock) {
    if (!spinner.joinable()) return;
    stop_spinner = true;
    wake.notify_all();
    std::thread finished = std::move(spinner);
    lock.unlock();
    finished.join();
    lock.lock();
  }
};

console_state& console() {
  static console_state state;
  return state;
}

// The console exists from the moment the module is loaded.
[[maybe_unused]] const bool console_created = (console(), true);

}  // namespace

void print(std::string_view text) {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  c.erase_status_locked();
  c.write_locked(text);
  c.write_locked("\n");
  c.draw_status_locked();
  c.flush_locked();
}

void print_data(std::string_view text) {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  // Diagnostics written so far come first, whichever stream a reader
  // follows.
  c.flush_locked();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool console_is_terminal() {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  return c.terminal;
}

// Status texts name IDs the service gave; the program's own never hold a
// control character, so escaping the whole text changes only what came in.
void open_status(std::string_view raw_text) {
  const std::string text = safe_text(raw_text);
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  // A status opened after the terminal was given back is drawn again: only
  // a process that goes on (a test, say) opens one then.
  g_terminal_given_back.store(false);
  c.status.emplace_back(text);
  if (c.terminal) {
    c.update_quiet_input_locked();
    c.start_spinner_locked();
    c.draw_status_locked();
  } else if (!text.empty()) {
    // Without a terminal the status shows once, as a plain line.
    c.write_locked(text);
    c.write_locked("\n");
    c.flush_locked();
  }
}

void update_status(std::string_view raw_text) {
  const std::string text = safe_text(raw_text);
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  if (c.status.empty()) return;
  c.status.back() = text;
  c.draw_status_locked();
}

void close_status() {
  console_state& c = console();
  std::unique_lock lock(c.mutex);
  if (c.status.empty()) return;
  c.status.pop_back();
  if (!c.status.empty()) {
    c.draw_status_locked();
    return;
  }
  c.stop_spinner_locked(lock);
  c.update_quiet_input_locked();
  c.erase_status_locked();
  c.set_cursor_hidden_locked(false);
  c.flush_locked();
}

quiet_input::quiet_input() {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  ++c.quiet_waits;
  c.update_quiet_input_locked();
}

quiet_input::~quiet_input() {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  --c.quiet_waits;
  c.update_quiet_input_locked();
}

void begin_exclusive() {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  if (c.exclusive++ == 0) {
    c.erase_status_locked();
    c.set_cursor_hidden_locked(false);
    c.flush_locked();
  }
}

void end_exclusive() {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  if (c.exclusive == 0) return;
  // A prompt inside the status line put back the quiet modes it found, but
  // marked the terminal as it found it at start.
  if (c.input_quiet) detail::note_terminal_modified(true);
  if (--c.exclusive == 0) c.draw_status_locked();
  c.flush_locked();
}

void restore_terminal() {
  // Only async-signal-safe calls from here on: this runs in signal handlers.
  // The process is ending: the spinner thread must not draw the status line
  // again after it is taken away. It checks the flag after announcing a
  // draw, so once no draw is announced here, none can start unseen (both
  // sides use sequentially consistent atomics). A draw in progress is given
  // a bounded time to finish.
  g_terminal_given_back.store(true);
  for (int waited = 0; g_spinner_drawing.load() != 0 && waited < 200; ++waited) {
    const timespec millisecond{0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  }
  if (g_terminal.modified != 0 && g_terminal.have_original != 0) {
    ::tcsetattr(g_terminal.tty_fd, TCSANOW, &g_terminal.original);
    g_terminal.modified = 0;
  }
  if (g_terminal.cursor_hidden != 0 && g_terminal.out_fd >= 0) {
    // The cursor is hidden only while a status line is drawn: take the line
    // away too.
    static constexpr char sequence[] = "\r\x1b[2K\x1b[0m\x1b[?25h";
    [[maybe_unused]] const ssize_t n = ::write(g_terminal.out_fd, sequence, sizeof(sequence) - 1);
    g_terminal.cursor_hidden = 0;
  }
}

namespace detail {

int operator_tty() {
  if (::isatty(STDIN_FILENO) != 1) return -1;
  // Opened once and kept: the prompts of a run all go to the one terminal.
  static const int controlling = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  return controlling >= 0 ? controlling : STDIN_FILENO;
}

bool tty_is_capable() { return term_is_usable(); }

void write_prompt(std::string_view bytes) {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  // What the console holds comes first when both show on one screen.
  c.flush_locked();
  const int fd = operator_tty();
  while (fd >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool log_on_operator_tty() {
  const int tty = operator_tty();
  if (tty < 0) return true;
  struct stat log_stat {};
  struct stat tty_stat {};
  if (::fstat(STDERR_FILENO, &log_stat) != 0 || ::fstat(tty, &tty_stat) != 0) return true;
  return S_ISCHR(log_stat.st_mode) && log_stat.st_rdev == tty_stat.st_rdev;
}

namespace {
winsize prompt_size() {
  winsize ws{};
  const int fd = operator_tty();
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) ws = winsize{};
  return ws;
}
}  // namespace

int terminal_columns() {
  const winsize ws = prompt_size();
  return ws.ws_col > 0 ? ws.ws_col : 80;
}

int terminal_rows() {
  const winsize ws = prompt_size();
  return ws.ws_row > 0 ? ws.ws_row : 24;
}

bool color_enabled() {
  return operator_tty() >= 0 && term_is_usable() && !base::env_value("NO_COLOR");
}

bool console_styled() {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  return c.color;
}

void note_terminal_modified(bool modified) { g_terminal.modified = modified ? 1 : 0; }

void save_original_terminal_modes() {
  if (g_terminal.have_original != 0) return;
  const int fd = operator_tty();
  if (fd >= 0 && ::tcgetattr(fd, &g_terminal.original) == 0) {
    g_terminal.tty_fd = fd;
    g_terminal.have_original = 1;
  }
}

void set_console_output(std::FILE* out, bool is_terminal) {
  console_state& c = console();
  std::lock_guard lock(c.mutex);
  c.flush_locked();
  c.out = out;
  c.terminal = is_terminal;
  c.color = is_terminal && !base::env_value("NO_COLOR");
  c.drawn = false;
  g_terminal.cursor_hidden = 0;
  g_terminal.out_fd = fd_of(out);
  g_terminal.out_is_terminal = is_terminal ? 1 : 0;
}

void reset_console_output() {
  set_console_output(stderr, ::isatty(STDERR_FILENO) == 1 && term_is_usable());
}

}  // namespace detail

}  // namespace ui
