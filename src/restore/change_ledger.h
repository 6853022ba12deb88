// The record of every change this process made on the service side, kept
// across restarts, so that whatever way the run ends the operator learns
// what is now where and how to go back.
//
// ledger_ec2 wraps the attempt's client: each mutating call is forwarded
// and, once EC2's reply confirms it, appended to the ledger. A call that
// ends without a reply after its request went out (the connection failed,
// the operator interrupted it) is appended as "outcome unknown" with the
// client token it carried, if it had one; one stopped before its request
// went out is not appended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/ec2_forwarding.h"
#include "restore/dry_run.h"
#include "restore/initialization_record.h"
#include "restore/verification.h"

namespace restore {

enum class change_kind {
  instance_launched,
  volume_created,
  instance_stopped,
  volume_detached,
  volume_attached,
  delete_on_termination_set,
  instance_started,
  snapshot_copied,  // in the target region of --target-region
  snapshot_shared,  // createVolumePermission added for --target-profile's account
  share_removed,    // and taken back once the copy was made
};

struct change {
  change_kind kind = change_kind::instance_launched;
  int attempt = 1;
  bool confirmed = true;     // false: sent, no reply; EC2 may or may not have done it
  std::string operation;     // "RunInstances", ...
  std::string client_token;  // for an unknown outcome of an idempotent call
  std::string instance_id;
  std::string volume_id;
  std::string device;
  std::string zone;
  std::string snapshot_id;
  std::string volume_type;
  std::optional<std::int64_t> size;            // GiB
  std::vector<std::string> volume_ids;         // DeleteOnTermination: the volumes marked
  bool delete_on_termination = false;          // a detach: the volume's setting before it
  std::chrono::system_clock::time_point time;  // when it was recorded: EC2's reply or its loss
  // A snapshot copy: snapshot_id is the copy, made in `region` from
  // source_snapshot_id of source_region.
  std::string source_snapshot_id;
  std::string source_region;
  std::string region;
  // A share: snapshot_id of `region` shared with (or taken back from)
  // `account`.
  std::string account;
  // The profile of the account that holds a copy or a share, when the run
  // works in two accounts.
  std::optional<std::string> profile;
};

class change_ledger {
 public:
  // Restarts count attempts from 1; each asks for its own verification.
  void begin_attempt() {
    ++attempt_;
    verified_.reset();
    initialized_.reset();
  }
  int attempt() const { return attempt_; }

  // The wall clock the changes are timed by; the system's unless a test
  // sets another.
  using wall_clock = std::function<std::chrono::system_clock::time_point()>;
  void set_clock(wall_clock clock) { clock_ = std::move(clock); }
  std::chrono::system_clock::time_point now() const { return clock_(); }

  void record(change c);
  // A call abandoned before its reply: `operation` with `token` (may be
  // empty) and what it was about.
  void record_unknown(change c);

  // A copy the run found by its tag (made in an earlier attempt, or by a
  // call whose reply was lost): recorded once, confirmed, and no longer
  // unknown.
  void settle_copy(change copy);

  const std::vector<change>& changes() const { return changes_; }
  bool empty() const { return changes_.empty(); }

  // Where a volume was attached when this process last saw it, so that a
  // detach can say from where; learned from the descriptions EC2 returns.
  void note_attachment(const std::string& volume_id, const std::string& instance_id,
                       const std::string& device, bool delete_on_termination = false);
  struct place {
    std::string instance_id;
    std::string device;
    bool delete_on_termination = false;
  };
  std::optional<place> last_seen(const std::string& volume_id) const;
  void note_zone(const std::string& instance_id, const std::string& zone);
  // Every volume seen attached, with where it was last seen.
  const std::vector<std::pair<std::string, place>>& seen() const { return seen_; }

  // The state an instance was in when this process first saw it, before
  // any change of this run could touch it ("running", "stopped", ...).
  void note_first_state(const std::string& instance_id, const std::string& state);
  std::optional<std::string> first_state(const std::string& instance_id) const;

  // The restore point the latest attempt chose; unset before any choice.
  void record_restore_point(std::string key) { restore_point_ = std::move(key); }
  const std::optional<std::string>& restore_point() const { return restore_point_; }

  // What --dry-run checked, as far as it got; unset without a dry run.
  void record_dry_run(std::vector<permission_check> checks) { dry_run_ = std::move(checks); }
  const std::optional<std::vector<permission_check>>& dry_run() const { return dry_run_; }

  // What --verify found out in this attempt; unset when it was not asked
  // for or the attempt ended before it.
  void record_verification(verification v) { verified_ = std::move(v); }
  const std::optional<verification>& verified() const { return verified_; }

  // How the new volumes of this attempt were being initialized after the
  // swap; unset when the attempt ended before that.
  void record_initialization(initialization_record r) { initialized_ = std::move(r); }
  const std::optional<initialization_record>& initialized() const { return initialized_; }

  // The target's downtime: from the first StopInstances request of the
  // run to the StartInstances reply, and on to the first answer that shows
  // it running (--verify looks). Taken on `downtime_now`, the steady clock unless a
  // test sets another.
  using clock = std::chrono::steady_clock;
  std::function<clock::time_point()> downtime_now = [] { return clock::now(); };
  struct downtime_marks {
    std::string instance_id;
    std::optional<clock::time_point> stop_sent, start_answered, running_seen;
  };
  void note_stop_sent(const std::string& instance_id);
  void note_start_answered(const std::string& instance_id);
  void note_running(const std::string& instance_id);
  const downtime_marks& downtime() const { return downtime_; }

 private:
  int attempt_ = 0;
  std::vector<change> changes_;
  std::vector<std::pair<std::string, place>> seen_;
  std::vector<std::pair<std::string, std::string>> first_states_;
  std::optional<verification> verified_;
  std::optional<std::string> restore_point_;
  std::optional<std::vector<permission_check>> dry_run_;
  wall_clock clock_ = [] { return std::chrono::system_clock::now(); };
  std::optional<initialization_record> initialized_;
  downtime_marks downtime_;
};

// Forwards every call to `inner` and records in `ledger` what EC2 confirmed.
class ledger_ec2 final : public cloud::ec2_forwarding {
 public:
  ledger_ec2(cloud::ec2_api& inner, change_ledger& ledger)
      : cloud::ec2_forwarding(inner), ledger_(ledger) {}

  // Notes where each volume is attached and the zones of launched instances.
  cloud::describe_instances_response describe_instances(
      const cloud::describe_instances_request&) override;
  // Records each launched instance, with its zone.
  cloud::run_instances_response run_instances(const cloud::run_instances_request&) override;
  // Records the volume, with its snapshot, zone, type and size.
  cloud::create_volume_response create_volume(const cloud::create_volume_request&) override;
  // Record the instance stopped or started, and the downtime's marks.
  void stop_instances(const cloud::stop_instances_request&) override;
  void start_instances(const cloud::start_instances_request&) override;
  // Notes when the started instance is first seen running.
  cloud::describe_instance_status_response describe_instance_status(
      const cloud::describe_instance_status_request&) override;
  // Records the volume and where it was last seen attached.
  void detach_volume(const cloud::detach_volume_request&) override;
  // Records the volume, instance and device, and notes the attachment.
  void attach_volume(const cloud::attach_volume_request&) override;
  // Records the instance and the volumes marked DeleteOnTermination.
  void modify_instance_attribute(const cloud::modify_instance_attribute_request&) override;
  // Records the copy, with its source and the time.
  cloud::copy_snapshot_response copy_snapshot(const cloud::copy_snapshot_request&) override;
  // Records the share added or taken back, with the account and the time.
  void modify_snapshot_attribute(const cloud::modify_snapshot_attribute_request&) override;

 private:
  // Runs `call`; on a reply hands `c` (and the reply, if there is one) to
  // `on_reply` to record, on a failure without an EC2 answer records `c` as
  // unknown, then lets the failure go on.
  template <typename Call, typename OnReply>
  auto confirmed(change c, Call&& call, OnReply&& on_reply) -> decltype(call());
  // The same, recording `c` itself once EC2 confirmed it.
  template <typename Call>
  auto confirmed(change c, Call&& call) -> decltype(call());

  change_ledger& ledger_;
};

// A fresh client token, so that an abandoned call can be named.
std::string new_client_token();

}  // namespace restore
