/*
 * Tells the operator how soon restored volumes reach full speed, before and after they are made.
 * Before creation, look_up_fast_restores asks EC2 which snapshots are enabled for fast restore in
 * the zone, mark_fast_restores writes that into the plan, and initialization_line words it for
 * each volume. After creation, follow_initialization reads the loading progress once and, if asked
 * to, waits until every volume is complete. The plan must be marked before the volumes are made,
 * because follow_initialization relies on the flag each one carries. Most failures to read end up
 * as text in the result, since the restore does not depend on them.
 */
#include "restore/initialization.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "base/errors.h"
#include "cloud/errors.h"
#include "restore/steps.h"
#include "restore/wait.h"

namespace restore {

namespace {

// Between looks without --poll-waits: EC2 updates the progress only every
// few minutes, so looking more often only spends requests.
constexpr double look_period = 15;

// The codes with which EC2 says the caller may not make the call at all.
bool is_permission_refusal(const std::string& code) {
  // Only changes the wording of the note: a refusal names the missing permission, while any other
  // code is reported as a failed call with EC2's message.
  return code == "UnauthorizedOperation" || code == "AccessDenied" ||
         code == "AccessDeniedException" || code == "OperationNotPermitted";
}

// "about 7 minutes", "about 1 minute"; never "about 0 minutes".
std::string about_minutes(long seconds) {
  // Rounds to the nearest minute and never below one: 20 s and 89 s both give 1, 90 s gives 2.
  const long minutes = std::max(1L, std::lround(static_cast<double>(seconds) / 60.0));
  return fmt::format("about {} minute{}", minutes, minutes == 1 ? "" : "s");
}

// "about 4 minutes" for EC2's estimate of what is left, in seconds.
std::string time_left(std::int64_t seconds) {
  // Under a minute the seconds are given as they are: 59 gives "about 59 seconds", 60 gives "about
  // 1 minute".
  if (seconds < 60) return fmt::format("about {} second{}", seconds, seconds == 1 ? "" : "s");
  return about_minutes(static_cast<long>(seconds));
}

// The result points into `reply` and is valid only as long as that is. Null means EC2 did not list
// the volume.
const cloud::volume_status_item* status_of(const cloud::describe_volume_status_response& reply,
                                           const std::string& id) {
  if (!reply.VolumeStatuses) return nullptr;
  for (const auto& item : *reply.VolumeStatuses)
    if (item.VolumeId == id) return &item;
  return nullptr;
}

// Missing progress counts as not complete, so a volume EC2 has not reported on yet keeps a wait
// going.
bool complete(const volume_initialization& v) { return v.progress && *v.progress >= 100; }

// What one volume's line says after "Volume vol-… initialization: ".
std::string progress_text(const volume_initialization& v) {
  // Builds up from what EC2 has reported so far, for example "<type>, 40% done, about 4 minutes
  // left". Once the volume is complete, the percentage and the time are dropped.
  if (!v.type && !v.progress) return "not reported by EC2 yet";
  std::string out = v.type.value_or("type not reported");
  if (complete(v)) return out + ", complete";
  if (v.progress) out += fmt::format(", {}% done", *v.progress);
  if (v.seconds_left) out += ", " + time_left(*v.seconds_left) + " left";
  return out;
}

// Reads every volume's initialization into `record`; false when none is
// still loading. While `waiting`, a volume EC2 no longer lists ends the wait.
bool read_status(const attempt_context& ctx, initialization_record& record, bool waiting) {
  std::vector<std::string> ids;
  for (const auto& v : record.volumes) ids.push_back(v.volume_id);
  const auto reply = ctx.ec2.describe_volume_status({ids});
  bool loading = false;
  for (auto& v : record.volumes) {
    const cloud::volume_status_item* item = status_of(reply, v.volume_id);
    if (!item && waiting && is_fail_state(wait_kind::initialization, ""))
      throw std::runtime_error(fmt::format("Volume {} is no longer known to EC2", v.volume_id));
    // A volume without details keeps the values of the previous look. On the first look it has
    // none, and so counts as still loading.
    if (item && item->InitializationStatusDetails) {
      const auto& d = *item->InitializationStatusDetails;
      v.type = d.InitializationType;
      v.progress = d.Progress;
      v.seconds_left = d.EstimatedTimeToCompleteInSeconds;
    }
    if (!complete(v)) loading = true;
  }
  return loading;
}

}  // namespace

bool fast_restore_lookup::is_enabled(const std::string& snapshot_id) const {
  return std::find(enabled.begin(), enabled.end(), snapshot_id) != enabled.end();
}

// Does not throw when EC2 fails: the reason goes into `unavailable`, so an empty `enabled` list
// alone does not prove that fast restore is off. Only an interrupt is passed on from the call.
fast_restore_lookup look_up_fast_restores(const attempt_context& ctx, const volume_plan& plan,
                                          const std::optional<std::string>& zone) {
  fast_restore_lookup out;
  out.zone = zone;
  // Fast restore is enabled per snapshot and zone, so without a zone or a volume there is nothing
  // to ask.
  if (!zone || zone->empty() || plan.volumes.empty()) return out;
  cloud::describe_fast_snapshot_restores_request request;
  std::vector<std::string> snapshots;
  for (const auto& v : plan.volumes) snapshots.push_back(v.snapshot.snapshot_id);
  // EC2 joins the filters with "and" and the values within one with "or": any of these snapshots,
  // in this zone.
  request.Filters = {{"snapshot-id", snapshots}, {"availability-zone", {*zone}}};
  try {
    const auto reply = ctx.ec2.describe_fast_snapshot_restores(request);
    // Entries can also be in a state on the way to or from "enabled", which does not promise full
    // performance, so only that exact state counts.
    if (reply.FastSnapshotRestores)
      for (const auto& r : *reply.FastSnapshotRestores)
        if (r.State == "enabled" && r.AvailabilityZone == *zone && r.SnapshotId)
          out.enabled.push_back(*r.SnapshotId);
  } catch (const base::interrupted&) {
    // Rethrown first, so that no handler below can turn an interrupt into a mere note and let the
    // run continue.
    throw;
  } catch (const cloud::service_error& e) {
    // Knowing is worth a line, not the restore.
    out.unavailable = is_permission_refusal(e.code)
                          ? fmt::format(
                                "Fast snapshot restore not checked: this account may not call "
                                "DescribeFastSnapshotRestores ({})",
                                e.code)
                          : fmt::format(
                                "Fast snapshot restore not checked: DescribeFastSnapshotRestores "
                                "failed ({}: {})",
                                e.code, e.message);
  } catch (const std::exception& e) {
    out.unavailable = fmt::format(
        "Fast snapshot restore not checked: DescribeFastSnapshotRestores failed ({})", e.what());
  }
  return out;
}

// Sets the flag on every volume, clearing an earlier one. After a failed lookup all are false, so
// false means "not known to be enabled" and not "disabled".
void mark_fast_restores(volume_plan& plan, const fast_restore_lookup& lookup) {
  for (auto& v : plan.volumes)
    v.fast_snapshot_restore = lookup.zone && lookup.is_enabled(v.snapshot.snapshot_id);
}

long seconds_to_initialize(std::int64_t size_gib, int rate) {
  // Keeps the division below from a zero or negative rate; the result is then 0 seconds.
  if (rate <= 0) return 0;
  // GiB to MiB, divided by MiB/s and rounded up: 100 GiB at 300 MiB/s is 102400 / 300 = 341.3, so
  // 342 seconds. The cast avoids an integer division, which would cut off the fraction before ceil
  // sees it.
  return static_cast<long>(std::ceil(static_cast<double>(size_gib) * 1024.0 / rate));
}

// The first case that fits wins: fast restore, then a requested rate, then an unanswered lookup,
// and last the plain loading on first read. With a rate of 300 and a snapshot of 100 GiB the line
// ends in "full performance in about 6 minutes".
std::string initialization_line(const planned_volume& v, const fast_restore_lookup& lookup,
                                const std::optional<int>& rate) {
  if (lookup.zone && (v.fast_snapshot_restore || lookup.is_enabled(v.snapshot.snapshot_id)))
    return fmt::format("fast snapshot restore enabled in {}: full performance at once",
                       *lookup.zone);
  if (rate) {
    if (!v.snapshot.size) return fmt::format("initialized at {} MiB/s", *rate);
    return fmt::format("initialized at {} MiB/s: full performance in {}", *rate,
                       about_minutes(seconds_to_initialize(*v.snapshot.size, *rate)));
  }
  // Without a zone or an answer from EC2 it cannot be said that fast restore is off, so the line
  // says "may be slow" where the one below says "will be slow".
  if (!lookup.unavailable.empty() || !lookup.zone)
    return "fast snapshot restore not known: first reads of this volume may be slow until it "
           "is initialized";
  return "loaded on first read: first reads of this volume will be slow until it is "
         "initialized";
}

// Returns one entry per new volume, filled as far as EC2 reported. A failed first read is fatal
// only when a wait was asked for; otherwise it ends as a warning and in `unreadable`.
initialization_record follow_initialization(const attempt_context& ctx, const created& made) {
  auto& io = ctx.io;
  initialization_record record;
  for (const auto& m : made.volumes) {
    volume_initialization v;
    v.volume_id = m.volume_id;
    v.snapshot_id = m.planned.snapshot.snapshot_id;
    // A volume restored with fast restore gets neither rate nor estimate, as there is no loading
    // left to time.
    if (!m.planned.fast_snapshot_restore) v.rate = ctx.args.initialization_rate;
    if (v.rate && m.planned.snapshot.size)
      v.estimated_seconds = seconds_to_initialize(*m.planned.snapshot.size, *v.rate);
    record.volumes.push_back(std::move(v));
  }
  // An empty ID list would ask EC2 for the status of every volume in the region.
  if (record.volumes.empty()) return record;

  // Times are counted from here and not from the creation of each volume, so took_seconds leaves
  // out whatever passed in between.
  const auto started = io.now();
  const auto waited = [&] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(io.now() - started).count());
  };
  // Only the first look that finds a volume complete sets its time; later looks leave it alone.
  // The value is therefore as coarse as the time between looks.
  const auto note_done = [&] {
    for (auto& v : record.volumes)
      if (complete(v) && !v.took_seconds) v.took_seconds = waited();
  };

  bool loading = false;
  try {
    loading = read_status(ctx, record, false);
  } catch (const base::interrupted&) {
    throw;
  } catch (const std::exception& e) {
    // The restore is done whatever this says; only a wait asked for needs it.
    if (ctx.args.wait_initialized) throw;
    // A service error is reported with its code, other exceptions with their text only.
    const auto* refused = dynamic_cast<const cloud::service_error*>(&e);
    record.unreadable =
        refused ? fmt::format("{}: {}", refused->code, refused->message) : std::string(e.what());
    IO_WARNING(io, "The initialization of the new volumes could not be read: {}",
               record.unreadable);
    // The record still holds the volume IDs, rates and estimates set above; only the progress is
    // missing.
    return record;
  }
  note_done();
  for (const auto& v : record.volumes)
    IO_INFO(io, "Volume {} initialization: {}", v.volume_id, progress_text(v));
  if (!ctx.args.wait_initialized || !loading) {
    if (ctx.args.wait_initialized) IO_INFO(io, "Every new volume is initialized");
    return record;
  }

  // --poll-waits selects the shorter period that other waits use too.
  const double period = ctx.args.poll_waits ? poll_seconds : look_period;
  IO_INFO(io, "Waiting for the new volumes to be initialized, checking every {} seconds...",
          period);
  const std::string initializing =
      step_text(ctx.args, step::wait_initialized, "Initializing the new volumes");
  // One status line for all volumes, such as "...: vol-1 40%, vol-2 ? (30 s)"; the question mark
  // stands for progress not reported yet.
  const auto status_text = [&] {
    std::string out;
    for (const auto& v : record.volumes) {
      if (!out.empty()) out += ", ";
      out += fmt::format("{} {}", v.volume_id,
                         v.progress ? fmt::format("{}%", *v.progress) : std::string("?"));
    }
    return fmt::format("{}: {} ({} s)", initializing, out, waited());
  };
  wait_spec spec;
  spec.status = initializing;
  spec.period = period;
  // The status was read just above, so looking again at once would only repeat that request.
  spec.pause_before_look = true;
  spec.look = [&]() -> wait_look {
    // Updates `record` in place, so the status line, the warnings and the returned record all show
    // the latest look. The lambdas hold references to locals, which is sound because wait_until
    // runs before this method returns.
    const bool still = read_status(ctx, record, true);
    note_done();
    io.update_status(status_text());
    return {!still, still ? "initializing" : "complete"};
  };
  spec.warn_after = still_waiting_after;
  // Warns once per unfinished volume and passes over the complete ones, so the operator sees which
  // volume is holding up the wait.
  spec.still_waiting = [&](const wait_look&) {
    for (const auto& v : record.volumes)
      if (!complete(v))
        IO_WARNING(io,
                   "Volume {} is still initializing after {} ({}). Still waiting (Ctrl-C to "
                   "stop)...",
                   v.volume_id, duration_text(still_waiting_after), progress_text(v));
  };
  const long took = wait_until(io, spec);
  IO_INFO(io, "Every new volume is initialized after {} seconds", took);
  return record;
}

}  // namespace restore
