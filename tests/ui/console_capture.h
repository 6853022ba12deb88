// Points the console at a temporary file for the length of a test, so that
// the exact bytes it writes (escape sequences included) can be read back.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ui/env.h"

namespace ui_test {

class console_capture {
 public:
  explicit console_capture(bool as_terminal)
      : file_(std::tmpfile()), env_(with_console(file_, as_terminal)) {}
  ~console_capture() {
    env_.reset();
    std::fclose(file_);
  }
  console_capture(const console_capture&) = delete;
  console_capture& operator=(const console_capture&) = delete;

  // Reads without moving the stream's position, since the spinner thread
  // may be writing at the same moment.
  std::string contents() const {
    std::fflush(file_);
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n =
          ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(text.size()));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  // Only the console changes: the waits stay as the test has them.
  static std::unique_ptr<ui::scoped_env> with_console(std::FILE* file, bool as_terminal) {
    ui::env e = ui::current_env();
    e.console_out = file;
    e.console_is_terminal = as_terminal;
    return std::make_unique<ui::scoped_env>(std::move(e));
  }

  std::FILE* file_;
  std::unique_ptr<ui::scoped_env> env_;
};

// The status texts drawn on the console, in order, each one once however
// often the animation redrew it. A status line is drawn as clear-line,
// spinner frame, a space and the text.
inline std::vector<std::string> drawn_status_texts(const std::string& out) {
  static const std::string clear_line = "\r\x1b[2K";
  std::vector<std::string> texts;
  for (std::size_t at = out.find(clear_line); at != std::string::npos;
       at = out.find(clear_line, at + 1)) {
    std::size_t start = at + clear_line.size();
    // Frames are three-byte braille characters, possibly coloured.
    if (out.compare(start, 5, "\x1b[36m") == 0) start += 5;
    if (start + 3 > out.size() || static_cast<unsigned char>(out[start]) != 0xE2) continue;
    start += 3;
    if (out.compare(start, 4, "\x1b[0m") == 0) start += 4;
    std::string text;
    if (start < out.size() && out[start] == ' ') {
      const std::size_t end = out.find_first_of("\r\n\x1b", start + 1);
      text = out.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    }
    if (texts.empty() || texts.back() != text) texts.push_back(text);
  }
  return texts;
}

}  // namespace ui_test
