/*
 * Turns the ledger's changes into a text for the operator, a JSON document for programs and AWS
 * CLI commands that lead back, and writes finished text to a path. Both renderers first replay the
 * changes through settle, which reduces the history to what is now where, and build the instance
 * part of the undo commands from that result. Snapshot copies and shares belong to no instance, so
 * their commands come straight from the ledger. The commands are only printed; nothing here calls
 * EC2. The writing half picks, by what the path names, between replacing a file through a rename
 * and writing into an open stream.
 */
#include "restore/change_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/safe_text.h"
#include "cloud/change_outcome.h"

namespace restore {

namespace {

using json = nlohmann::json;

struct device_volume {
  std::string volume_id;
  std::string device;
  bool delete_on_termination = false;  // detached: as it was before
};

// What is now where on one instance, as far as this process's own changes
// tell.
struct instance_outcome {
  std::string instance_id;
  bool launched = false;
  bool stopped = false;  // stopped by this run and not started again
  // At most one of stopped and started is true, because settle clears one when it sets the other.
  // Both false means that the run did neither.
  bool started = false;
  std::vector<device_volume> attached;  // attached by this run, still there
  std::vector<device_volume> detached;  // detached by this run, not attached again
};

// Changes of unknown outcome are kept apart and do not touch the instances, so the state shown
// rests on confirmed changes alone.
struct outcome {
  std::vector<instance_outcome> instances;  // in order of first change
  std::vector<change> unattached_new;       // created, never attached
  std::vector<change> unknown;
};

// Finds the entry or appends a new one, which keeps the instances in order of first change. The
// reference points into the vector, and a later append may move its elements, so do not hold it
// across another call.
instance_outcome& instance_of(outcome& o, const std::string& id) {
  for (auto& i : o.instances)
    if (i.instance_id == id) return i;
  instance_outcome fresh;
  fresh.instance_id = id;
  o.instances.push_back(std::move(fresh));
  return o.instances.back();
}

// Does nothing when the volume is not in the list, so settle can call it for every instance
// without looking first.
void erase_volume(std::vector<device_volume>& list, const std::string& volume_id) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const device_volume& d) { return d.volume_id == volume_id; }),
             list.end());
}

// Replays the changes in the order they were recorded, so the last one decides. If vol-old is
// detached from an instance and vol-new attached, the result is attached vol-new and detached
// vol-old; attaching vol-old again moves it from the detached list to the attached one.
outcome settle(const change_ledger& ledger) {
  outcome o;
  std::vector<change> created;
  for (const change& c : ledger.changes()) {
    if (!c.confirmed) {
      o.unknown.push_back(c);
      continue;
    }
    switch (c.kind) {
      case change_kind::instance_launched:
        instance_of(o, c.instance_id).launched = true;
        break;
      case change_kind::volume_created:
        created.push_back(c);
        break;
      case change_kind::instance_stopped: {
        auto& i = instance_of(o, c.instance_id);
        i.stopped = true;
        i.started = false;
        break;
      }
      case change_kind::instance_started: {
        auto& i = instance_of(o, c.instance_id);
        i.stopped = false;
        i.started = true;
        break;
      }
      case change_kind::volume_detached: {
        // Every instance is searched, not just the one in the change, because a detach of a volume
        // the ledger had not seen carries no instance ID. Such a volume is then not listed as
        // detached anywhere.
        for (auto& i : o.instances) erase_volume(i.attached, c.volume_id);
        if (!c.instance_id.empty())
          instance_of(o, c.instance_id)
              .detached.push_back({c.volume_id, c.device, c.delete_on_termination});
        break;
      }
      case change_kind::volume_attached: {
        for (auto& i : o.instances) erase_volume(i.detached, c.volume_id);
        instance_of(o, c.instance_id).attached.push_back({c.volume_id, c.device});
        break;
      }
      case change_kind::delete_on_termination_set:
        // Called only for its side effect: the instance gets an entry even if nothing else was
        // done to it.
        instance_of(o, c.instance_id);
        break;
      case change_kind::snapshot_copied:
      case change_kind::snapshot_shared:
      case change_kind::share_removed:
        break;
    }
  }
  // Whether a new volume is in use can be told only after the whole replay, since its attach comes
  // later in the list than its creation.
  for (const change& c : created) {
    bool attached = false;
    for (const auto& i : o.instances)
      for (const auto& d : i.attached)
        if (d.volume_id == c.volume_id) attached = true;
    if (!attached) o.unattached_new.push_back(c);
  }
  return o;
}

std::string safe(const std::string& text) { return base::safe_text(text); }

// Quoted for a POSIX shell when it holds anything but the characters IDs,
// regions and device names are made of.
std::string shell_word(const std::string& word) {
  // The unsigned char parameter matters: isalnum is undefined for negative values, which a plain
  // char can hold. An empty word does not count as plain, so it becomes '' and stays an argument
  // of its own.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == ':' || c == '@';
  });
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Starts with a space so that it can be appended to a command as it is. Without a profile the
// option is left out, and the CLI uses its own default.
std::string cli_tail(const report_context& ctx) {
  std::string tail = " --region " + shell_word(ctx.region);
  if (ctx.profile) tail += " --profile " + shell_word(*ctx.profile);
  return tail;
}

// Lists the commands in the order they have to be run, one instance after the other. For an
// instance whose volumes were swapped and which was started again, that is: wait for running,
// stop, wait for stopped, detach the new volumes, wait until they are available, attach the old
// ones, start.
std::vector<std::string> undo_commands(const outcome& o, const report_context& ctx) {
  std::vector<std::string> out;
  const std::string tail = cli_tail(ctx);
  for (const auto& i : o.instances) {
    const std::string id = shell_word(i.instance_id);
    // An instance the run launched is undone by terminating it, so none of the steps for its
    // volumes are listed.
    if (i.launched) {
      out.push_back("aws ec2 terminate-instances --instance-ids " + id + tail);
      continue;
    }
    // With no volume moved there is only a stop to reverse; an instance that was merely started
    // gets no command.
    if (i.attached.empty() && i.detached.empty()) {
      if (i.stopped) out.push_back("aws ec2 start-instances --instance-ids " + id + tail);
      continue;
    }
    // An instance this run started may still be pending, and EC2 stops
    // only a running one.
    if (i.started) out.push_back("aws ec2 wait instance-running --instance-ids " + id + tail);
    out.push_back("aws ec2 stop-instances --instance-ids " + id + tail);
    // EC2 lets go of a root volume only while the instance is stopped, so this wait has to come
    // before the first detach.
    out.push_back("aws ec2 wait instance-stopped --instance-ids " + id + tail);
    std::string new_ids;
    for (const auto& d : i.attached) {
      out.push_back("aws ec2 detach-volume --volume-id " + shell_word(d.volume_id) + tail);
      // Appended in two steps: " " + word trips a GCC 12 -Wrestrict false
      // positive at -O3.
      new_ids += ' ';
      new_ids += shell_word(d.volume_id);
    }
    // One wait covers all detached volumes. It has to come before the attaches, because the old
    // volumes return to device names that the new ones may still hold. With no IDs the command
    // would lack its argument, hence the check.
    if (!new_ids.empty())
      out.push_back("aws ec2 wait volume-available --volume-ids" + new_ids + tail);
    for (const auto& d : i.detached) {
      out.push_back("aws ec2 attach-volume --volume-id " + shell_word(d.volume_id) +
                    " --instance-id " + id + " --device " + shell_word(d.device) + tail);
      // A volume attached afresh has DeleteOnTermination false; one that
      // had it true gets it back.
      if (d.delete_on_termination) {
        // For /dev/xvda this gives
        // [{"DeviceName":"/dev/xvda","Ebs":{"DeleteOnTermination":true}}], which shell_word then
        // puts in single quotes because of its brackets and double quotes. The replace handler
        // keeps dump from throwing on text that is not valid UTF-8.
        const json mapping =
            json::array({{{"DeviceName", d.device}, {"Ebs", {{"DeleteOnTermination", true}}}}});
        out.push_back(
            "aws ec2 modify-instance-attribute --instance-id " + id + " --block-device-mappings " +
            shell_word(mapping.dump(-1, ' ', false, json::error_handler_t::replace)) + tail);
      }
    }
    out.push_back("aws ec2 start-instances --instance-ids " + id + tail);
  }
  return out;
}

// Deleting the copies the run made: printed apart from the way back, to be
// run only once the restored instance has been checked.
std::vector<std::string> copy_delete_commands(const change_ledger& ledger,
                                              const report_context& ctx) {
  std::vector<std::string> out;
  // Only confirmed copies qualify: the ID of a copy comes with EC2's reply, so an unknown one has
  // nothing to delete by.
  for (const auto& c : ledger.changes())
    if (c.confirmed && c.kind == change_kind::snapshot_copied) {
      // A copy in another account is deleted with that account's profile.
      report_context where = ctx;
      if (c.profile) where.profile = c.profile;
      out.push_back("aws ec2 delete-snapshot --snapshot-id " + shell_word(c.snapshot_id) +
                    cli_tail(where));
    }
  return out;
}

// The shares this run added and did not take back (a later remove of the
// same snapshot and account), to be removed in the source region.
std::vector<std::string> share_remove_commands(const change_ledger& ledger,
                                               const report_context& ctx) {
  std::vector<std::string> out;
  const auto& all = ledger.changes();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const change& c = all[i];
    // Confirmation is not asked for here, since a share whose reply was lost may still have been
    // added. The removal looked for below does have to be confirmed.
    if (c.kind != change_kind::snapshot_shared) continue;
    // Looking only from this entry onward keeps repeated shares apart: for shared, removed, shared
    // again, the first share is matched by the removal and the second still gets a command.
    const bool removed = std::any_of(
        all.begin() + static_cast<std::ptrdiff_t>(i), all.end(), [&](const change& later) {
          return later.confirmed && later.kind == change_kind::share_removed &&
                 later.snapshot_id == c.snapshot_id && later.account == c.account;
        });
    if (removed) continue;
    report_context where = ctx;
    // The shared snapshot lives in the source region, which may differ from the region of the
    // report. The profile is taken from the change even when it is unset there, unlike in
    // copy_delete_commands, so the report's own profile is not used.
    if (!c.region.empty()) where.region = c.region;
    where.profile = c.profile;
    out.push_back("aws ec2 modify-snapshot-attribute --snapshot-id " + shell_word(c.snapshot_id) +
                  " --attribute createVolumePermission --operation-type remove --user-ids " +
                  shell_word(c.account) + cli_tail(where));
  }
  return out;
}

// Gives only the part of the line after the dash. The instance ID is missing from it because the
// report prints these lines under a heading that names the instance.
std::string describe(const change& c) {
  switch (c.kind) {
    case change_kind::instance_launched:
      return c.zone.empty() ? "launched" : fmt::format("launched in {}", safe(c.zone));
    case change_kind::volume_created: {
      std::string text = fmt::format("volume {} created from {} in {}", safe(c.volume_id),
                                     safe(c.snapshot_id), safe(c.zone));
      // The brackets hold whatever is known: "(gp3, 100 GiB)", "(100 GiB)", or nothing at all when
      // both type and size are missing.
      std::vector<std::string> details;
      if (!c.volume_type.empty()) details.push_back(safe(c.volume_type));
      if (c.size) details.push_back(fmt::format("{} GiB", *c.size));
      if (!details.empty()) text += " (" + fmt::format("{}", fmt::join(details, ", ")) + ")";
      return text;
    }
    case change_kind::instance_stopped:
      return "stopped";
    case change_kind::volume_detached:
      // The device is empty when the ledger had not seen the volume attached before its detach.
      return c.device.empty()
                 ? fmt::format("volume {} detached", safe(c.volume_id))
                 : fmt::format("volume {} detached from {}", safe(c.volume_id), safe(c.device));
    case change_kind::volume_attached:
      return fmt::format("volume {} attached as {}", safe(c.volume_id), safe(c.device));
    case change_kind::delete_on_termination_set: {
      std::vector<std::string> ids;
      for (const auto& v : c.volume_ids) ids.push_back(safe(v));
      return fmt::format("DeleteOnTermination set for {}", fmt::join(ids, ", "));
    }
    case change_kind::instance_started:
      return "started";
    case change_kind::snapshot_copied:
      return fmt::format("snapshot {} copied from {} of {}{}", safe(c.snapshot_id),
                         safe(c.source_snapshot_id), safe(c.source_region),
                         c.time.empty() ? std::string() : ", at " + safe(c.time));
    case change_kind::snapshot_shared:
      return fmt::format("snapshot {} of {} shared with account {}{}", safe(c.snapshot_id),
                         safe(c.region), safe(c.account),
                         c.time.empty() ? std::string() : ", at " + safe(c.time));
    case change_kind::share_removed:
      return fmt::format("share of snapshot {} with account {} removed{}", safe(c.snapshot_id),
                         safe(c.account), c.time.empty() ? std::string() : ", at " + safe(c.time));
  }
  return {};
}

// Uses only the fields filled in before the call was sent. A lost CreateVolume reads "CreateVolume
// from snap-1: no reply came", followed by its client token, since the new volume's ID was in the
// reply that did not arrive.
std::string describe_unknown(const change& c) {
  std::string what = c.operation;
  if (!c.instance_id.empty()) what += " " + safe(c.instance_id);
  if (!c.volume_id.empty()) what += " " + safe(c.volume_id);
  if (!c.snapshot_id.empty()) what += " from " + safe(c.snapshot_id);
  std::string text = what + ": no reply came, it may or may not have been done";
  if (!c.client_token.empty()) text += " (client token " + safe(c.client_token) + ")";
  return text;
}

// The AWS CLI command that shows what a call without a reply did.
std::string find_out_command(const change& c, const report_context& ctx) {
  // Rebuilds parameters of the lost call from what the change recorded, under the names the EC2
  // API uses. Empty fields are left out, so a call without a client token is looked up by the IDs
  // it named.
  cloud::query_params params;
  if (!c.client_token.empty()) params.emplace_back("ClientToken", c.client_token);
  if (!c.snapshot_id.empty()) params.emplace_back("SnapshotId", c.snapshot_id);
  if (!c.zone.empty()) params.emplace_back("AvailabilityZone", c.zone);
  if (!c.volume_id.empty()) params.emplace_back("VolumeId", c.volume_id);
  if (!c.instance_id.empty()) params.emplace_back("InstanceId", c.instance_id);
  if (!c.source_snapshot_id.empty()) params.emplace_back("SourceSnapshotId", c.source_snapshot_id);
  return cloud::change_outcome::finder_command(ctx.region, c.operation, params, ctx.profile);
}

// Counts from 1 even for an empty ledger, so a caller that wants 0 there has to test for it, as
// change_report_json does.
int last_attempt(const change_ledger& ledger) {
  int n = 1;
  for (const auto& c : ledger.changes()) n = std::max(n, c.attempt);
  return n;
}

// The device word goes right before the device and brings its own space: "was " gives "vol-1 (was
// /dev/xvda)", an empty one gives "vol-1 (/dev/xvda)".
std::string list_volumes(const std::vector<device_volume>& list, const char* device_word) {
  std::vector<std::string> items;
  for (const auto& d : list)
    items.push_back(fmt::format("{} ({}{})", safe(d.volume_id), device_word, safe(d.device)));
  return fmt::format("{}", fmt::join(items, ", "));
}

// These strings are values in the JSON report, so changing one changes what programs reading it
// see, even when the enumerator keeps its name.
const char* kind_name(change_kind kind) {
  switch (kind) {
    case change_kind::instance_launched:
      return "instance_launched";
    case change_kind::volume_created:
      return "volume_created";
    case change_kind::instance_stopped:
      return "instance_stopped";
    case change_kind::volume_detached:
      return "volume_detached";
    case change_kind::volume_attached:
      return "volume_attached";
    case change_kind::delete_on_termination_set:
      return "delete_on_termination_set";
    case change_kind::instance_started:
      return "instance_started";
    case change_kind::snapshot_copied:
      return "snapshot_copied";
    case change_kind::snapshot_shared:
      return "snapshot_shared";
    case change_kind::share_removed:
      return "share_removed";
  }
  return "";
}

}  // namespace

// Returns an empty string when nothing was recorded. Otherwise it prints first what was done, then
// what is of unknown outcome, then the resulting state, and last the commands, so that the way
// back is read after the state it starts from.
std::string render_change_report(const change_ledger& ledger, const report_context& ctx) {
  if (ledger.empty()) return {};
  // Attempt numbers appear only if a change was recorded after attempt 1; a restart that changed
  // nothing leaves the lines without them.
  const bool restarts = last_attempt(ledger) > 1;
  auto attempt_note = [&](const change& c) {
    return restarts ? fmt::format(" (attempt {})", c.attempt) : std::string();
  };
  const outcome o = settle(ledger);

  std::string out = "Changes made by this run:\n";
  // Grouped by instance, in the order the instances were first touched.
  std::vector<std::string> order;
  for (const auto& c : ledger.changes())
    if (c.confirmed && !c.instance_id.empty() &&
        std::find(order.begin(), order.end(), c.instance_id) == order.end())
      order.push_back(c.instance_id);
  for (const auto& id : order) {
    out += fmt::format("  Instance {}:\n", safe(id));
    // Goes through the whole ledger once per instance, which keeps the changes of each in the
    // order they were made.
    for (const auto& c : ledger.changes())
      if (c.confirmed && c.instance_id == id)
        out += fmt::format("    - {}{}\n", describe(c), attempt_note(c));
  }
  // A volume creation is recorded without an instance ID, so the loop above does not print it. The
  // same holds for the shares and copies below.
  bool any_created = false;
  for (const auto& c : ledger.changes())
    if (c.confirmed && c.kind == change_kind::volume_created) {
      // The heading is written with the first match, so a section without entries leaves no
      // heading behind.
      if (!any_created) out += "  New volumes:\n";
      any_created = true;
      out += fmt::format("    - {}{}\n", describe(c), attempt_note(c));
    }
  bool any_shared = false;
  for (const auto& c : ledger.changes())
    if (c.confirmed &&
        (c.kind == change_kind::snapshot_shared || c.kind == change_kind::share_removed)) {
      if (!any_shared) out += "  Snapshot shares:\n";
      any_shared = true;
      out += fmt::format("    - {}{}\n", describe(c), attempt_note(c));
    }
  bool any_copied = false;
  for (const auto& c : ledger.changes())
    if (c.confirmed && c.kind == change_kind::snapshot_copied) {
      if (!any_copied) out += "  Snapshot copies:\n";
      any_copied = true;
      out += fmt::format("    - {}{}\n", describe(c), attempt_note(c));
    }
  // These calls are missing from the sections above, which print confirmed changes only, and from
  // the state below.
  if (!o.unknown.empty()) {
    out += "  Outcome unknown:\n";
    for (const auto& c : o.unknown)
      out += fmt::format("    - {}{}\n", describe_unknown(c), attempt_note(c));
    out += "  To find out what happened (printed only, nothing was run):\n";
    for (const auto& c : o.unknown) out += "    " + safe(find_out_command(c, ctx)) + "\n";
  }

  out += "Now:\n";
  for (const auto& i : o.instances) {
    // The last case also covers an instance that was only launched or only had an attribute set.
    std::string state = i.stopped   ? "stopped by this run"
                        : i.started ? "started by this run"
                                    : "not stopped by this run";
    out += fmt::format("  Instance {}{}: {}\n", safe(i.instance_id),
                       i.launched ? " (launched by this run)" : "", state);
    if (!i.attached.empty()) out += fmt::format("    attached: {}\n", list_volumes(i.attached, ""));
    if (!i.detached.empty())
      out += fmt::format("    detached, left unattached: {}\n", list_volumes(i.detached, "was "));
  }
  if (!o.unattached_new.empty()) {
    std::vector<std::string> ids;
    for (const auto& c : o.unattached_new)
      ids.push_back(fmt::format("{} (from {})", safe(c.volume_id), safe(c.snapshot_id)));
    out += fmt::format("  New volumes not attached: {}\n", fmt::join(ids, ", "));
  }

  auto commands = undo_commands(o, ctx);
  // Removing the shares is part of going back, so it joins the same list, after the commands for
  // the instances. The JSON report merges them in the same order.
  for (auto& command : share_remove_commands(ledger, ctx)) commands.push_back(std::move(command));
  if (!commands.empty()) {
    out += "To go back (printed only, nothing was run; nothing was deleted):\n";
    for (const auto& command : commands) out += "  " + safe(command) + "\n";
  }
  // The copies are what a restore into another region stands on: they go
  // last, and only once the restored instance is known to be good.
  const auto deletions = copy_delete_commands(ledger, ctx);
  if (!deletions.empty()) {
    out += "Snapshot copies, to delete after you have checked them (printed only):\n";
    for (const auto& command : deletions) out += "  " + safe(command) + "\n";
  }
  return out;
}

namespace {

// Absent and empty text both become null, so a reader of the JSON has one case to test for.
json optional_text(const std::optional<std::string>& text) {
  return text && !text->empty() ? json(*text) : json(nullptr);
}

// The "verification" object: how --verify ended, or "not_asked".
json verification_json(const std::optional<verification>& v) {
  // A default-constructed verification stands in when there is none, so the object has the same
  // keys either way.
  const verification none;
  const verification& r = v ? *v : none;
  return {{"outcome", outcome_name(r.result)},
          {"instance_id", r.instance_id.empty() ? json(nullptr) : json(r.instance_id)},
          {"waited_seconds", r.waited_seconds},
          {"checks",
           {{"instance", optional_text(r.instance_check)},
            {"system", optional_text(r.system_check)},
            {"attached_ebs", optional_text(r.attached_ebs_check)}}},
          {"reason", r.reason.empty() ? json(nullptr) : json(r.reason)}};
}

}  // namespace

// Unlike the text report, this gives a full document for an empty ledger too. IDs go in as
// recorded, without safe(), because the JSON serializer does its own escaping.
json change_report_json(const change_ledger& ledger, const report_context& ctx, int exit_status) {
  const outcome o = settle(ledger);
  json changes = json::array();
  for (const auto& c : ledger.changes()) {
    // These four keys are in every entry. The ones below are added only when the change has a
    // value for them, so a reader must expect any of them to be missing.
    json item = {{"change", kind_name(c.kind)},
                 {"operation", c.operation},
                 {"attempt", c.attempt},
                 {"outcome", c.confirmed ? "confirmed" : "unknown"}};
    if (!c.instance_id.empty()) item["instance_id"] = c.instance_id;
    if (!c.volume_id.empty()) item["volume_id"] = c.volume_id;
    if (!c.device.empty()) item["device"] = c.device;
    if (!c.zone.empty()) item["availability_zone"] = c.zone;
    if (!c.snapshot_id.empty()) item["snapshot_id"] = c.snapshot_id;
    if (!c.volume_type.empty()) item["volume_type"] = c.volume_type;
    if (c.size) item["size_gib"] = *c.size;
    if (!c.volume_ids.empty()) item["volume_ids"] = c.volume_ids;
    if (!c.source_snapshot_id.empty()) item["source_snapshot_id"] = c.source_snapshot_id;
    if (!c.source_region.empty()) item["source_region"] = c.source_region;
    if (!c.time.empty()) item["time"] = c.time;
    if (!c.account.empty()) item["account_id"] = c.account;
    if (!c.region.empty() && c.kind != change_kind::snapshot_copied) item["region"] = c.region;
    // The token serves to look up a call whose reply was lost; for a confirmed change the IDs from
    // the reply do that.
    if (!c.confirmed && !c.client_token.empty()) item["client_token"] = c.client_token;
    if (!c.confirmed) item["find_out_command"] = find_out_command(c, ctx);
    changes.push_back(std::move(item));
  }
  json instances = json::array();
  auto volumes = [](const std::vector<device_volume>& list) {
    json out = json::array();
    for (const auto& d : list) out.push_back({{"volume_id", d.volume_id}, {"device", d.device}});
    return out;
  };
  for (const auto& i : o.instances)
    instances.push_back({{"instance_id", i.instance_id},
                         {"launched_by_this_run", i.launched},
                         {"stopped", i.stopped},
                         {"attached_volumes", volumes(i.attached)},
                         {"detached_volumes", volumes(i.detached)}});
  json unattached = json::array();
  for (const auto& c : o.unattached_new)
    unattached.push_back({{"volume_id", c.volume_id}, {"snapshot_id", c.snapshot_id}});
  // All top-level keys are present in every report, with null or an empty array where there is
  // nothing to tell. The attempts value takes the larger of two counts: a change recorded before
  // the first begin_attempt still gives 1, and a second attempt that changed nothing gives 2.
  return {{"schema_version", 1},
          {"source_instance_id", ctx.source_instance_id},
          {"region", ctx.region},
          {"profile", ctx.profile ? json(*ctx.profile) : json(nullptr)},
          {"mode", report_name(ctx.mode)},
          {"exit_status", exit_status},
          // Attempts that began, whether or not they changed anything.
          {"attempts", std::max(ledger.attempt(), ledger.empty() ? 0 : last_attempt(ledger))},
          {"changes", std::move(changes)},
          {"instances", std::move(instances)},
          {"unattached_new_volumes", std::move(unattached)},
          {"undo_commands",
           [&] {
             auto all = undo_commands(o, ctx);
             for (auto& c : share_remove_commands(ledger, ctx)) all.push_back(std::move(c));
             return all;
           }()},
          {"snapshot_copy_delete_commands", copy_delete_commands(ledger, ctx)},
          {"verification", verification_json(ledger.verified())}};
}

// With the default error handler dump throws on invalid UTF-8, and one odd byte in a recorded
// value would cost the whole report; here it is replaced instead.
std::string report_json_text(const json& report) {
  return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

[[noreturn]] void cannot_write(const std::string& path, const std::string& why) {
  throw std::runtime_error(fmt::format("Cannot write the report to {}: {}", safe(path), why));
}

// Takes the error number as an argument because cleanup calls such as close or unlink may
// overwrite errno before the failure is reported.
[[noreturn]] void cannot_write_errno(const std::string& path, int error) {
  cannot_write(path, std::strerror(error));
}

// Block devices are left out on purpose: report_file_refusal turns them down by name.
bool is_stream(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

// Writes all of `text` to `fd`; false with errno set when it could not.
bool write_all(int fd, std::string_view text) {
  // A single write may take only part of the text, above all on a pipe: if 4 of 10 bytes go out,
  // the next round sends the other 6. A call interrupted by a signal before writing anything is
  // repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A device, a pipe or a socket has no folder entry to replace: the report is
// written into it as a shell's `>` would, without truncating or creating.
// `follow` is false when `path` was no link: one put there since is not
// followed.
void write_into(const std::string& path, const std::string& text, bool follow) {
  // Without O_CREAT, a path that has vanished is an error and not a new file. O_NOCTTY keeps a
  // terminal from becoming the controlling one. Opening a pipe this way blocks until some process
  // has it open for reading.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) cannot_write_errno(path, errno);
  struct stat st {};
  // Checks the open descriptor and not the path, so what is examined is what gets written to, even
  // if the path was replaced after the caller looked at it.
  if (::fstat(fd, &st) != 0 || !is_stream(st.st_mode)) {
    ::close(fd);
    cannot_write(path, "it was replaced while the report was being written");
  }
  const bool written = write_all(fd, text);
  // Saved before the close below, which may change errno. If both the write and the close fail,
  // the error of the write is reported, as it came first.
  const int error = errno;
  if (::close(fd) != 0 && written) cannot_write_errno(path, errno);
  if (!written) cannot_write_errno(path, error);
}

// A name no one can guess, so that a link planted in the folder beforehand
// cannot be at it; O_EXCL and O_NOFOLLOW make sure anyway.
std::string temporary_name(const std::string& folder, const std::string& base) {
  static std::random_device device;
  std::uniform_int_distribution<std::uint64_t> draw;
  // The number is padded to 16 hex digits: for report.json, process 4242 and a draw of 255 the
  // name is .report.json.tmp-4242-00000000000000ff. It is in the target's own folder because a
  // rename works only within one file system.
  return fmt::format("{}/.{}.tmp-{}-{:016x}", folder, base, ::getpid(), draw(device));
}

// Replaces (or creates) the regular file `path` with `text` through a
// temporary file in the same folder and a rename, so that a reader sees
// the whole old file or the whole new one. A replaced file keeps its mode
// and, where this process may give it, its owner.
void replace_atomically(const std::string& path, const std::string& text,
                        const struct stat* existing) {
  const std::filesystem::path p(path);
  // A bare file name has an empty parent path, and the name built from it would start at the root
  // folder. With "." the temporary file for report.json goes into the current folder.
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  const std::string base = p.filename().string();
  std::string temporary;
  int fd = -1;
  // Only a name that is already taken leads to another try; any other error ends the write at
  // once. Mode 0666 is cut down by the umask, so a new report gets the usual permissions of a new
  // file.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temporary = temporary_name(folder, base);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) cannot_write_errno(path, errno);
  }
  if (fd < 0) cannot_write_errno(path, EEXIST);
  // Null for a new file and for a link that is being replaced; the mode from the open call then
  // stays.
  if (existing != nullptr) {
    ::fchmod(fd, existing->st_mode & 07777);
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      // Only root may give a file away; anyone else's report stays theirs.
    }
  }
  // The data has to be on disk before the rename. Otherwise a crash could leave the report's name
  // pointing at a file whose content was not yet written.
  bool done = write_all(fd, text) && ::fsync(fd) == 0;
  int error = errno;
  // Some file systems report a failed write only on close, so this too has to succeed before the
  // old file is replaced. An earlier error is kept.
  if (::close(fd) != 0 && done) {
    done = false;
    error = errno;
  }
  if (done && std::rename(temporary.c_str(), path.c_str()) != 0) {
    done = false;
    error = errno;
  }
  // Whatever failed, the file at the path is still the old one, because the rename is the last
  // step that can fail here. Only the temporary file has to be removed.
  if (!done) {
    ::unlink(temporary.c_str());
    cannot_write_errno(path, error);
  }
  // The rename itself lasts only once the folder is on disk too.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is passed over, since the report is already in place
  // under its name.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

// Gives the reason a path cannot take the report, or an empty string when nothing speaks against
// it. A path that cannot be examined also gives an empty string; write_report_file then reports
// the cause itself.
std::string report_file_refusal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // A link to nothing is replaced like a new file.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return {};
  // For a link, st now describes what it points to, so a link to a folder is refused just like the
  // folder.
  if (S_ISREG(st.st_mode) || is_stream(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISBLK(st.st_mode)) return "it is a block device";
  return "it is not a regular file";
}

void write_report_file(const std::string& path, const std::string& text) {
  // Checked before anything is opened or created, so a refused path leaves no temporary file
  // behind.
  if (const std::string refusal = report_file_refusal(path); !refusal.empty())
    cannot_write(path, refusal);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing path means a new file. Other errors, such as a folder that may not be
    // searched, end the write here.
    if (errno != ENOENT) cannot_write_errno(path, errno);
    return replace_atomically(path, text, nullptr);
  }
  // The lstat result describes the file itself and is passed on so that the new file takes over
  // its mode and owner.
  if (S_ISREG(st.st_mode)) return replace_atomically(path, text, &st);
  // lstat showed a stream and not a link, so the open is told to refuse a link at this path.
  if (is_stream(st.st_mode)) return write_into(path, text, false);
  // A link to a device or a pipe is written through, as `>` would. A link
  // to a file is replaced itself and its file left alone: in a folder
  // others can write to, a link planted at the report's name must not
  // make this run overwrite whatever it names.
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && is_stream(target.st_mode))
    return write_into(path, text, true);
  // Reached for links to a regular file or to nothing. No stat is passed, because st describes the
  // link, whose mode and owner are not meant for the report.
  replace_atomically(path, text, nullptr);
}

}  // namespace restore
