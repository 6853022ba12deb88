#include "ui/interrupt.h"

#include <poll.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "ui/clock.h"
#include "ui/console.h"
#include "ui/env.h"

namespace {

bool wait_fd_ready() {
  pollfd fd{ui::interrupt_wait_fd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

struct interrupts : testing::Test {
  void SetUp() override {
    ui::install_interrupt_handler();
    ui::clear_interrupt();
  }
  void TearDown() override { ui::clear_interrupt(); }
};

TEST_F(interrupts, sigint_is_recorded_and_wakes_waiters_until_cleared) {
  EXPECT_EQ(ui::interrupt_count(), 0);
  EXPECT_FALSE(wait_fd_ready());
  EXPECT_NO_THROW(ui::throw_if_interrupted());

  ASSERT_EQ(::raise(SIGINT), 0);  // the process lives on
  ui::raise_interrupt();          // as a key reader does on a Ctrl-C byte
  EXPECT_EQ(ui::interrupt_count(), 2);
  EXPECT_TRUE(wait_fd_ready());
  EXPECT_THROW(ui::throw_if_interrupted(), ui::interrupted);

  ui::clear_interrupt();
  EXPECT_EQ(ui::interrupt_count(), 0);
  EXPECT_FALSE(wait_fd_ready()) << "the self-pipe was not drained";
  EXPECT_NO_THROW(ui::throw_if_interrupted());
}

TEST_F(interrupts, installing_again_keeps_one_working_handler) {
  ui::install_interrupt_handler();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(ui::interrupt_count(), 1);
}

TEST_F(interrupts, pending_interrupt_ends_a_sleep_before_it_starts) {
  bool waited = false;
  ui::env e = ui::current_env();
  e.sleep = [&](std::chrono::duration<double>) { waited = true; };
  ui::scoped_env env(std::move(e));
  ui::raise_interrupt();
  EXPECT_THROW(ui::sleep(5), ui::interrupted);
  EXPECT_FALSE(waited);
}

TEST_F(interrupts, the_real_sleep_ends_when_the_signal_arrives) {
  // A long wait that only the signal can end; should it be ignored, the
  // test hangs rather than passing.
  std::atomic<bool> woken{false};
  std::thread sender([&] {
    while (!woken) {
      ::kill(::getpid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_THROW(ui::sleep(3600), ui::interrupted);
  woken = true;
  sender.join();
}

TEST_F(interrupts, sleep_seam_sees_the_requested_length) {
  std::vector<double> asked;
  {
    ui::env e = ui::current_env();
    e.sleep = [&](std::chrono::duration<double> d) { asked.push_back(d.count()); };
    ui::scoped_env env(std::move(e));
    ui::sleep(10);
    ui::sleep(0.25);
    ui::sleep(0);  // nothing to wait for
    ui::sleep(-1);
  }
  EXPECT_EQ(asked, (std::vector<double>{10.0, 0.25}));
}

// Blocked signals of each thread of this process, by thread ID.
std::map<long, std::uint64_t> blocked_signals_by_thread() {
  std::map<long, std::uint64_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0)
        out[std::stol(task.path().filename().string())] = std::stoull(line.substr(7), nullptr, 16);
  }
  return out;
}

bool blocks_operator_signals(std::uint64_t mask) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if ((mask & (std::uint64_t{1} << (sig - 1))) == 0) return false;
  return true;
}

// The spinner's thread takes none of the operator's signals, so the
// handlers run on the program thread; the program thread keeps taking them.
TEST_F(interrupts, the_spinner_thread_blocks_the_operator_signals) {
  ui_test::console_capture out(true);
  ui::open_status("Working");
  // A thread being started has every signal blocked until it runs; wait
  // (generously) until the spinner's own mask is in place.
  constexpr std::uint64_t starting = 0xfffffffffffbfeffULL;  // all but KILL, STOP
  auto masks = blocked_signals_by_thread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto settled = [&] {
    for (const auto& [tid, mask] : masks)
      if (mask == starting) return false;
    return masks.size() >= 2;
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    masks = blocked_signals_by_thread();
  }
  ui::close_status();
  const long self = ::syscall(SYS_gettid);
  ASSERT_GE(masks.size(), 2u) << "no spinner thread was running";
  for (const auto& [tid, mask] : masks) {
    if (tid == self)
      EXPECT_FALSE(blocks_operator_signals(mask)) << "the program thread";
    else
      EXPECT_TRUE(blocks_operator_signals(mask)) << "thread " << tid << std::hex << " " << mask;
  }
}

}  // namespace
