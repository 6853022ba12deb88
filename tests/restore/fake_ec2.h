// An in-memory cloud::ec2_api for the phase tests. Each operation answers
// from its own script: a queue of one-shot answers (a response, or a failure
// to throw) and, once the queue is empty, a standing handler. Every request
// is recorded, per operation and in one list across operations, so a test
// can check what was sent and in which order.
//
//   fake_ec2 ec2;
//   ec2.describe_instances_op.then_return(description);
//   ec2.describe_volumes_op.then_fail(fake_ec2::error("InvalidVolume.NotFound", ...));
//   ec2.describe_snapshots_op.always(snapshot_store(listing));
//   ... run the phase ...
//   EXPECT_EQ(ec2.operation_names(), (std::vector<std::string>{"DescribeInstances", ...}));
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/wildcard.h"
#include "cloud/ec2_api.h"
#include "cloud/ec2_types.h"

namespace restore::testing {

// The answer of the operations that return nothing.
struct no_response {};

using any_request = std::variant<
    cloud::describe_instances_request, cloud::describe_snapshots_request,
    cloud::describe_volumes_request, cloud::describe_instance_status_request,
    cloud::run_instances_request, cloud::create_volume_request, cloud::stop_instances_request,
    cloud::start_instances_request, cloud::detach_volume_request, cloud::attach_volume_request,
    cloud::modify_instance_attribute_request, cloud::copy_snapshot_request,
    cloud::modify_snapshot_attribute_request, cloud::describe_snapshot_attribute_request>;

// Keeps a copy of the request, so it stays readable after the caller's object is gone. The
// alternative held by the variant corresponds to the operation name.
struct recorded_call {
  std::string operation;  // the service's name, e.g. "DescribeSnapshots"
  any_request request;
};

// The script and the record of one operation. The setters only store handlers and return *this, so
// answers can be chained in the order they are to be given; answer() consumes them. A returned
// response, a thrown error and a computed answer all become the same handler type, so they can be
// mixed freely in one queue.
template <typename Request, typename Response>
struct fake_operation {
  using handler = std::function<Response(const Request&)>;

  explicit fake_operation(std::string operation_name) : name(std::move(operation_name)) {}

  std::string name;
  std::deque<handler> script;  // one-shot answers, first to last
  handler standing;            // after the script; empty: answer Response{}
  // In order of calls, so requests[0] belongs to the first one. Calls that ended in an exception
  // are included.
  std::vector<Request> requests;

  // The handler owns the response and returns a copy of it. It serves one call; a second call
  // needs a second then_return or a standing handler.
  fake_operation& then_return(Response response) {
    script.push_back([r = std::move(response)](const Request&) { return r; });
    return *this;
  }
  // The return type is needed because the lambda only throws and would otherwise be deduced as
  // void. The failure is held as a cloud::service_error, so that is the type a catch sees.
  fake_operation& then_fail(cloud::service_error failure) {
    script.push_back([f = std::move(failure)](const Request&) -> Response { throw f; });
    return *this;
  }
  // For answers that depend on the request, or that do something at the moment of the call.
  fake_operation& then(handler h) {
    script.push_back(std::move(h));
    return *this;
  }
  // Replaces an earlier standing handler. It is used only while the queue is empty, so it may be
  // set before or after the one-shot answers.
  fake_operation& always(handler h) {
    standing = std::move(h);
    return *this;
  }
  std::size_t calls() const { return requests.size(); }

  // Records the call first and answers afterwards. If the order were reversed, a handler that
  // throws would leave no trace, and tests that count failed calls would come up short.
  Response answer(const Request& request, std::vector<recorded_call>& journal) {
    requests.push_back(request);
    journal.push_back({name, request});
    if (!script.empty()) {
      // Taken off the queue before it runs, so an answer that throws is used up as well, and a
      // handler may add further answers to the script while it is running.
      handler next = std::move(script.front());
      script.pop_front();
      return next(request);
    }
    if (standing) return standing(request);
    // Nothing scripted means success with a default response: optional members are unset, and for
    // the operations without a response the call simply returns. A test that expects a failure has
    // to script it.
    return Response{};
  }
};

// Each override hands its request to the operation of the same name, together with the one shared
// journal, and adds no logic of its own. The operations are public so that tests can script them
// and read their requests directly.
class fake_ec2 : public cloud::ec2_api {
 public:
  // A service error as the client would raise it for `operation`.
  static cloud::service_error error(std::string code, std::string message, std::string operation) {
    return cloud::service_error(std::move(code), std::move(message), std::move(operation));
  }

  // The text given to each operation is what appears in the journal and in operation_names(), so
  // it must be spelled as the tests expect it.
  fake_operation<cloud::describe_instances_request, cloud::describe_instances_response>
      describe_instances_op{"DescribeInstances"};
  fake_operation<cloud::describe_snapshots_request, cloud::describe_snapshots_response>
      describe_snapshots_op{"DescribeSnapshots"};
  fake_operation<cloud::describe_volumes_request, cloud::describe_volumes_response>
      describe_volumes_op{"DescribeVolumes"};
  fake_operation<cloud::describe_instance_status_request, cloud::describe_instance_status_response>
      describe_instance_status_op{"DescribeInstanceStatus"};
  fake_operation<cloud::run_instances_request, cloud::run_instances_response> run_instances_op{
      "RunInstances"};
  fake_operation<cloud::create_volume_request, cloud::create_volume_response> create_volume_op{
      "CreateVolume"};
  // no_response gives the operations without a result a type to return, so that one template
  // serves them all.
  fake_operation<cloud::stop_instances_request, no_response> stop_instances_op{"StopInstances"};
  fake_operation<cloud::start_instances_request, no_response> start_instances_op{"StartInstances"};
  fake_operation<cloud::detach_volume_request, no_response> detach_volume_op{"DetachVolume"};
  fake_operation<cloud::attach_volume_request, no_response> attach_volume_op{"AttachVolume"};
  fake_operation<cloud::modify_instance_attribute_request, no_response>
      modify_instance_attribute_op{"ModifyInstanceAttribute"};
  fake_operation<cloud::copy_snapshot_request, cloud::copy_snapshot_response> copy_snapshot_op{
      "CopySnapshot"};
  fake_operation<cloud::modify_snapshot_attribute_request, no_response>
      modify_snapshot_attribute_op{"ModifySnapshotAttribute"};
  fake_operation<cloud::describe_snapshot_attribute_request,
                 cloud::describe_snapshot_attribute_response>
      describe_snapshot_attribute_op{"DescribeSnapshotAttribute"};

  // Every call, in the order made.
  std::vector<recorded_call> journal;

  // Copies the names out of the journal in call order, repeated and failed calls included, ready
  // to be compared with a list.
  std::vector<std::string> operation_names() const {
    std::vector<std::string> names;
    for (const auto& call : journal) names.push_back(call.operation);
    return names;
  }

  cloud::describe_instances_response describe_instances(
      const cloud::describe_instances_request& r) override {
    return describe_instances_op.answer(r, journal);
  }
  cloud::describe_snapshots_response describe_snapshots(
      const cloud::describe_snapshots_request& r) override {
    return describe_snapshots_op.answer(r, journal);
  }
  cloud::describe_volumes_response describe_volumes(
      const cloud::describe_volumes_request& r) override {
    return describe_volumes_op.answer(r, journal);
  }
  cloud::describe_instance_status_response describe_instance_status(
      const cloud::describe_instance_status_request& r) override {
    return describe_instance_status_op.answer(r, journal);
  }
  cloud::run_instances_response run_instances(const cloud::run_instances_request& r) override {
    return run_instances_op.answer(r, journal);
  }
  cloud::create_volume_response create_volume(const cloud::create_volume_request& r) override {
    return create_volume_op.answer(r, journal);
  }
  // The returned no_response is dropped. A scripted failure still gets through, because answer()
  // throws it.
  void stop_instances(const cloud::stop_instances_request& r) override {
    stop_instances_op.answer(r, journal);
  }
  void start_instances(const cloud::start_instances_request& r) override {
    start_instances_op.answer(r, journal);
  }
  void detach_volume(const cloud::detach_volume_request& r) override {
    detach_volume_op.answer(r, journal);
  }
  void attach_volume(const cloud::attach_volume_request& r) override {
    attach_volume_op.answer(r, journal);
  }
  void modify_instance_attribute(const cloud::modify_instance_attribute_request& r) override {
    modify_instance_attribute_op.answer(r, journal);
  }
  cloud::copy_snapshot_response copy_snapshot(const cloud::copy_snapshot_request& r) override {
    return copy_snapshot_op.answer(r, journal);
  }
  void modify_snapshot_attribute(const cloud::modify_snapshot_attribute_request& r) override {
    modify_snapshot_attribute_op.answer(r, journal);
  }
  cloud::describe_snapshot_attribute_response describe_snapshot_attribute(
      const cloud::describe_snapshot_attribute_request& r) override {
    return describe_snapshot_attribute_op.answer(r, journal);
  }
};

// ---- A snapshot store that answers DescribeSnapshots as EC2 does ----------

// The filter names the tool and its tests use; any other name is refused,
// as EC2 refuses an unknown filter.
inline bool snapshot_passes(const cloud::snapshot& s, const cloud::filter& f) {
  // The values of one filter are alternatives: one match is enough, and a filter without values
  // matches nothing. The filter's value is the pattern and the snapshot's field the text. A field
  // that is absent never matches.
  auto any_value = [&](const std::optional<std::string>& field) {
    return field && std::any_of(f.Values.begin(), f.Values.end(), [&](const std::string& v) {
             return base::wildcard_match(v, *field);
           });
  };
  if (f.Name == "volume-id") return any_value(s.VolumeId);
  if (f.Name == "snapshot-id") return any_value(s.SnapshotId);
  if (f.Name == "description") return any_value(s.Description);
  if (f.Name == "owner-id") return any_value(s.OwnerId);
  if (f.Name == "status") return any_value(s.State);
  // rfind with position 0 tests for the prefix alone. For "tag:Name" the key is what follows the
  // four characters of "tag:", which gives "Name".
  if (f.Name.rfind("tag:", 0) == 0) {
    const std::string key = f.Name.substr(4);
    if (!s.Tags) return false;
    // Key and value have to match on the same tag. The key is compared exactly, the value by the
    // wildcard rule above.
    return std::any_of(s.Tags->begin(), s.Tags->end(),
                       [&](const cloud::tag& t) { return t.Key == key && any_value(t.Value); });
  }
  throw cloud::service_error("InvalidParameterValue", "The filter '" + f.Name + "' is invalid",
                             "DescribeSnapshots");
}

// Snapshots in the account `self_account` and snapshots other accounts have
// made public. Without OwnerIds and SnapshotIds the listing holds both, as
// EC2's does; "self" stands for `self_account`. The listing keeps the
// store's order.
inline std::function<cloud::describe_snapshots_response(const cloud::describe_snapshots_request&)>
snapshot_store(std::vector<cloud::snapshot> store, std::string self_account = "111122223333") {
  // The handler owns its copy of the snapshots, so later changes to the caller's vector have no
  // effect. Each request is answered from the full store, which makes it suitable for always().
  return [store = std::move(store), self_account = std::move(self_account)](
             const cloud::describe_snapshots_request& request) {
    // Resolved once per request, so the loop compares plain account numbers: with the default
    // account, "self" becomes "111122223333" and other entries stay as they are.
    std::vector<std::string> owners;
    for (const auto& owner : request.OwnerIds)
      owners.push_back(owner == "self" ? self_account : owner);
    cloud::describe_snapshots_response response;
    // Makes the list present even when nothing matches, so the caller gets an empty listing and
    // not an absent one.
    response.Snapshots.emplace();
    for (const auto& s : store) {
      // An empty owner list sets no limit. Otherwise a snapshot without an owner is compared as
      // empty text, so it is left out when accounts are named.
      if (!owners.empty() &&
          std::find(owners.begin(), owners.end(), s.OwnerId.value_or("")) == owners.end())
        continue;
      // An ID that is not in the store yields no entry and no error. A test that needs
      // InvalidSnapshot.NotFound has to script that failure itself.
      if (!request.SnapshotIds.empty() &&
          std::find(request.SnapshotIds.begin(), request.SnapshotIds.end(), s.SnapshotId) ==
              request.SnapshotIds.end())
        continue;
      // Filters are combined with "and", while the values inside one filter are combined with
      // "or". Without filters all_of is true, and the snapshot stays in.
      if (!std::all_of(request.Filters.begin(), request.Filters.end(),
                       [&](const cloud::filter& f) { return snapshot_passes(s, f); }))
        continue;
      response.Snapshots->push_back(s);
    }
    return response;
  };
}

}  // namespace restore::testing
