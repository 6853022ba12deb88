// The readiness wait: a volume can only be created from a completed
// snapshot, and a restore point may have been chosen while its snapshots
// were still being taken.
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "restore/steps.h"
#include "restore/phases.h"

namespace restore {

namespace {

constexpr double poll_every_seconds = 60;

std::string state_of(const cloud::snapshot& snap) {
  return base::to_lower(snap.State.value_or(""));
}

// "2 of 3 snapshots ready; snap-0a 45%, snap-0b 10%": how far the wait is.
std::string progress_text(std::size_t ready, std::size_t chosen,
                          const std::vector<const cloud::snapshot*>& pending) {
  std::string text = fmt::format("{} of {} snapshots ready;", ready, chosen);
  const char* separator = " ";
  for (const cloud::snapshot* snap : pending) {
    // Without a progress figure its state says at least what it is doing.
    text += fmt::format("{}{} {}", separator, snap->SnapshotId,
                        snap->Progress.value_or(snap->State.value_or("unknown")));
    separator = ", ";
  }
  return text;
}

}  // namespace

ready_point wait_for_snapshots(const attempt_context& ctx, chosen_point point) {
  auto& io = ctx.io;
  IO_DEBUG(io, "Making sure all the relevant snapshots are ready");
  cloud::describe_snapshots_request request;
  for (const auto& snap : point.snapshots) request.SnapshotIds.push_back(snap.snapshot_id);
  // An empty ID list would ask EC2 for every snapshot visible to the account,
  // public ones included; with nothing chosen there is nothing to wait for.
  if (request.SnapshotIds.empty()) return {std::move(point), {std::vector<cloud::snapshot>{}}};

  cloud::describe_snapshots_response listing;
  wait_spec spec;
  // The looks tell the progress, so the step and its time go into their
  // texts rather than the wait's own.
  spec.status = step_text(ctx.args, step::snapshots_ready, "waiting for the snapshots to be ready");
  const auto started = io.now();
  spec.period = poll_every_seconds;
  spec.look = [&] {
    listing = ctx.ec2.describe_snapshots(request);
    wait_look found{true, "completed"};
    if (!listing.Snapshots) return found;
    std::size_t ready = 0;
    std::vector<const cloud::snapshot*> pending;
    for (const auto& snap : *listing.Snapshots) {
      const std::string state = state_of(snap);
      if (is_fail_state(wait_kind::snapshot, state))
        // EC2 will never complete it; nothing has been changed so far.
        throw std::runtime_error(fmt::format(
            "Snapshot {} for volume {} is in state error and cannot be restored; nothing has "
            "been changed",
            snap.SnapshotId, snap.VolumeId));
      if (state == "completed") {
        ++ready;
        continue;
      }
      pending.push_back(&snap);
      found = {false, state};
      if (io.rehearsal())
        IO_INFO(io,
                "Snapshot {} of volume {} is still being taken ({}): a restore would wait for it",
                snap.SnapshotId, snap.VolumeId, snap.Progress.value_or("no progress given"));
      else
        IO_INFO(io,
                "Snapsahot ID {} for Volume ID {} isn't ready yet, going to retry in a minute... "
                "(You can stop it and retry later)",
                snap.SnapshotId, snap.VolumeId);
    }
    if (!pending.empty()) {
      const auto spent = std::chrono::duration_cast<std::chrono::seconds>(io.now() - started);
      std::string text = step_text(ctx.args, step::snapshots_ready,
                                   progress_text(ready, point.snapshots.size(), pending));
      if (spent.count() > 0) text += " (" + clock_text(spent) + " in this step)";
      io.update_status(text);
      // A status line not redrawn, or a wait the operator asked to see
      // look by look, keeps each text as a line of its own.
      if (ctx.args.poll_waits || !io.redraws_status()) IO_INFO(io, "{}", text);
    }
    return found;
  };
  wait_until(io, spec);
  return {std::move(point), std::move(listing)};
}

}  // namespace restore
