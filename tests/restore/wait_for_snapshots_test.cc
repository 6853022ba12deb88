// The readiness wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_ec2.h"
#include "restore/phases.h"
#include "step_context.h"
#include "ui/interrupt.h"
#include "ui_script.h"

namespace restore {
namespace {

using ::testing::ElementsAre;
using testing::fake_ec2;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::log_line;
using testing::step_context;
using testing::ui_script;
// Runs wait_for_snapshots against a fake EC2 and a scripted terminal, and checks what the wait
// leaves behind: the calls made, the records logged, the sleeps asked for, and the returned
// listing and point. Small helpers build the listings and the chosen point, and most tests go
// through the fixture's wait_for. Sleeps are recorded and return at once, so the number of
// 60-second entries tells how many passes found something unready. Tests that loop over cases make
// a new fake for each, so that call counts start at zero.
constexpr auto info = spdlog::level::info;
constexpr auto debug = spdlog::level::debug;

// The state is optional so that a test can list a snapshot that reports none, which differs from
// any state text.
cloud::snapshot snap(std::string id, std::string volume, std::optional<std::string> state) {
  cloud::snapshot s;
  s.SnapshotId = std::move(id);
  s.VolumeId = std::move(volume);
  s.State = std::move(state);
  return s;
}

// The vector is set even when empty, so listing({}) is a response that holds an empty list, not
// one without a list.
cloud::describe_snapshots_response listing(std::vector<cloud::snapshot> snaps) {
  return {std::move(snaps)};
}

// Volume ids are made as "vol-of-" plus the snapshot id, unlike the "vol-a" and "vol-b" of most
// listings, so an expected text or field shows whether a volume came from the point or from the
// response.
chosen_point point_of(std::vector<std::string> snapshot_ids) {
  chosen_point point{"2026-03-05 14:00:00", {}};
  for (auto& id : snapshot_ids) point.snapshots.push_back({id, "vol-of-" + id, 8, std::nullopt});
  return point;
}

std::vector<std::string> ids_of(const chosen_point& point) {
  std::vector<std::string> out;
  for (const auto& snap : point.snapshots) out.push_back(snap.snapshot_id);
  return out;
}

// The record that opens the log of a wait. It is at DEBUG, and shows up in ui.log() because
// ui_script turns debug mode on.
const log_line making_sure{debug, "Making sure all the relevant snapshots are ready"};

// Records are compared by equality, so this text must match what the wait logs character for
// character.
std::string not_ready(const std::string& snapshot, const std::string& volume) {
  return "Snapsahot ID " + snapshot + " for Volume ID " + volume +
         " isn't ready yet, going to retry in a minute... (You can stop it and retry later)";
}

// Members are built in the order declared and destroyed in reverse, so the step context is gone
// before the script puts the terminal seams back. Moving s above ui would break both ends.
class readiness_wait : public ::testing::Test {
 protected:
  fake_ec2 ec2;
  ui_script ui;
  step_context s;  // after the script, whose seams its operator uses

  ready_point wait_for(chosen_point point) {
    return wait_for_snapshots(s.on(ec2), std::move(point));
  }
};

// Nothing is pending, so no progress line is logged and no sleep is asked for.
TEST_F(readiness_wait, completed_snapshots_end_the_wait_after_one_call) {
  ec2.describe_snapshots_op.then_return(
      listing({snap("snap-1", "vol-a", "completed"), snap("snap-2", "vol-b", "completed")}));

  const auto result = wait_for(point_of({"snap-1", "snap-2"}));

  ASSERT_EQ(ec2.describe_snapshots_op.calls(), 1u);
  // The request names the chosen ids in the point's order and narrows by nothing else.
  const auto& request = ec2.describe_snapshots_op.requests[0];
  EXPECT_THAT(request.SnapshotIds, ElementsAre("snap-1", "snap-2"));
  EXPECT_THAT(request.Filters, IsEmpty());
  EXPECT_THAT(ui.log(), ElementsAre(making_sure));
  EXPECT_THAT(ui.sleeps, IsEmpty());
  EXPECT_EQ(result.listing.Snapshots->size(), 2u);
  // The chosen point goes on as it came in.
  EXPECT_EQ(result.point.key, "2026-03-05 14:00:00");
  EXPECT_THAT(ids_of(result.point), ElementsAre("snap-1", "snap-2"));
  // The volume id is still the point's own; the response said vol-b for this snapshot and must not
  // overwrite it.
  EXPECT_EQ(result.point.snapshots[1].volume_id, "vol-of-snap-2");
  EXPECT_NE(ui.console_text().find("step 1 of 7: waiting for the snapshots to be ready"),
            std::string::npos);
}

TEST_F(readiness_wait, a_pending_snapshot_is_polled_once_a_minute_until_completed) {
  // Only the last listing carries a tag, so the tags in the result tell which of the three
  // responses was kept.
  auto third =
      listing({snap("snap-1", "vol-a", "completed"), snap("snap-2", "vol-b", "completed")});
  (*third.Snapshots)[1].Tags = std::vector<cloud::tag>{{"Name", "third pass"}};
  ec2.describe_snapshots_op
      .then_return(
          listing({snap("snap-1", "vol-a", "completed"), snap("snap-2", "vol-b", "pending")}))
      .then_return(
          listing({snap("snap-1", "vol-a", "completed"), snap("snap-2", "vol-b", "pending")}))
      .then_return(third);

  const auto result = wait_for(point_of({"snap-1", "snap-2"}));

  EXPECT_EQ(ec2.describe_snapshots_op.calls(), 3u);
  EXPECT_THAT(ui.sleeps, ElementsAre(60.0, 60.0));
  // Without a terminal the status line's progress is logged too.
  const log_line progress{info, "step 1 of 7: 1 of 2 snapshots ready; snap-2 pending"};
  // Each unready pass logs the line for the snapshot and then the progress line. The third pass
  // finds both completed and adds nothing, so two passes make four records after the first.
  EXPECT_THAT(ui.log(),
              ElementsAre(making_sure, log_line{info, not_ready("snap-2", "vol-b")}, progress,
                          log_line{info, not_ready("snap-2", "vol-b")}, progress));
  // The listing is the last one read: the volume tags come from it.
  ASSERT_EQ(result.listing.Snapshots->size(), 2u);
  EXPECT_EQ(result.listing.Snapshots->at(1).Tags, third.Snapshots->at(1).Tags);
  // The status line opened once for the whole wait.
  const std::string console = ui.console_text();
  const auto first = console.find("step 1 of 7: waiting for the snapshots to be ready");
  ASSERT_NE(first, std::string::npos);
  // The search starts one character past the first match, so any further printing of the text
  // would be found.
  EXPECT_EQ(console.find("step 1 of 7: waiting for the snapshots to be ready", first + 1),
            std::string::npos);
}

TEST_F(readiness_wait, every_unready_snapshot_has_its_own_line_in_every_pass) {
  // The second snapshot has no state at all. It counts as unready and is shown as "unknown" in the
  // progress line.
  ec2.describe_snapshots_op
      .then_return(
          listing({snap("snap-1", "vol-a", "pending"), snap("snap-2", "vol-b", std::nullopt)}))
      .then_return(
          listing({snap("snap-1", "vol-a", "completed"), snap("snap-2", "vol-b", "completed")}));

  wait_for(point_of({"snap-1", "snap-2"}));

  EXPECT_THAT(
      ui.log(),
      ElementsAre(
          making_sure, log_line{info, not_ready("snap-1", "vol-a")},
          log_line{info, not_ready("snap-2", "vol-b")},
          log_line{info, "step 1 of 7: 0 of 2 snapshots ready; snap-1 pending, snap-2 unknown"}));
  // One sleep for the pass, not one for each unready snapshot.
  EXPECT_THAT(ui.sleeps, ElementsAre(60.0));
}

// The id is copied, not moved, because it is used twice in the same call, for the snapshot and for
// its volume.
cloud::snapshot in_progress(std::string id, std::optional<std::string> progress) {
  cloud::snapshot s = snap(id, "vol-of-" + id, "pending");
  s.Progress = std::move(progress);
  return s;
}

// The progress is filled in as well, so the expected texts also show that completed snapshots are
// left out of the list of percentages.
cloud::snapshot done(std::string id) {
  cloud::snapshot s = snap(id, "vol-of-" + id, "completed");
  s.Progress = "100%";
  return s;
}

// The operator on the test's terminal seams, as if on a terminal, with
// every change of the status line's text kept.
class status_recorder final : public ui::operator_io {
 public:
  // Keeps a reference only, so the wrapped operator must outlive the recorder.
  explicit status_recorder(ui::operator_io& inner) : inner_(inner) {}
  std::vector<std::string> updates;

  // Log records go on to the wrapped operator and so still reach the script's capture, where the
  // test below looks for them.
  void log(spdlog::source_loc where, spdlog::level::level_enum level,
           std::string_view message) override {
    inner_.log(where, level, message);
  }
  bool logs(spdlog::level::level_enum level) const override { return inner_.logs(level); }
  void begin_status(std::string_view text) override { inner_.begin_status(text); }
  void end_status() override { inner_.end_status(); }
  // The text is kept here and not passed on; the wrapped operator never sees it and cannot log it
  // as progress of its own.
  void update_status(std::string_view text) override { updates.emplace_back(text); }
  // Saying true makes the wait behave as on a terminal, where the changing status line is enough
  // and the looks are not logged as well.
  bool redraws_status() const override { return true; }
  void countdown(std::string_view text, int seconds) override { inner_.countdown(text, seconds); }
  void poll(const std::function<void()>& looks) override { inner_.poll(looks); }
  void pause(double seconds) override { inner_.pause(seconds); }
  std::chrono::steady_clock::time_point now() override { return inner_.now(); }
  std::string choose(std::string_view question, const std::vector<ui::choice>& items) override {
    return inner_.choose(question, items);
  }
  bool confirm(std::string_view question) override { return inner_.confirm(question); }

 private:
  ui::operator_io& inner_;
};

// Each look shows how many are ready and how far each pending one is; on a
// terminal that is the status line alone, unless --poll-waits asks for a
// line per look.
TEST_F(readiness_wait, each_look_shows_the_progress_of_the_pending_snapshots) {
  // The texts are one fewer than the looks in each case, since the last look finds everything
  // completed and shows no progress. In the first case three looks give two texts, at 45% and 80%.
  struct {
    const char* name;
    std::vector<cloud::describe_snapshots_response> looks;  // the last one all completed
    std::vector<std::string> texts;
  } cases[] = {
      {"one pending of three",
       {listing({done("snap-0a"), in_progress("snap-0abc", "45%"), done("snap-0c")}),
        listing({done("snap-0a"), in_progress("snap-0abc", "80%"), done("snap-0c")}),
        listing({done("snap-0a"), done("snap-0abc"), done("snap-0c")})},
       {"step 1 of 7: 2 of 3 snapshots ready; snap-0abc 45%",
        "step 1 of 7: 2 of 3 snapshots ready; snap-0abc 80%"}},
      {"several pending, each listed in the listing's order",
       {listing({done("snap-0c"), in_progress("snap-0a", "45%"), in_progress("snap-0b", "10%")}),
        listing({done("snap-0c"), done("snap-0a"), in_progress("snap-0b", "70%")}),
        listing({done("snap-0c"), done("snap-0a"), done("snap-0b")})},
       {"step 1 of 7: 1 of 3 snapshots ready; snap-0a 45%, snap-0b 10%",
        "step 1 of 7: 2 of 3 snapshots ready; snap-0b 70%"}},
      {"no progress given: its state stands in",
       {listing({in_progress("snap-0a", std::nullopt)}), listing({done("snap-0a")})},
       {"step 1 of 7: 0 of 1 snapshots ready; snap-0a pending"}},
      {"all completed at the first look: nothing to show", {listing({done("snap-0a")})}, {}},
  };
  for (const auto& c : cases) {
    // Each case runs with and without the flag: the status texts and the calls must be the same
    // both times, and only the logged lines may differ.
    for (const bool poll_waits : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (poll_waits ? ", --poll-waits" : ""));
      // The script is made before the step context, the same order the fixture needs.
      ui_script fresh_ui;
      step_context fresh;
      fresh.args.poll_waits = poll_waits;
      status_recorder io(fresh.io);
      fake_ec2 aws;
      for (const auto& look : c.looks) aws.describe_snapshots_op.then_return(look);
      std::vector<std::string> ids;
      // The last look lists every snapshot of its case, so the chosen ids can be read from it
      // instead of being written out again.
      for (const auto& snapshot : *c.looks.back().Snapshots) ids.push_back(snapshot.SnapshotId);

      wait_for_snapshots({aws, io, fresh.args}, point_of(ids));

      EXPECT_EQ(io.updates, c.texts);
      std::vector<std::string> logged;
      // The log also holds the opening record and the lines about unready snapshots; this phrase
      // picks out the progress lines alone.
      for (const auto& line : fresh_ui.log())
        if (line.message.find(" snapshots ready;") != std::string::npos)
          logged.push_back(line.message);
      EXPECT_EQ(logged, poll_waits ? c.texts : std::vector<std::string>{});
      EXPECT_EQ(aws.describe_snapshots_op.calls(), c.looks.size());
    }
  }
}

struct state_case {
  const char* state;
  bool ready;
};

// Joins the fixture with a parameter, so each row of the table runs as a test with its own fake
// and its own script.
class snapshot_states : public readiness_wait, public ::testing::WithParamInterface<state_case> {};

TEST_P(snapshot_states, only_completed_in_any_letter_case_is_ready) {
  // The state under test is answered once and "completed" from then on, so an unready state costs
  // exactly one more call and one sleep, and the test still ends.
  ec2.describe_snapshots_op.then_return(listing({snap("snap-1", "vol-a", GetParam().state)}))
      .always([](const cloud::describe_snapshots_request&) {
        return listing({snap("snap-1", "vol-a", "completed")});
      });
  wait_for(point_of({"snap-1"}));
  EXPECT_EQ(ec2.describe_snapshots_op.calls(), GetParam().ready ? 1u : 2u);
  EXPECT_EQ(ui.sleeps.size(), GetParam().ready ? 0u : 1u);
}

// The rows differ in letter case, which is ignored, and in a trailing blank, which is not:
// "completed " must wait.
INSTANTIATE_TEST_SUITE_P(
    table, snapshot_states,
    ::testing::Values(state_case{"completed", true}, state_case{"Completed", true},
                      state_case{"COMPLETED", true}, state_case{"pending", false},
                      state_case{"recoverable", false}, state_case{"recovering", false},
                      state_case{"", false}, state_case{"completed ", false}));

// EC2 never completes a snapshot in state error: the wait ends at once,
// before anything has been made, with one failure naming it.
TEST_F(readiness_wait, a_snapshot_in_state_error_ends_the_wait_naming_it) {
  // Two spellings, because the error state too is recognised in any letter case.
  for (const char* state : {"error", "Error"}) {
    SCOPED_TRACE(state);
    fake_ec2 fresh;
    // snap-1 stays pending, which alone would keep the wait going; the error of snap-2 has to win
    // over it. The answer never changes, so a wait that took the error for merely unready would
    // not end.
    fresh.describe_snapshots_op.always([&](const cloud::describe_snapshots_request&) {
      return listing({snap("snap-1", "vol-a", "pending"), snap("snap-2", "vol-b", state)});
    });
    // The exception is caught by hand because its message is checked too: it must name both the
    // snapshot and its volume.
    try {
      wait_for_snapshots(s.on(fresh), point_of({"snap-1", "snap-2"}));
      ADD_FAILURE() << "the wait went on";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("Snapshot snap-2 for volume vol-b is in state error"));
    }
    EXPECT_EQ(fresh.describe_snapshots_op.calls(), 1u);
  }
  // The script is shared by both spellings, so this covers the two runs together.
  EXPECT_TRUE(ui.sleeps.empty());
}

TEST_F(readiness_wait, a_response_without_snapshots_ends_the_wait_and_is_the_listing) {
  // No snapshot in the response is unready, so the wait is over, even though two were chosen.
  ec2.describe_snapshots_op.then_return(listing({}));
  const auto result = wait_for(point_of({"snap-1", "snap-2"}));
  EXPECT_EQ(ec2.describe_snapshots_op.calls(), 1u);
  // ASSERT stops the test here if the list is absent, since the next line dereferences it.
  ASSERT_TRUE(result.listing.Snapshots.has_value());
  EXPECT_THAT(*result.listing.Snapshots, IsEmpty());
  EXPECT_THAT(ui.sleeps, IsEmpty());
}

TEST_F(readiness_wait, a_chosen_snapshot_missing_from_the_response_is_not_waited_for) {
  // Only snapshots in the response are judged. snap-1 has no entry, so it neither delays the wait
  // nor fails it.
  ec2.describe_snapshots_op.then_return(listing({snap("snap-2", "vol-b", "completed")}));
  const auto result = wait_for(point_of({"snap-1", "snap-2"}));
  EXPECT_EQ(ec2.describe_snapshots_op.calls(), 1u);
  EXPECT_EQ(result.listing.Snapshots->size(), 1u);
  // The point still holds both: the listing only tells the states.
  EXPECT_THAT(ids_of(result.point), ElementsAre("snap-1", "snap-2"));
}

TEST_F(readiness_wait, a_service_error_ends_the_wait) {
  // The pending answer gets the wait past its first sleep, so the error meets it in mid-wait. Two
  // calls in all show that the failed one is not tried again.
  ec2.describe_snapshots_op.then_return(listing({snap("snap-1", "vol-a", "pending")}))
      .then_fail(fake_ec2::error("InvalidSnapshot.NotFound", "gone", "DescribeSnapshots"));
  EXPECT_THROW(wait_for(point_of({"snap-1"})), cloud::service_error);
  EXPECT_EQ(ec2.describe_snapshots_op.calls(), 2u);
  EXPECT_THAT(ui.sleeps, ElementsAre(60.0));
}

TEST_F(readiness_wait, an_interrupt_during_the_sleep_ends_the_wait_at_once) {
  ec2.describe_snapshots_op.always([](const cloud::describe_snapshots_request&) {
    return listing({snap("snap-1", "vol-a", "pending")});
  });
  // Starts from the script's own environment and replaces the sleep alone, so the log and console
  // stay captured. The scoped_env is local to the test and ends before the fixture's script does.
  ui::env interrupted_sleep = ui::current_env();
  interrupted_sleep.sleep = [](std::chrono::duration<double>) { throw ui::interrupted(); };
  ui::scoped_env env(std::move(interrupted_sleep));
  EXPECT_THROW(wait_for(point_of({"snap-1"})), ui::interrupted);
  // The exception leaves from inside the first sleep, so no second look is made.
  EXPECT_EQ(ec2.describe_snapshots_op.calls(), 1u);
}

TEST_F(readiness_wait, nothing_chosen_asks_nothing) {
  // An empty ID list would list every snapshot the account can see.
  const auto result = wait_for(point_of({}));
  // The journal covers every operation of the fake, so this rules out any call, not just
  // DescribeSnapshots.
  EXPECT_THAT(ec2.journal, IsEmpty());
  // The listing is present though empty, the same shape as after a response without snapshots, so
  // both cases can be read alike.
  ASSERT_TRUE(result.listing.Snapshots.has_value());
  EXPECT_THAT(*result.listing.Snapshots, IsEmpty());
  EXPECT_EQ(result.point.key, "2026-03-05 14:00:00");
  EXPECT_THAT(ui.sleeps, IsEmpty());
}

}  // namespace
}  // namespace restore
