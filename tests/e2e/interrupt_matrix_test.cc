// The operator's Ctrl-C, and SIGQUIT and SIGTERM, at each phase of a clone
// restore: the fast-clock tool in a pseudo-terminal against the sandbox.
// "no" starts over from the menu, having named what the stopped attempt
// made; "yes" ends with 0. Every way out leaves the terminal's modes as a
// fresh terminal has them.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "tool_session.h"

namespace {

using namespace e2e;

// Interrupts the restore tool once per test case, at a chosen point of its run, and checks what
// follows. A case pairs a phase with an action: the phase shapes the sandbox so that the tool
// lingers at that point, and lists the texts that prove it got there. The test body waits for
// those texts in order, sends Ctrl-C or a signal, answers the confirmation if there is one, and
// then holds exit status, terminal modes and the sandbox's call log against what the action calls
// for.
constexpr const char* exit_question = "Are you sure you want to exit?";
constexpr const char* restarting = "Restarting process...";

// Compares IDs alone, so an item whose state or tags changed in between still counts as old.
std::vector<std::string> new_ids(const json& before, const json& after, const char* kind) {
  std::vector<std::string> out;
  for (const auto& item : after.at(kind)) {
    bool known = false;
    for (const auto& old : before.at(kind)) known = known || old.at("id") == item.at("id");
    if (!known) out.push_back(item.at("id"));
  }
  return out;
}

// What `stty -g` shows: the flags and control characters.
bool same_modes(const termios& a, const termios& b) {
  // Field by field, since a memcmp of the whole struct would also read padding; c_cc is an array
  // and needs memcmp.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A phase of the run and how a test gets there and holds it long enough to
// act: a sandbox knob, a delayed reply, or a countdown running at its real
// length from a given one-second step on.
struct phase {
  const char* name;
  // Null when the phase needs no change; the test checks before calling it.
  std::function<void(json&)> shape;  // changes to the world
  json faults;
  // The steps are numbered across the whole run, not per countdown: waits of 30, 30 and 60 steps
  // come first, so the second starts at step 31, the third at 61 and the fourth at 30 + 30 + 60 +
  // 1 = 121.
  long real_steps_from;              // 0: all waits fast
  // Each text is searched for after the end of the one before it. Finding menu_prompt also makes
  // the test press Enter, except in the menu phase.
  std::vector<const char*> reached;  // texts shown, in order, once the phase runs
  const char* never_called;          // the operation the next phase would call first
};

// The values index names[] in name_of and expected[] in the test, so a new or moved action must
// change both arrays too.
enum class action { answer_no, answer_yes, sigquit, sigterm };

struct matrix_row {
  phase where;
  action what;
};

// Becomes part of the gtest parameter name, which may hold just letters, digits and underscores
// and must be unique, e.g. "menu_no".
std::string name_of(const matrix_row& row) {
  static const char* const names[] = {"no", "yes", "sigquit", "sigterm"};
  return std::string(row.where.name) + "_" + names[static_cast<int>(row.what)];
}

std::string row_name(const testing::TestParamInfo<matrix_row>& info) { return name_of(info.param); }

// gtest finds this by argument-dependent lookup; without it a failing row would print as raw
// bytes.
void PrintTo(const matrix_row& row, std::ostream* os) { *os << name_of(row); }

const phase at_menu{"menu", nullptr, nullptr, 0, {menu_prompt}, "DescribeVolumes"};
const phase snapshot_wait{"snapshot_wait",
                          [](json& w) {
                            w["snapshots"][1]["state"] = "pending";
                            // Far more describes than a run makes, so the readiness wait cannot
                            // end before the interrupt.
                            w["snapshots"][1]["pending_describes"] = 1000000;
                          },
                          nullptr,
                          0,
                          {menu_prompt, "isn't ready yet, going to retry in a minute"},
                          "DescribeVolumes"};
const phase planning{
    "planning",
    nullptr,
    json{{{"operation", "DescribeVolumes"}, {"kind", "delay"}, {"nth", 1}, {"delay_ms", 600000}}},
    0,
    {menu_prompt, "Getting data on volumes"},
    "RunInstances"};
const phase launch_polling{"launch_polling",
                           [](json& w) { w["lifecycle"]["instance_pending_describes"] = 1000000; },
                           nullptr,
                           0,
                           {menu_prompt, "Created new instance with id : ",
                            "waiting for instance to be in <running> state..."},
                           "CreateVolume"};
const phase stop_countdown{
    "stop_countdown",
    nullptr,
    nullptr,
    1,
    {menu_prompt, "Sleeping 30 Seconds before checking instance state...", "next look in 29 s"},
    "DetachVolume"};
const phase stop_check_countdown{
    "stop_check_countdown",
    nullptr,
    nullptr,
    31,
    {menu_prompt, "waiting for instance to be in <stopped> state...", "next look in 29 s"},
    "DetachVolume"};
const phase detach_countdown{
    "detach_countdown",
    nullptr,
    nullptr,
    61,
    {menu_prompt, "Waiting 60 seconds before attaching new disks.", "59 s left"},
    "AttachVolume"};
const phase attach_countdown{
    "attach_countdown",
    nullptr,
    nullptr,
    121,
    {menu_prompt, "Waiting 20 seconds for volumes to stabilize", "19 s left"},
    "StartInstances"};

struct temp_dir {
  temp_dir() {
    char name[] = "/tmp/ostrel-matrix-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string path;
};

class interrupt_matrix : public testing::TestWithParam<matrix_row> {};

TEST_P(interrupt_matrix, stops_where_it_is_and_leaves_the_terminal_as_found) {
  const matrix_row row = GetParam();
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT rows: the tool dumps no core here
  json w = world();
  if (row.where.shape) row.where.shape(w);
  sandbox_process sandbox(OSTREL_SANDBOX, w);
  if (!row.where.faults.is_null()) sandbox.add_faults(row.where.faults);
  const json before = sandbox.state();

  std::vector<std::string> env = sandbox.tool_environment();
  if (row.where.real_steps_from > 0)
    env.push_back("OSTREL_TEST_REAL_STEPS_FROM=" + std::to_string(row.where.real_steps_from));
  const bool by_signal = row.what == action::sigterm || row.what == action::sigquit;
  temp_dir dir;
  const std::string report_file = dir.path + "/report.json";
  pty_session tool(by_signal ? restore_argv({"--report-file", report_file}) : restore_argv(), env);
  const termios fresh = pty_session({"/bin/sh", "-c", "exit 0"}, {}).modes();

  std::size_t at = 0;
  for (const char* text : row.where.reached) {
    ASSERT_TRUE(tool.wait_for(text, patience, at)) << text << "\n" << tool.text();
    at = tool.position_after(text);
    if (std::string_view(text) == menu_prompt && row.where.name != at_menu.name) {
      tool.write(keys::enter);  // the newest restore point
    }
  }

  switch (row.what) {
    case action::answer_no:
    case action::answer_yes:
      tool.write(keys::ctrl_c);
      break;
    case action::sigquit:
      tool.send_signal(SIGQUIT);
      break;
    case action::sigterm:
      tool.send_signal(SIGTERM);
      break;
  }

  std::optional<json> at_restart;
  if (row.what == action::answer_no || row.what == action::answer_yes) {
    ASSERT_TRUE(tool.wait_for(exit_question, patience, at)) << tool.text();
    tool.write(row.what == action::answer_yes ? "y\r" : "n\r");
  }
  if (row.what == action::answer_no) {
    ASSERT_TRUE(tool.wait_for(restarting, patience, at)) << tool.text();
    const std::size_t restart_at = tool.position_after(restarting);
    at_restart = sandbox.state();
    // Whatever the stopped attempt made was named before it started over.
    const std::string before_restart = tool.text().substr(0, restart_at);
    for (const auto& id : new_ids(before, *at_restart, "instances"))
      EXPECT_THAT(before_restart, testing::HasSubstr(id)) << "instance";
    for (const auto& volume : at_restart->at("volumes")) {
      const std::string snapshot = volume.value("snapshot_id", "");
      const bool restored = snapshot.rfind("snap-a00000", 0) == 0;  // not a launch volume
      if (restored) {
        EXPECT_THAT(before_restart, testing::HasSubstr(volume.at("id"))) << snapshot;
      }
    }
    ASSERT_TRUE(tool.wait_for("Starting Ostrel Restore:", patience, restart_at)) << tool.text();
    ASSERT_TRUE(tool.wait_for(menu_prompt, patience, restart_at)) << tool.text();
    tool.write(keys::ctrl_c);
    ASSERT_TRUE(tool.wait_for(exit_question, patience, restart_at)) << tool.text();
    tool.write("y\r");
  }

  const auto status = tool.wait_exit(patience);
  ASSERT_TRUE(status.has_value()) << "the tool did not end\n" << tool.text();
  const int expected[] = {0, 0, 128 + SIGQUIT, 128 + SIGTERM};
  EXPECT_EQ(*status, expected[static_cast<int>(row.what)]) << tool.text();
  EXPECT_TRUE(same_modes(tool.modes(), fresh)) << "terminal modes changed\n" << tool.text();
  EXPECT_TRUE(tool.cursor_shown_at_end()) << tool.text();
  if (row.what == action::sigterm || row.what == action::sigquit) {
    EXPECT_EQ(tool.count(exit_question), 0u) << "nobody is there to answer\n" << tool.text();
  }

  const json after = sandbox.state();
  if (by_signal) {
    // Whatever stopped it, the record is left: on the screen when something
    // changed, and in the report file always. SIGQUIT then ends the process
    // by the signal itself, as an operator pressing Ctrl-\ expects.
    const std::vector<std::string> launched = new_ids(before, after, "instances");
    if (!launched.empty()) {
      EXPECT_THAT(tool.text(), testing::HasSubstr("Changes made by this run:")) << tool.text();
      EXPECT_THAT(tool.text(), testing::HasSubstr(launched.front())) << tool.text();
    } else {
      EXPECT_THAT(tool.text(), testing::Not(testing::HasSubstr("Changes made by this run:")));
    }
    std::ifstream in(report_file);
    ASSERT_TRUE(in) << "no report file\n" << tool.text();
    const json report = json::parse(in);
    EXPECT_EQ(report.at("exit_status"), expected[static_cast<int>(row.what)]);
    std::vector<std::string> reported;
    for (const auto& i : report.at("instances"))
      if (i.at("launched_by_this_run").get<bool>()) reported.push_back(i.at("instance_id"));
    EXPECT_EQ(reported, launched);
    EXPECT_EQ(tool.ended_by_signal(), row.what == action::sigquit ? SIGQUIT : 0);
  }
  EXPECT_EQ(count_calls(after, row.where.never_called), 0)
      << row.where.never_called << " was called after the stop\n"
      << tool.text();
  EXPECT_LE(count_calls(after, "RunInstances"), 1);
}

// Eight phases with both answers make 16 rows, and three phases with both signals add 6, so 22 in
// total.
std::vector<matrix_row> rows() {
  std::vector<matrix_row> out;
  for (const phase& p : {at_menu, snapshot_wait, planning, launch_polling, stop_countdown,
                         stop_check_countdown, detach_countdown, attach_countdown})
    for (const action a : {action::answer_no, action::answer_yes}) out.push_back({p, a});
  for (const phase& p : {at_menu, launch_polling, stop_countdown})
    for (const action a : {action::sigquit, action::sigterm}) out.push_back({p, a});
  return out;
}

INSTANTIATE_TEST_SUITE_P(phases, interrupt_matrix, testing::ValuesIn(rows()), row_name);

}  // namespace

namespace {

// `tool 2>&1 | reader`, and the reader goes away once the swap has begun
// (tee killed, a closed terminal window's log): the swap goes on to its
// end, what the tool writes after is dropped, and the report file is
// written all the same.
TEST(closed_output, a_reader_gone_mid_swap_stops_nothing_and_the_report_file_is_written) {
  temp_dir dir;
  const std::string report_file = dir.path + "/report.json";
  sandbox_process sandbox(OSTREL_SANDBOX, world());
  const json before = sandbox.state();
  // The reader stops at the first detach; bash's PIPESTATUS gives the
  // tool's own exit status.
  const std::string script =
      "\"$0\" \"$@\" 2>&1 | while IFS= read -r line; do printf '%s\\n' \"$line\"; "
      "case \"$line\" in *'Going to detach original volumes'*) exit 0;; esac; done; "
      "exit ${PIPESTATUS[0]}";
  std::vector<std::string> argv = {"/bin/bash", "-c", script};
  for (const std::string& a : restore_argv(
           {"-o", "yes", "--yes", "--restore-point", "latest", "--report-file", report_file}))
    argv.push_back(a);
  const auto r = test_support::run_child(argv, sandbox.tool_environment());
  ASSERT_THAT(r.out, testing::HasSubstr("Going to detach original volumes")) << r.out << r.err;
  EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("Going to attach the restored volumes")))
      << "the reader was still there after the detach";
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  const json after = sandbox.state();
  const std::vector<std::string> created = new_ids(before, after, "volumes");
  ASSERT_FALSE(created.empty());
  for (const auto& v : after.at("volumes"))
    for (const std::string& id : created)
      if (v.at("id") == id) {
        EXPECT_EQ(v.at("attached_to"), "i-5ca00001") << id;
      }
  EXPECT_EQ(count_calls(after, "StartInstances"), 1);

  std::ifstream in(report_file);
  ASSERT_TRUE(in) << "no report file";
  const json report = json::parse(in);
  EXPECT_EQ(report.at("exit_status"), 0);
  std::size_t attaches = 0;
  for (const auto& c : report.at("changes"))
    if (c.at("operation") == "AttachVolume" && c.at("outcome") == "confirmed") ++attaches;
  EXPECT_EQ(attaches, created.size());
}

}  // namespace
