// Snapshot copies for a restore into another region: each chosen snapshot
// is copied into the target region, and the restore goes on there from the
// copies. CopySnapshot takes no client token, so every copy carries this
// run's identifier; a copy is looked for by it before one is made, which
// keeps a lost reply or a restart from copying twice.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/text.h"
#include "cloud/uuid.h"
#include "restore/copy_snapshots.h"
#include "restore/dry_run.h"
#include "restore/restore_tags.h"
#include "restore/steps.h"
#include "restore/wait.h"
#include "ui/operator_io.h"

namespace restore {

namespace {

constexpr double copy_poll_seconds = 15;

std::string source_value(const std::string& region, const std::string& snapshot_id) {
  return region + ":" + snapshot_id;
}

const cloud::snapshot* listed(const cloud::describe_snapshots_response& listing,
                              const std::string& id) {
  if (!listing.Snapshots) return nullptr;
  for (const auto& s : *listing.Snapshots)
    if (s.SnapshotId == id) return &s;
  return nullptr;
}

// The copy of `source_id` this run made in an earlier attempt, or whose
// reply was lost; none: "".
std::string earlier_copy(const attempt_context& ctx, const std::string& source_region,
                         const std::string& source_id) {
  cloud::describe_snapshots_request request;
  request.OwnerIds = {"self"};
  request.Filters = {
      {"tag:" + std::string(run_tag_key), {run_identifier()}},
      {"tag:" + std::string(copy_source_tag_key), {source_value(source_region, source_id)}}};
  const auto found = ctx.ec2.describe_snapshots(request);
  if (!found.Snapshots) return {};
  for (const auto& s : *found.Snapshots)
    if (base::to_lower(s.State.value_or("")) != "error") return s.SnapshotId;
  return {};
}

cloud::copy_snapshot_request copy_request(const attempt_context& ctx,
                                          const std::string& source_region,
                                          const ready_point& ready, const std::string& source_id) {
  cloud::copy_snapshot_request req;
  req.SourceRegion = source_region;
  req.SourceSnapshotId = source_id;
  req.Description = fmt::format("Copy of {} from {} for a restore", source_id, source_region);
  const cloud::snapshot* source = listed(ready.listing, source_id);
  req.source_encrypted = source && source->Encrypted.value_or(false);
  if (given(ctx.args.kms_key_id)) {
    req.Encrypted = true;
    req.KmsKeyId = ctx.args.kms_key_id;
  } else if (req.source_encrypted) {
    // A copy of an encrypted snapshot is encrypted; without a key named,
    // with the target region's default EBS key.
    req.Encrypted = true;
  }
  std::vector<cloud::tag> tags = volume_tags_from_snapshot(ready.listing, source_id);
  if (tags.empty()) tags.push_back(restore_marker());
  tags.push_back({std::string(copy_source_tag_key), source_value(source_region, source_id)});
  tags.push_back({std::string(run_tag_key), run_identifier()});
  req.TagSpecifications = {cloud::tag_specification{"snapshot", std::move(tags)}};
  return req;
}

// How often a copy whose outcome is unknown is sent again, and how long
// its tag is looked for first: a new snapshot may take a moment to show in
// DescribeSnapshots.
constexpr int copy_sends = 3;
constexpr double unknown_copy_look_again_seconds = 5;

// EC2 gave no answer that says whether the copy was made: the run's tag
// does. "": no copy with it is to be seen.
std::string copy_with_run_tag(const attempt_context& ctx, const std::string& source_region,
                              const std::string& source_id) {
  std::string found = earlier_copy(ctx, source_region, source_id);
  if (found.empty()) {
    wait_spec spec;
    spec.first_pause = unknown_copy_look_again_seconds;
    wait_until(ctx.io, spec);
    found = earlier_copy(ctx, source_region, source_id);
  }
  if (!found.empty())
    IO_DEBUG(ctx.io, "CopySnapshot of {}: the reply was lost, but copy {} carries this run's tag",
             source_id, found);
  return found;
}

// The copy, made once: after a reply that may be lost, a copy is only sent
// again when none with the run's tag has shown up.
std::string make_copy(const attempt_context& ctx, const std::string& source_region,
                      const cloud::copy_snapshot_request& req) {
  for (int send = 1;; ++send) {
    std::string failure;
    try {
      return ctx.ec2.copy_snapshot(req).SnapshotId;
    } catch (const cloud::transport_error& e) {
      if (!e.request_sent || ctx.io.rehearsal()) throw;
      failure = e.what();
    } catch (const cloud::service_error& e) {
      if (e.http_status < 500 || ctx.io.rehearsal()) throw;
      failure = e.what();
    }
    if (std::string found = copy_with_run_tag(ctx, source_region, req.SourceSnapshotId);
        !found.empty())
      return found;
    if (send == copy_sends)
      throw std::runtime_error(fmt::format(
          "{}; no copy of {} with this run's tag {}={} is to be seen in {}. A restart looks for "
          "it again before copying",
          failure, req.SourceSnapshotId, run_tag_key, run_identifier(), copy_region(ctx.args)));
    IO_DEBUG(ctx.io, "CopySnapshot of {} failed ({}) and made no copy: sending it again",
             req.SourceSnapshotId, failure);
  }
}

// "copying 2 snapshots to eu-west-1: 1 of 2 done, snap-0b 63%"
std::string progress_text(const std::string& region, const copied& made,
                          const cloud::describe_snapshots_response& listing) {
  std::size_t done = 0;
  std::string pending;
  for (const auto& c : made.copies) {
    const cloud::snapshot* s = listed(listing, c.copy_id);
    if (s && base::to_lower(s->State.value_or("")) == "completed") {
      ++done;
      continue;
    }
    pending += fmt::format(", {} {}", c.copy_id,
                           s ? s->Progress.value_or(s->State.value_or("pending")) : "pending");
  }
  return fmt::format("copying {} snapshot{} to {}: {} of {} done{}", made.copies.size(),
                     made.copies.size() == 1 ? "" : "s", region, done, made.copies.size(), pending);
}

void wait_for_copies(const attempt_context& ctx, const copied& made) {
  const std::string region = copy_region(ctx.args);
  cloud::describe_snapshots_request request;
  for (const auto& c : made.copies) request.SnapshotIds.push_back(c.copy_id);
  if (request.SnapshotIds.empty()) return;
  auto& io = ctx.io;
  wait_spec spec;
  spec.status =
      step_text(ctx.args, step::copy_snapshots, fmt::format("Copying snapshots to {}", region));
  spec.period = ctx.args.poll_waits ? poll_seconds : copy_poll_seconds;
  spec.look = [&]() -> wait_look {
    const auto listing = ctx.ec2.describe_snapshots(request);
    wait_look found{true, "completed"};
    for (const auto& c : made.copies) {
      const cloud::snapshot* s = listed(listing, c.copy_id);
      const std::string state = s ? base::to_lower(s->State.value_or("")) : std::string();
      if (is_fail_state(wait_kind::snapshot_copy, state))
        throw std::runtime_error(fmt::format(
            "Snapshot copy {} of {} in {} failed: {}. Nothing has been launched or changed in "
            "{}",
            c.copy_id, c.source_snapshot_id, region,
            s && s->StateMessage ? *s->StateMessage : std::string("EC2 gave no reason"), region));
      if (state != "completed") found = {false, state.empty() ? "pending" : state};
    }
    const std::string text = progress_text(region, made, listing);
    io.update_status(step_text(ctx.args, step::copy_snapshots, text));
    if (!found.reached && (ctx.args.poll_waits || !io.redraws_status())) IO_INFO(io, "{}", text);
    return found;
  };
  const long waited = wait_until(io, spec);
  if (!io.rehearsal())
    IO_INFO(io, "{} snapshot cop{} completed in {} after {} seconds", made.copies.size(),
            made.copies.size() == 1 ? "y" : "ies", region, waited);
}

// The shares this process added, by snapshot: only those are taken back,
// and a restart that finds one in place knows it for its own.
std::set<std::string>& shares_added() {
  static std::set<std::string> added;
  return added;
}

// The source account's profile, for the commands that undo a share.
std::optional<std::string> source_profile(const cli_args& args) {
  return args.aws_profile_given ? std::optional<std::string>(args.aws_profile)
                                : base::env_value("AWS_PROFILE");
}

// Shares `snapshot_id` with the target account unless it already is.
void share_snapshot(const attempt_context& ctx, const sharing& share,
                    const std::string& snapshot_id) {
  auto& io = ctx.io;
  const auto present = share.source.describe_snapshot_attribute({snapshot_id}).UserIds;
  if (std::find(present.begin(), present.end(), share.target_account) != present.end()) {
    if (!io.rehearsal())
      IO_INFO(io, "Snapshot {} is already shared with account {}", snapshot_id,
              share.target_account);
    return;
  }
  cloud::modify_snapshot_attribute_request add;
  add.SnapshotId = snapshot_id;
  add.OperationType = "add";
  add.UserIds = {share.target_account};
  add.region = ctx.args.region;
  add.profile = source_profile(ctx.args);
  ui::under_status(
      io, fmt::format("Sharing snapshot {} with account {}", snapshot_id, share.target_account),
      [&] { share.source.modify_snapshot_attribute(add); });
  if (share.target_dry) share.target_dry->shared_by_the_run(snapshot_id);
  if (io.rehearsal()) return;
  shares_added().insert(snapshot_id);
  IO_INFO(io, "Shared snapshot {} with account {}", snapshot_id, share.target_account);
}

void remove_shares(const attempt_context& ctx, const sharing& share, const copied& made) {
  if (ctx.io.rehearsal()) return;
  for (const auto& c : made.copies) {
    if (!shares_added().count(c.source_snapshot_id)) continue;
    cloud::modify_snapshot_attribute_request remove;
    remove.SnapshotId = c.source_snapshot_id;
    remove.OperationType = "remove";
    remove.UserIds = {share.target_account};
    remove.region = ctx.args.region;
    remove.profile = source_profile(ctx.args);
    share.source.modify_snapshot_attribute(remove);
    shares_added().erase(c.source_snapshot_id);
    IO_INFO(ctx.io, "Removed the share of snapshot {} with account {}: copy {} is completed",
            c.source_snapshot_id, share.target_account, c.copy_id);
  }
}

// EC2's refusal to copy an encrypted snapshot that is shared with the
// target account: the account cannot see the snapshot's key, and the
// operator is told what the key policy must grant.
[[noreturn]] void key_not_shared(const sharing& share, const cloud::snapshot* source,
                                 const cloud::service_error& e) {
  const std::string key = source->KmsKeyId.value_or("the default EBS key");
  std::string refusal = e.message;
  while (!refusal.empty() && refusal.back() == '.') refusal.pop_back();
  const bool default_key =
      !source->KmsKeyId || source->KmsKeyId->find("alias/aws/ebs") != std::string::npos;
  throw std::runtime_error(fmt::format(
      "Snapshot {} is encrypted with KMS key {}, which account {} may not use{}: the key policy "
      "must grant account {} {}. EC2 refused the copy: {}: {}. Nothing has been copied",
      source->SnapshotId, key, share.target_account,
      default_key ? " (the AWS managed default key cannot be shared: re-encrypt the snapshot "
                    "with a customer managed key)"
                  : "",
      share.target_account, copy_key_grants, e.code, refusal));
}

// Before any copy, each encrypted one is asked with DryRun in the target
// account: a key the source account has not shared is refused there, and
// the restore ends before it has copied anything.
void check_keys(const attempt_context& ctx, const sharing& share, const ready_point& ready,
                const std::vector<cloud::copy_snapshot_request>& requests) {
  if (ctx.io.rehearsal()) return;
  for (const auto& req : requests) {
    if (!req.source_encrypted) continue;
    cloud::copy_snapshot_request dry = req;
    dry.DryRun = true;
    try {
      ctx.ec2.copy_snapshot(dry);
    } catch (const cloud::service_error& e) {
      if (e.code == "DryRunOperation") continue;
      key_not_shared(share, listed(ready.listing, req.SourceSnapshotId), e);
    }
  }
}

}  // namespace

const std::string& run_identifier() {
  static const std::string id = cloud::new_uuid4();
  return id;
}

std::vector<std::string> copy_plan_lines(const cli_args& args, const ready_point& ready,
                                         const sharing* share) {
  const auto in_account = [&](const std::string& account) {
    return share ? ", account " + (account.empty() ? std::string("?") : account) : std::string();
  };
  std::vector<std::string> lines;
  for (const auto& snap : ready.point.snapshots) {
    const cloud::snapshot* s = listed(ready.listing, snap.snapshot_id);
    const bool encrypted = s && s->Encrypted.value_or(false);
    const std::string key = given(args.kms_key_id) ? *args.kms_key_id
                            : encrypted ? std::string(share ? "the target account's default EBS key"
                                                            : "the target region's default EBS key")
                                        : std::string("not encrypted");
    lines.push_back(fmt::format("{} ({}{}) -> {}{} (key: {})", snap.snapshot_id, args.region,
                                in_account(share ? share->source_account : ""), copy_region(args),
                                in_account(share ? share->target_account : ""), key));
  }
  return lines;
}

copied copy_snapshots(const attempt_context& ctx, const ready_point& ready, const sharing* share) {
  auto& io = ctx.io;
  const std::string source_region = ctx.args.region;
  const std::string target_region = copy_region(ctx.args);
  copied made;
  std::vector<cloud::copy_snapshot_request> requests;
  for (const auto& snap : ready.point.snapshots) {
    const std::string& source_id = snap.snapshot_id;
    snapshot_copy c{source_id, {}, false};
    if (!io.rehearsal()) c.copy_id = earlier_copy(ctx, source_region, source_id);
    c.earlier = !c.copy_id.empty();
    made.copies.push_back(std::move(c));
    requests.push_back(copy_request(ctx, source_region, ready, source_id));
  }
  if (share) {
    // A snapshot copied in an earlier attempt needs no share; one whose
    // share that attempt added still has it, to be taken back below.
    for (const auto& c : made.copies)
      if (!c.earlier) share_snapshot(ctx, *share, c.source_snapshot_id);
    std::vector<cloud::copy_snapshot_request> to_check;
    for (std::size_t i = 0; i < made.copies.size(); ++i)
      if (!made.copies[i].earlier) to_check.push_back(requests[i]);
    check_keys(ctx, *share, ready, to_check);
  }
  for (std::size_t i = 0; i < made.copies.size(); ++i) {
    snapshot_copy& c = made.copies[i];
    const std::string& source_id = c.source_snapshot_id;
    const auto& req = requests[i];
    if (c.earlier) {
      IO_INFO(io, "Snapshot {} was already copied to {} by this run: copy {}", source_id,
              target_region, c.copy_id);
    } else {
      c.copy_id =
          ui::under_status(io, fmt::format("Copying snapshot {} to {}", source_id, target_region),
                           [&] { return make_copy(ctx, source_region, req); });
      if (!io.rehearsal())
        IO_INFO(io, "Copying snapshot {} from {} to {}: copy {}", source_id, source_region,
                target_region, c.copy_id);
    }
  }
  wait_for_copies(ctx, made);
  if (share) remove_shares(ctx, *share, made);
  return made;
}

void use_copies(const copied& made, ready_point& ready, volume_plan& plan) {
  const auto copy_of = [&](const std::string& source_id) -> std::string {
    for (const auto& c : made.copies)
      if (c.source_snapshot_id == source_id) return c.copy_id;
    throw std::runtime_error("No copy was made of snapshot " + source_id);
  };
  // The volumes keep the tags of the snapshots they restore: the listing
  // names each copy where its source stood.
  if (ready.listing.Snapshots)
    for (auto& s : *ready.listing.Snapshots) {
      for (const auto& c : made.copies)
        if (c.source_snapshot_id == s.SnapshotId) {
          s.SnapshotId = c.copy_id;
          break;
        }
    }
  for (auto& snap : ready.point.snapshots) snap.snapshot_id = copy_of(snap.snapshot_id);
  for (auto& v : plan.volumes) v.snapshot.snapshot_id = copy_of(v.snapshot.snapshot_id);
}

}  // namespace restore
