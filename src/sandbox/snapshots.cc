// DescribeSnapshots: the account's own and public snapshots, by ID, owner
// and filter, paged. A pending snapshot completes after a set number of
// describes that show it.
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "cloud/query.h"
#include "sandbox/handlers.h"
#include "sandbox/paging.h"
#include "sandbox/reply_xml.h"
#include "sandbox/request.h"
#include "sandbox/timed_lifecycle.h"

namespace sandbox {

namespace {

// A copy ends as its lifecycle says; any other snapshot completes.
void settle(snapshot& s) {
  s.state = s.copy_ends_in.empty() ? "completed" : s.copy_ends_in;
  if (s.state == "error") {
    s.state_message =
        s.copy_error_message.empty() ? "The snapshot copy failed" : s.copy_error_message;
    // A failed copy carries a message and no percentage. The scenario's own text wins over the
    // general one.
    s.progress.clear();
  }
}

// Moves a snapshot one describe further; describe_snapshots calls it for the pending ones on the
// page it is about to send. A deadline takes precedence over the describe count. With
// pending_describes at 2 and no deadline, the first call leaves 1 and the second settles the
// snapshot.
void observe_snapshot(snapshot& s) {
  if (s.state != "pending") return;
  if (s.copy_settles_at) {
    if (transition_over(*s.copy_settles_at)) {
      settle(s);
      return;
    }
    // copy_snapshot sets copy_started_at together with copy_settles_at, so both can be read here.
    // With a span of 20 seconds and 5 gone, done is 0.25 and progress reads "25%". The clamp holds
    // it at 99 while the snapshot is pending, and a span of zero gives "0%" instead of a division
    // by zero.
    const double span = *s.copy_settles_at - *s.copy_started_at;
    const double done = span > 0 ? (lifecycle_now() - *s.copy_started_at) / span : 0;
    s.progress = std::to_string(std::clamp(static_cast<int>(done * 100), 0, 99)) + "%";
    return;
  }
  // With neither a deadline nor a count the snapshot stays pending however often it is described,
  // which lets a scenario hold one in that state.
  if (s.pending_describes <= 0) return;
  if (--s.pending_describes == 0) settle(s);
}

// Maps each filter name to the function that reads its value from a snapshot. The table is static,
// so it is built on first use and shared by later calls. A new filter needs one more entry that
// gives its value as text.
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

// The Query API's copy of an encrypted snapshot carries the same request
// presigned for the source region: it must name that region in its
// credential scope and the snapshot being copied.
void check_presigned_url(const params& p, const std::string& source_region,
                         const std::string& source_id) {
  const std::optional<std::string> url = get(p, "PresignedUrl");
  if (!url || url->empty())
    throw ec2_error("MissingParameter",
                    "The request must contain the parameter PresignedUrl to copy an encrypted "
                    "snapshot.");
  // A URL without a query string leaves the map empty, so it fails the checks below with
  // InvalidParameterValue rather than being treated as missing.
  const auto q = url->find('?');
  params presigned;
  if (q != std::string::npos)
    for (auto& [k, v] : cloud::parse_form(std::string_view(*url).substr(q + 1))) presigned[k] = v;
  // A SigV4 credential reads key/date/region/service/aws4_request. The leading slash makes the
  // region match from its start: for us-east-1 the text sought is "/us-east-1/ec2/aws4_request".
  const std::string scope = get(presigned, "X-Amz-Credential").value_or("");
  const bool scoped = scope.find("/" + source_region + "/ec2/aws4_request") != std::string::npos;
  if (!scoped || get(presigned, "SourceSnapshotId") != source_id ||
      get(presigned, "Action") != "CopySnapshot" || !get(presigned, "X-Amz-Signature") ||
      !get(presigned, "DestinationRegion"))
    throw ec2_error("InvalidParameterValue", "The PresignedUrl is not a CopySnapshot request for " +
                                                 source_id + " signed for " + source_region + ".");
}

// Another account's snapshot `id` that `w`'s account may see (shared
// with it or public); nullptr when there is none.
const snapshot* shared_snapshot(const world& w, const std::vector<const world*>& peers,
                                const std::string& id) {
  // The owner test limits each peer to snapshots of its own account; one that its world merely
  // lists for somebody else is passed over. The result points into the peer's world and is good
  // only while that world stays unchanged.
  for (const world* other : peers)
    for (const auto& s : other->snapshots)
      if (s.id == id && s.owner_id == other->account_id && visible(w, s)) return &s;
  return nullptr;
}

// Fails the whole request at the first bad ID, before anything is changed. A snapshot that exists
// but is not visible to the account gets the same NotFound as one that does not exist.
void check_snapshot_ids(world& w, const std::vector<std::string>& ids,
                        const std::vector<const world*>& peers) {
  for (const auto& id : ids) {
    check_snapshot_id(id);
    snapshot* s = w.find_snapshot(id);
    if ((!s || !visible(w, *s)) && !shared_snapshot(w, peers, id))
      throw ec2_error("InvalidSnapshot.NotFound", "The snapshot '" + id + "' does not exist.");
  }
}

// Finds the snapshot an attribute call works on. Being able to see it is not enough: one owned by
// another account, even a public one, is reported as not found. The reference points into
// w.snapshots.
snapshot& own_snapshot(world& w, const params& p) {
  const std::string id = need(p, "SnapshotId");
  check_snapshot_id(id);
  snapshot* s = w.find_snapshot(id);
  if (!s || s->owner_id != w.account_id)
    throw ec2_error("InvalidSnapshot.NotFound", "The snapshot '" + id + "' does not exist.");
  return *s;
}

// CreateVolumePermission.Add.N.UserId, the structured form.
std::vector<std::string> permission_users(const params& p, const std::string& prefix) {
  // Entries without a UserId are skipped, so the result can be shorter than the list of indexes,
  // or empty.
  std::vector<std::string> out;
  for (int n : indexes(p, prefix))
    if (auto user = get(p, prefix + "." + std::to_string(n) + ".UserId")) out.push_back(*user);
  return out;
}

void check_volume_permission_attribute(const params& p) {
  const std::string attribute = need(p, "Attribute");
  if (attribute != "createVolumePermission")
    throw ec2_error("InvalidParameterValue",
                    "Value (" + attribute + ") for parameter attribute is invalid.");
}

}  // namespace

// Checks the IDs, picks and pages the matching snapshots, then moves the pending ones on the page
// a step further. The reply holds functions that write the items later, so the world must stay
// unchanged until it has been sent.
reply describe_snapshots(world& w, const params& p, const std::string& rid,
                         const std::vector<const world*>& peers) {
  std::vector<std::string> ids = list(p, "SnapshotId");
  check_snapshot_ids(w, ids, peers);
  std::vector<std::string> owners = list(p, "Owner");
  // Replaced by the real account ID here, so the owner comparisons below need no special case.
  for (auto& o : owners)
    if (o == "self") o = w.account_id;
  std::vector<filter> fs = filters(p);
  std::vector<snapshot*> chosen;
  for (auto& s : w.snapshots) {
    if (!visible(w, s) || !named(ids, s.id) || !named(owners, s.owner_id)) continue;
    // Filters see the state from before this describe. A snapshot that settles further down still
    // matches status=pending in this reply and matches its new status from the next one.
    if (passes(fs, s, snapshot_filters())) chosen.push_back(&s);
  }
  // Snapshots shared by other accounts are listed only by their IDs.
  std::vector<const snapshot*> shared;
  // IDs found in this world were handled by the loop above; skipping them keeps a snapshot from
  // being listed from both places.
  for (const auto& id : ids)
    if (!w.find_snapshot(id))
      if (const snapshot* s = shared_snapshot(w, peers, id);
          s && named(owners, s->owner_id) && passes(fs, *s, snapshot_filters()))
        shared.push_back(s);
  page pg = paginate(w, p, chosen.size(), !ids.empty(), "snapshotSet", 1000);

  // The items are written later, from the world; those that this describe
  // moves on are written as they were before it.
  struct listing {
    std::vector<const snapshot*> items;
    std::map<std::size_t, snapshot> as_shown;
    // Takes a position within the reply, counted from 0 at the start of the page, and prefers the
    // saved copy over the live snapshot.
    const snapshot& at(std::size_t i) const {
      auto earlier = as_shown.find(i);
      return earlier == as_shown.end() ? *items[i] : earlier->second;
    }
  };
  // Shared because the two functions in the reply both use it after this call has returned.
  auto list = std::make_shared<listing>();
  list->items.assign(chosen.begin() + static_cast<std::ptrdiff_t>(pg.begin),
                     chosen.begin() + static_cast<std::ptrdiff_t>(pg.end));
  // Shared snapshots are added after paging, so they do not count towards the page. They follow
  // the page's own items, and their positions cannot collide with the keys of as_shown.
  list->items.insert(list->items.end(), shared.begin(), shared.end());
  // Snapshots on other pages are not moved on. For a page from 100 to 200, chosen[105] is saved
  // under key 5.
  for (std::size_t i = pg.begin; i < pg.end; ++i) {
    snapshot& s = *chosen[i];
    if (s.state == "pending" && (s.pending_describes > 0 || s.copy_settles_at)) {
      // The copy must be taken before observe_snapshot changes the original. It is kept only when
      // the state changed; a snapshot that merely progressed is written live, with its new
      // percentage.
      snapshot before = s;
      observe_snapshot(s);
      if (before.state != s.state) list->as_shown.emplace(i - pg.begin, std::move(before));
    }
  }

  response r("DescribeSnapshots", rid);
  pugi::xml_node set = r.root.append_child("snapshotSet");
  if (pg.next) response::add(r.root, "nextToken", *pg.next);
  reply out;
  // With no items the complete document goes into the head, and there is nothing to write between
  // head and tail.
  if (list->items.empty()) {
    out.head = r.str();
    return out;
  }
  // The reply is cut at the snapshotSet element, so the items can be written one by one between
  // the two parts.
  std::tie(out.head, out.tail) = r.split_at(set);
  out.count = list->items.size();
  out.write_item = [list](std::size_t i, std::string& text) {
    append_snapshot_item(text, list->at(i));
  };
  // Goes through the same at() as write_item, so size and text are taken from the same version of
  // the snapshot.
  out.item_size = [list](std::size_t i) { return snapshot_item_size(list->at(i)); };
  return out;
}

// Copies a snapshot from the source region into w, the world of the destination. The new snapshot
// is appended after the last check, so a refused request adds none.
std::string copy_snapshot(world& w, const params& p, const std::string& rid,
                          const region_lookup& regions) {
  const std::string source_region = need(p, "SourceRegion");
  const std::string source_id = need(p, "SourceSnapshotId");
  check_snapshot_id(source_id);
  // The caller's own snapshot, or one another account shares with it.
  const std::vector<const world*> worlds =
      regions ? regions(source_region) : std::vector<const world*>{&w};
  const world* from = nullptr;
  const snapshot* source = nullptr;
  for (const world* candidate : worlds) {
    for (const auto& s : candidate->snapshots)
      if (s.id == source_id && (s.owner_id == candidate->account_id || s.is_public) &&
          visible(w, s)) {
        from = candidate;
        source = &s;
      }
    // The first world with a match wins; its kms_key_shares are the ones consulted below.
    if (source) break;
  }
  if (!source)
    throw ec2_error("InvalidSnapshot.NotFound", "The snapshot '" + source_id + "' does not exist.");
  if (source->encrypted && source->owner_id != w.account_id) {
    // Another account's key: the AWS managed default key is never shared.
    const std::string key = source->kms_key_id.value_or("alias/aws/ebs");
    // The key is looked up exactly as the snapshot spells it, so the scenario must use the same
    // spelling in kms_key_shares.
    auto shares = from->kms_key_shares.find(key);
    const bool shared = key.find("alias/aws/ebs") == std::string::npos &&
                        shares != from->kms_key_shares.end() &&
                        std::find(shares->second.begin(), shares->second.end(), w.account_id) !=
                            shares->second.end();
    if (!shared)
      throw ec2_error("UnauthorizedOperation", "The account " + w.account_id +
                                                   " is not authorized to use the KMS key " + key +
                                                   " of snapshot " + source_id + ".");
  }
  if (source->state != "completed")
    throw ec2_error("IncorrectState",
                    "Snapshot '" + source_id + "' is not in the completed state.");
  // A copy can add encryption but not remove it: an encrypted source gives an encrypted copy even
  // with Encrypted=false.
  const bool encrypt = source->encrypted || get_bool(p, "Encrypted");
  const std::optional<std::string> key = get(p, "KmsKeyId");
  if (key && !encrypt)
    throw ec2_error("InvalidParameterCombination",
                    "KmsKeyId may only be given for an encrypted copy (Encrypted=true).");
  // Needed for an encrypted source only; encrypting a plain snapshot while copying takes no
  // presigned URL.
  if (source->encrypted) check_presigned_url(p, source_region, source_id);

  snapshot copy;
  copy.id = w.new_id("snap");
  // The copy does not name the source's volume. read_snapshot uses the same ID when a scenario
  // gives none.
  copy.volume_id = "vol-ffffffff";
  copy.volume_size = source->volume_size;
  copy.owner_id = w.account_id;
  copy.start_time = now_timestamp();
  copy.state = "pending";
  copy.description =
      get(p, "Description").value_or("[Copied " + source_id + " from " + source_region + "]");
  copy.encrypted = encrypt;
  if (encrypt) copy.kms_key_id = key ? *key : std::string("alias/aws/ebs");
  auto specs = tag_specifications(p, {"snapshot"});
  if (auto it = specs.find("snapshot"); it != specs.end()) copy.tags = it->second;
  copy.copied_from_region = source_region;
  copy.copied_from_snapshot = source_id;
  copy.copy_ends_in = w.knobs.snapshot_copy_ends_in;
  copy.copy_error_message = w.knobs.snapshot_copy_error_message;
  // The copy settles either by time or by describes, and observe_snapshot handles both. The count
  // is at least 1, because a pending snapshot with a count of 0 and no deadline would not settle.
  if (auto deadline = transition_deadline(w.knobs.snapshot_copy_seconds)) {
    copy.copy_started_at = lifecycle_now();
    copy.copy_settles_at = deadline;
  } else {
    copy.pending_describes = std::max(1, w.knobs.snapshot_copy_describes);
  }
  // When source and destination are the same world, source points into this list, so it must not
  // be read after the append.
  w.snapshots.push_back(copy);

  response r("CopySnapshot", rid);
  response::add(r.root, "snapshotId", copy.id);
  if (!copy.tags.empty()) add_tags(r.root.append_child("tagSet"), copy.tags);
  return r.str();
}

// Gathers accounts from both request forms, CreateVolumePermission.Add/Remove.N.UserId and
// OperationType with UserId, into the same two lists, so the rules below apply to either form.
std::string modify_snapshot_attribute(world& w, const params& p, const std::string& rid) {
  snapshot& s = own_snapshot(w, p);
  std::vector<std::string> add = permission_users(p, "CreateVolumePermission.Add");
  std::vector<std::string> remove = permission_users(p, "CreateVolumePermission.Remove");
  // Attribute is optional here but checked when given; describe_snapshot_attribute requires it.
  if (p.count("Attribute")) check_volume_permission_attribute(p);
  if (const auto operation = get(p, "OperationType")) {
    std::vector<std::string> users = list(p, "UserId");
    if (*operation == "add")
      add.insert(add.end(), users.begin(), users.end());
    else if (*operation == "remove")
      remove.insert(remove.end(), users.begin(), users.end());
    else
      throw ec2_error("InvalidParameterValue",
                      "Value (" + *operation + ") for parameter operationType is invalid.");
  }
  if (add.empty() && remove.empty())
    throw ec2_error("MissingParameter", "No account was given to add or remove.");
  if (!add.empty() && !remove.empty())
    throw ec2_error("InvalidParameterCombination",
                    "Permissions cannot be added and removed in the same call.");
  for (const auto& user : add) {
    if (user.size() != 12 || !std::all_of(user.begin(), user.end(), ::isdigit))
      throw ec2_error("InvalidAMIAttributeItemValue",
                      "Invalid attribute item value \"" + user + "\" for userId item type.");
    // Adding an account that is already listed changes nothing and still succeeds, so repeating
    // the call leaves one entry.
    if (std::find(s.shared_with.begin(), s.shared_with.end(), user) == s.shared_with.end())
      s.shared_with.push_back(user);
  }
  // Removing an account that is not listed is no error either.
  for (const auto& user : remove) std::erase(s.shared_with, user);
  response r("ModifySnapshotAttribute", rid);
  response::add_bool(r.root, "return", true);
  return r.str();
}

// Lists the accounts the snapshot is shared with, one item each. A public snapshot gets a further
// item naming the group "all", next to those accounts.
std::string describe_snapshot_attribute(world& w, const params& p, const std::string& rid) {
  const snapshot& s = own_snapshot(w, p);
  check_volume_permission_attribute(p);
  response r("DescribeSnapshotAttribute", rid);
  response::add(r.root, "snapshotId", s.id);
  pugi::xml_node set = r.root.append_child("createVolumePermission");
  for (const auto& user : s.shared_with) response::add(set.append_child("item"), "userId", user);
  if (s.is_public) response::add(set.append_child("item"), "group", std::string("all"));
  return r.str();
}

}  // namespace sandbox
