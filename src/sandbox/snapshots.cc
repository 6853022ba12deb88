// DescribeSnapshots: the account's own and public snapshots, by ID, owner
// and filter, paged. A pending snapshot completes after a set number of
// describes that show it.
#include <map>
#include <memory>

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

reply describe_snapshots(world& w, const params& p, const std::string& rid) {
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

  // The items are written later, from the world; those that this describe
  // moves on are written as they were before it.
  struct listing {
    std::vector<const snapshot*> items;
    std::map<std::size_t, snapshot> as_shown;
    const snapshot& at(std::size_t i) const {
      auto earlier = as_shown.find(i);
      return earlier == as_shown.end() ? *items[i] : earlier->second;
    }
  };
  auto list = std::make_shared<listing>();
  list->items.assign(chosen.begin() + static_cast<std::ptrdiff_t>(pg.begin),
                     chosen.begin() + static_cast<std::ptrdiff_t>(pg.end));
  for (std::size_t i = pg.begin; i < pg.end; ++i) {
    snapshot& s = *chosen[i];
    if (s.state == "pending" && s.pending_describes > 0) {
      snapshot before = s;
      observe_snapshot(s);
      if (before.state != s.state) list->as_shown.emplace(i - pg.begin, std::move(before));
    }
  }

  response r("DescribeSnapshots", rid);
  pugi::xml_node set = r.root.append_child("snapshotSet");
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  reply out;
  if (list->items.empty()) {
    out.head = r.str();
    return out;
  }
  std::tie(out.head, out.tail) = r.split_at(set);
  out.count = list->items.size();
  out.write_item = [list](std::size_t i, std::string& text) {
    append_snapshot_item(text, list->at(i));
  };
  out.item_size = [list](std::size_t i) { return snapshot_item_size(list->at(i)); };
  return out;
}

std::string describe_fast_snapshot_restores(world& w, const params& p, const std::string& rid) {
  struct row {
    const snapshot* s;
    std::string zone, state;
    std::vector<tag> tags;  // the filters of tags do not apply here
  };
  using field = std::optional<std::string>;
  static const filter_fields<row> fields = {
      {"snapshot-id", [](const row& r) -> field { return r.s->id; }},
      {"availability-zone", [](const row& r) -> field { return r.zone; }},
      {"state", [](const row& r) -> field { return r.state; }},
      {"owner-id", [](const row& r) -> field { return r.s->owner_id; }},
  };
  const std::vector<filter> fs = filters(p);
  std::vector<row> chosen;
  for (const auto& s : w.snapshots)
    if (s.owner_id == w.account_id)
      for (const auto& [zone, state] : s.fast_restores)
        if (row r{&s, zone, state, {}}; passes(fs, r, fields)) chosen.push_back(r);
  page pg = paginate(w, p, chosen.size(), false, "fastSnapshotRestoreSet", 200);
  response r("DescribeFastSnapshotRestores", rid);
  pugi::xml_node set = r.root.append_child("fastSnapshotRestoreSet");
  for (std::size_t i = pg.begin; i < pg.end; ++i) {
    pugi::xml_node item = set.append_child("item");
    response::add(item, "snapshotId", chosen[i].s->id);
    response::add(item, "availabilityZone", chosen[i].zone);
    response::add(item, "state", chosen[i].state);
    response::add(item, "ownerId", chosen[i].s->owner_id);
  }
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  return r.str();
}

}  // namespace sandbox
