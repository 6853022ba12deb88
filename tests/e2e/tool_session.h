// What the end-to-end tests share: the sandbox and the tool in a
// pseudo-terminal, the keys the operator types, the menu they wait for, how
// long they wait on a busy machine, and the command lines they start.
// Each test file says `using namespace e2e;` inside its own unnamed
// namespace, where its own names of the same spelling win.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "small_world.h"
#include "support/pty_session.h"
#include "support/sandbox_process.h"

namespace e2e {

using json = nlohmann::json;
using test_support::pty_session;
using test_support::sandbox_process;
namespace keys = test_support::keys;
using std::chrono::milliseconds;

inline constexpr const char* menu_prompt = "Choose time to restore to: \u2192";
// For screen text and exits: generous, since ctest runs many of these at
// once on a loaded machine. It bounds a wait; it measures nothing.
inline constexpr milliseconds patience{60000};

// `binary` in the sandbox's region, then `args`.
inline std::vector<std::string> tool_argv(const char* binary,
                                          const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {binary, "-r", "us-east-1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The fast-clock build restoring the source i-5ca00001, then `args`.
inline std::vector<std::string> restore_argv(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = tool_argv(OSTREL_TOOL_FASTCLOCK, {"-i", "i-5ca00001"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Arms `faults` in the sandbox unless there are none.
inline void arm(const sandbox_process& sandbox, const json& faults) {
  if (!faults.is_null()) sandbox.add_faults(faults);
}

// Waits until the sandbox holds a call in flight (a "hold" fault). The
// tool's output is read meanwhile: a status line redrawn every second
// would otherwise fill the terminal and stop the tool before the call.
inline bool wait_until_held(const sandbox_process& sandbox, pty_session& tool) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sandbox.state().value("held", 0) > 0) return true;
    tool.pump(milliseconds(20));
  }
  return false;
}

}  // namespace e2e
