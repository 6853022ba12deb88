// Every service call of a clone restore and of an in-place restore, each in
// turn hit by each kind of fault the network and EC2 produce: throttling,
// a reset before the call is carried out, a reply lost after it was carried
// out (once, or on every attempt), and a refusal. Whatever happens, the
// account ends with at most one new instance and one volume per chosen
// snapshot, nothing deleted; the run either succeeds or ends in one ERROR
// line naming everything it made; and the terminal is left as it was.
#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;

constexpr const char* success_line = "Ostrel EBS Restore Tool completed successfully!";
constexpr const char* error_style = "\x1b[1;31m";  // how the console marks an ERROR record
const std::set<std::string> chosen_snapshots = {"snap-a0000015", "snap-d0000015"};

// The calls a fault-free run makes, in the order of the sandbox's request
// log; the first test below checks that the runs still make exactly these.
// The new volumes are looked at until available (the sandbox shows them
// creating at the first look) before the target is stopped. The fast
// snapshot restore lookup and the initialization's status only inform: a
// refusal of either is a line, and the restore goes on.
const std::vector<std::string> clone_calls = {"DescribeInstances",
                                              "DescribeSnapshots",
                                              "DescribeSnapshots",
                                              "DescribeVolumes",
                                              "DescribeFastSnapshotRestores",
                                              "RunInstances",
                                              "DescribeInstances",
                                              "DescribeInstances",
                                              "DescribeInstances",
                                              "CreateVolume",
                                              "CreateVolume",
                                              "DescribeVolumes",
                                              "DescribeVolumes",
                                              "StopInstances",
                                              "DescribeInstances",
                                              "DescribeInstances",
                                              "DetachVolume",
                                              "AttachVolume",
                                              "AttachVolume",
                                              "StartInstances",
                                              "DescribeVolumeStatus"};
const std::vector<std::string> in_place_calls = {"DescribeInstances",
                                                 "DescribeSnapshots",
                                                 "DescribeSnapshots",
                                                 "DescribeVolumes",
                                                 "DescribeFastSnapshotRestores",
                                                 "CreateVolume",
                                                 "CreateVolume",
                                                 "DescribeVolumes",
                                                 "DescribeVolumes",
                                                 "StopInstances",
                                                 "DescribeInstances",
                                                 "DescribeInstances",
                                                 "DetachVolume",
                                                 "DetachVolume",
                                                 "AttachVolume",
                                                 "AttachVolume",
                                                 "StartInstances",
                                                 "DescribeVolumeStatus"};
const std::set<std::string> informing_calls = {"DescribeFastSnapshotRestores",
                                               "DescribeVolumeStatus"};

enum class fault_kind { throttled_twice, reset_before, dropped_once, dropped_always, refused };

const char* kind_name(fault_kind k) {
  switch (k) {
    case fault_kind::throttled_twice:
      return "throttled_twice";
    case fault_kind::reset_before:
      return "reset_before";
    case fault_kind::dropped_once:
      return "dropped_once";
    case fault_kind::dropped_always:
      return "dropped_always";
    case fault_kind::refused:
      return "refused";
  }
  return "?";
}

struct matrix_row {
  bool in_place;
  int position;  // in the request log, from 1
  std::string action;
  int nth;  // which call of that action it is
  fault_kind kind;
  bool must_succeed;
};

void PrintTo(const matrix_row& row, std::ostream* os) {
  *os << (row.in_place ? "in place" : "clone") << ", call " << row.position << " (" << row.action
      << " #" << row.nth << "), " << kind_name(row.kind);
}

std::vector<matrix_row> matrix() {
  std::vector<matrix_row> rows;
  for (const bool in_place : {false, true}) {
    const auto& calls = in_place ? in_place_calls : clone_calls;
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const int nth = ++seen[calls[i]];
      for (const fault_kind kind :
           {fault_kind::throttled_twice, fault_kind::reset_before, fault_kind::dropped_once,
            fault_kind::dropped_always, fault_kind::refused}) {
        const bool retried_safely =
            kind == fault_kind::throttled_twice || kind == fault_kind::reset_before ||
            kind == fault_kind::dropped_once || informing_calls.count(calls[i]) > 0;
        rows.push_back({in_place, static_cast<int>(i + 1), calls[i], nth, kind, retried_safely});
      }
    }
  }
  return rows;
}

// The fault for one row: it hits the row's call and, for the kinds that
// last, that call's retries.
json fault_for(const matrix_row& row) {
  json f = {{"operation", row.action}, {"after", row.nth - 1}, {"first", 1}};
  switch (row.kind) {
    case fault_kind::throttled_twice:
      f["kind"] = "throttle";
      f["first"] = 2;
      break;
    case fault_kind::reset_before:
      f["kind"] = "close";
      break;
    case fault_kind::dropped_once:
      // Both ways a reply gets lost, alternating down the log.
      f["kind"] = "apply_then_drop";
      f["reply"] = row.position % 2 ? "500" : "close";
      break;
    case fault_kind::dropped_always:
      f["kind"] = "apply_then_drop";
      f["first"] = 1000;
      break;
    case fault_kind::refused:
      f["kind"] = "error";
      f["code"] = "UnauthorizedOperation";
      f["message"] = "You are not authorized to perform this operation.";
      f["status"] = 403;
      break;
  }
  return f;
}

struct run_result {
  int status = -1;
  std::string raw;
  std::string text;
  json before;
  json after;
  bool terminal_restored = false;
};

// Runs a restore; the older restore point is chosen when the menu comes.
run_result run_restore(bool in_place, const json& faults) {
  sandbox_process sandbox(OSTREL_SANDBOX, e2e::small_world());
  arm(sandbox, faults);
  run_result r;
  r.before = sandbox.state();
  std::vector<std::string> argv = restore_argv();
  if (in_place) argv.insert(argv.end(), {"-o", "yes", "--yes"});
  pty_session tool(argv, sandbox.tool_environment());
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool chosen = false;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    if (!chosen && tool.count(menu_prompt) > 0) {
      tool.write(keys::down);
      tool.write(keys::enter);
      chosen = true;
    }
    status = tool.wait_exit(milliseconds(50));
  }
  r.raw = tool.output();
  r.text = tool.text();
  EXPECT_TRUE(status.has_value()) << "the tool did not end:\n" << r.text;
  r.status = status.value_or(-1);
  r.terminal_restored = tool.modes_sane() && tool.cursor_shown_at_end();
  r.after = sandbox.state();
  return r;
}

std::vector<std::string> actions(const json& state) {
  std::vector<std::string> out;
  for (const auto& c : state.at("calls")) out.push_back(c.at("action"));
  return out;
}

std::vector<json> new_items(const run_result& r, const char* kind) {
  std::vector<json> out;
  for (const auto& item : r.after.at(kind)) {
    bool existed = false;
    for (const auto& old : r.before.at(kind)) existed = existed || old.at("id") == item.at("id");
    if (!existed) out.push_back(item);
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(fault_matrix, the_clean_runs_make_the_calls_the_matrix_walks) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "clone");
    const run_result r = run_restore(in_place, nullptr);
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(actions(r.after), in_place ? in_place_calls : clone_calls)
        << testing::PrintToString(actions(r.after));
  }
}

class fault_matrix_row : public testing::TestWithParam<matrix_row> {};

TEST_P(fault_matrix_row, ends_in_success_or_one_error_naming_what_it_made) {
  const matrix_row& row = GetParam();
  const run_result r = run_restore(row.in_place, json::array({fault_for(row)}));
  std::string context = r.text + "\nfault: " + fault_for(row).dump() + "\ncalls:";
  for (const auto& c : r.after.at("calls"))
    context += " " + c.value("action", "") + "(" + c.value("code", "") + ")";

  // What the account holds afterwards.
  const auto instances = new_items(r, "instances");
  EXPECT_LE(instances.size(), row.in_place ? 0u : 1u) << context;
  std::map<std::string, int> volumes_per_snapshot;
  std::vector<std::string> made;
  for (const auto& i : instances) made.push_back(i.at("id"));
  for (const auto& v : new_items(r, "volumes")) {
    const std::string snap = v.value("snapshot_id", "");
    if (!chosen_snapshots.count(snap)) continue;  // a clone's own launch volume
    ++volumes_per_snapshot[snap];
    made.push_back(v.at("id"));
  }
  for (const auto& [snap, n] : volumes_per_snapshot) EXPECT_EQ(n, 1) << snap << "\n" << context;
  for (const auto& v : r.before.at("volumes")) {
    bool kept = false;
    for (const auto& now : r.after.at("volumes")) kept = kept || now.at("id") == v.at("id");
    EXPECT_TRUE(kept) << v.at("id") << " was deleted\n" << context;
  }

  // What the operator was told.
  if (row.must_succeed) {
    EXPECT_EQ(r.status, 0) << context;
  }
  if (r.status == 0) {
    EXPECT_THAT(r.text, testing::HasSubstr(success_line)) << context;
    EXPECT_EQ(count_of(r.raw, error_style), 0u) << context;
  } else {
    EXPECT_EQ(r.status, 1) << context;
    EXPECT_THAT(r.text, testing::Not(testing::HasSubstr(success_line))) << context;
    EXPECT_EQ(count_of(r.raw, error_style), 1u) << context;
    const std::size_t at = r.raw.find(error_style);
    if (at != std::string::npos) {
      const std::size_t end = r.raw.find("\x1b[0m", at);
      EXPECT_EQ(r.raw.substr(at, end - at).find('\n'), std::string::npos)
          << "the error is more than one line\n"
          << context;
    }
    for (const auto& id : made) EXPECT_THAT(r.text, testing::HasSubstr(id)) << context;
  }
  EXPECT_TRUE(r.terminal_restored) << context;
}

INSTANTIATE_TEST_SUITE_P(calls, fault_matrix_row, testing::ValuesIn(matrix()),
                         [](const testing::TestParamInfo<matrix_row>& info) {
                           const matrix_row& row = info.param;
                           return std::string(row.in_place ? "in_place_" : "clone_") +
                                  (row.position < 10 ? "0" : "") + std::to_string(row.position) +
                                  "_" + row.action + "_" + kind_name(row.kind);
                         });

}  // namespace
