// The dry run: the restore's own phases walk their usual path against this
// wrapper, which sends every mutating call with DryRun=true and answers as
// if it had succeeded (placeholder IDs, states that end every wait at once),
// so the calls checked are exactly those a real run would make. Where a
// call must name a resource that does not exist yet (a new volume, the new
// instance), it is checked with the nearest real one, and the line says so.
// Only DryRunOperation means a call would succeed. An objection to the
// present state is let through only where the run itself changes that
// state before the call (the table in dry_run.cc says which, and why);
// every other answer is a refusal, as the real call would be one.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/ec2_forwarding.h"

namespace restore {

struct permission_check {
  std::string operation;  // "AttachVolume"
  std::string subject;    // what the call was about, e.g. "vol-1 to i-2 as /dev/sdf"
  enum class verdict { allowed, refused, not_checked } result = verdict::allowed;
  std::string
      message;  // EC2's text when refused, or the state it objects to and why the run won't meet it
  std::string note;  // which real resource stood in for a placeholder
};

// One line per check, as printed.
std::string render_check(const permission_check& check);

class dry_run_ec2 final : public cloud::ec2_forwarding {
 public:
  // `source` is the source instance's description when it exists: its ID
  // and volumes stand in for the ones a launch would make.
  dry_run_ec2(cloud::ec2_api& inner, std::optional<cloud::instance> source);

  cloud::describe_instances_response describe_instances(
      const cloud::describe_instances_request&) override;
  cloud::describe_snapshots_response describe_snapshots(
      const cloud::describe_snapshots_request&) override;
  // The placeholders of volumes a creation would make are available; the
  // other IDs are asked of EC2.
  cloud::describe_volumes_response describe_volumes(
      const cloud::describe_volumes_request&) override;
  // The placeholder clone and every instance whose start was checked run
  // and pass their checks: the start they wait for did not happen.
  cloud::describe_instance_status_response describe_instance_status(
      const cloud::describe_instance_status_request&) override;
  cloud::run_instances_response run_instances(const cloud::run_instances_request&) override;
  cloud::create_volume_response create_volume(const cloud::create_volume_request&) override;
  void stop_instances(const cloud::stop_instances_request&) override;
  void start_instances(const cloud::start_instances_request&) override;
  void detach_volume(const cloud::detach_volume_request&) override;
  void attach_volume(const cloud::attach_volume_request&) override;
  void modify_instance_attribute(const cloud::modify_instance_attribute_request&) override;
  // Checked with DryRun in the region it is sent to; the copy is a
  // placeholder that every later look finds completed.
  cloud::copy_snapshot_response copy_snapshot(const cloud::copy_snapshot_request&) override;
  // Sharing with another account, checked with DryRun in the source's
  // account and region.
  void modify_snapshot_attribute(const cloud::modify_snapshot_attribute_request&) override;
  // A snapshot the run would share with this client's account first: the
  // account cannot see it yet, so a copy of it cannot be checked.
  void shared_by_the_run(const std::string& snapshot_id) { shared_by_run_.push_back(snapshot_id); }

  const std::vector<permission_check>& checks() const { return checks_; }
  bool all_allowed() const;

 private:
  // The real instance a request about `id` is checked with; "" when none.
  std::string real_instance(const std::string& id, std::string& note) const;
  std::string real_volume(const std::string& id, std::string& note) const;
  // The volume of each snapshot listed, for the volumes a creation would make.
  void note_volumes(const cloud::describe_snapshots_response& reply);
  // Sends one call with DryRun set and records the verdict.
  template <typename Send>
  void check(std::string operation, std::string subject, std::string note, Send&& send);
  // A stop or a start, checked with the real instances behind `ids`.
  template <typename Request, typename Send>
  void check_instances(const char* operation, const std::vector<std::string>& ids, Send&& send);
  // A call that names nothing real to check it with.
  void not_checked(std::string operation, std::string subject, std::string why,
                   std::string note = "");

  std::optional<cloud::instance> source_;
  std::string clone_id_;  // set once RunInstances was checked
  std::string clone_zone_;
  std::map<std::string, std::string> new_volumes_;  // placeholder -> the volume of its snapshot
  std::map<std::string, std::string> snapshot_volume_;
  std::set<std::string> stopped_;
  std::set<std::string> started_;
  std::vector<permission_check> checks_;
  std::vector<std::string> shared_by_run_;
};

}  // namespace restore
