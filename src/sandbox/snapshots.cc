// DescribeSnapshots: the account's own and public snapshots, by ID, owner
// and filter, paged. A pending snapshot completes after a set number of
// describes that show it.
#include "sandbox/handlers.h"
#include "sandbox/paging.h"
#include "sandbox/reply_xml.h"
#include "sandbox/request.h"

namespace sandbox {

namespace {

void observe_snapshot(snapshot& s) {
  if (s.state != "pending" || s.pending_describes <= 0) return;
  if (--s.pending_describes == 0) s.state = "completed";
}

const filter_fields<snapshot>& snapshot_filters() {
  static const filter_fields<snapshot> fields = {
      {"volume-id", [](const snapshot& s) -> std::optional<std::string> { return s.volume_id; }},
      {"description",
       [](const snapshot& s) -> std::optional<std::string> { return s.description; }},
      {"status", [](const snapshot& s) -> std::optional<std::string> { return s.state; }},
      {"snapshot-id", [](const snapshot& s) -> std::optional<std::string> { return s.id; }},
      {"owner-id", [](const snapshot& s) -> std::optional<std::string> { return s.owner_id; }},
      {"volume-size",
       [](const snapshot& s) -> std::optional<std::string> {
         return std::to_string(s.volume_size);
       }},
      {"start-time", [](const snapshot& s) -> std::optional<std::string> { return s.start_time; }},
  };
  return fields;
}

void check_snapshot_ids(world& w, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    check_snapshot_id(id);
    snapshot* s = w.find_snapshot(id);
    if (!s || !visible(w, *s))
      throw ec2_error("InvalidSnapshot.NotFound", "The snapshot '" + id + "' does not exist.");
  }
}

}  // namespace

std::string describe_snapshots(world& w, const params& p, const std::string& rid) {
  std::vector<std::string> ids = list(p, "SnapshotId");
  check_snapshot_ids(w, ids);
  std::vector<std::string> owners = list(p, "Owner");
  for (auto& o : owners)
    if (o == "self") o = w.account_id;
  std::vector<filter> fs = filters(p);
  std::vector<snapshot*> chosen;
  for (auto& s : w.snapshots) {
    if (!visible(w, s) || !named(ids, s.id) || !named(owners, s.owner_id)) continue;
    if (passes(fs, s, snapshot_filters())) chosen.push_back(&s);
  }
  page pg = paginate(w, p, chosen.size(), !ids.empty(), "snapshotSet", 1000);
  response r("DescribeSnapshots", rid);
  pugi::xml_node set = r.root.append_child("snapshotSet");
  for (std::size_t i = pg.begin; i < pg.end; ++i) {
    add_snapshot(set.append_child("item"), *chosen[i]);
    observe_snapshot(*chosen[i]);
  }
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  return r.str();
}

}  // namespace sandbox
