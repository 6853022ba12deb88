// The real tool in a pseudo-terminal against the local EC2 sandbox: the
// operator types at the prompts, and each case checks what the sandbox holds
// afterwards, not only what the screen says.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_session.h"

namespace {

using namespace e2e;

// Owner ID put on the strangers' public snapshots; it differs from 111122223333, the account in
// the ARNs these worlds use.
constexpr const char* other_account = "999988887777";

// Builds one completed snapshot entry. It sets no owner_id and no public flag, so a stranger's
// snapshot gets both added after the call, and a case that needs a pending one overwrites "state".
json snapshot(const std::string& id, const std::string& volume, int size, const std::string& start,
              json tags, const std::string& description = "") {
  return {{"id", id},
          {"volume_id", volume},
          {"volume_size", size},
          {"start_time", start},
          {"state", "completed"},
          {"description", description},
          {"tags", std::move(tags)}};
}

// The source i-src (us-east-1a) has a root and a data volume and two days of
// snapshots of both; i-target sits in another zone. A public snapshot of a
// stranger claims to be an image snapshot of i-src and must never be used.
json base_world() {
  // Starts from the shared small world and changes what these cases depend on. Each call returns a
  // fresh value, so a case may alter its copy freely.
  json w = e2e::small_world();
  // Keeps a launched instance pending for a while, so the wait for <running> has something to
  // poll; the debug case below interrupts the tool during that wait.
  w["lifecycle"]["instance_pending_describes"] = 2;
  w["subnets"].push_back({{"id", "subnet-0000000b"}, {"zone", "us-east-1b"}});
  // The spare is the source's twin in the other zone with a root volume alone.
  add_spare(w, "us-east-1b", "subnet-0000000b");
  // Taken after add_spare on purpose: adding an instance to the array could move its elements and
  // leave this reference dangling.
  json& source = w["instances"][0];
  // Four tags for three expectations: Name and env are to be copied to a clone, the aws: one must
  // be dropped because EC2 reserves that prefix for itself, and the marker is already here so that
  // a clone must still end up with it once.
  source["tags"] = {tag("Name", "web"), tag("env", "prod"),
                    tag("aws:cloudformation:stack-name", "web-stack"),
                    tag("RestoredByOstrel", "True")};
  // The clone case compares this ARN, so a launch that forgot the instance profile would show.
  source["iam_instance_profile"] = {{"arn", "arn:aws:iam::111122223333:instance-profile/web"},
                                    {"id", "AIPA1"}};
  // Tags of the kind a lifecycle policy puts on its snapshots. Restored volumes must not carry
  // them; expect_restored_volumes lists the full set of tags it accepts.
  const json dlm = {tag("instance-id", "i-5ca00001"), tag("dlm:managed", "true"),
                    tag("aws:dlm:lifecycle-policy-id", "policy-1")};
  // Appends the policy tags after the snapshot's own, so Name stays first in each list.
  auto with = [&](json tags) {
    for (const auto& t : dlm) tags.push_back(t);
    return tags;
  };
  // Replaces the snapshots that came with the small world. Root and data are a second apart on
  // each day and must be offered as one point: 03:00:13 and 03:00:14 on the 16th appear as
  // "03:00:00". The order matters, since the pending-snapshot case reaches snap-d0000016 as index
  // 3.
  w["snapshots"] = {
      snapshot("snap-a0000015", "vol-a0000001", 8, "2026-12-15T03:00:11.000Z",
               with({tag("Name", "root [daily]")})),
      snapshot("snap-d0000015", "vol-d0000002", 20, "2026-12-15T03:00:12.000Z",
               with({tag("Name", "data")})),
      snapshot("snap-a0000016", "vol-a0000001", 8, "2026-12-16T03:00:13.000Z",
               with({tag("Name", "root [daily]")})),
      snapshot("snap-d0000016", "vol-d0000002", 20, "2026-12-16T03:00:14.000Z",
               with({tag("Name", "data")})),
  };
  // Dated the 17th, after all the others, and its description names i-5ca00001. If it were
  // accepted, the menu would show a December 17 entry, and that text is what the clone case looks
  // for.
  json stranger = snapshot("snap-ee000001", "vol-ee000001", 8, "2026-12-17T09:00:00.000Z",
                           json::array(), "Created by CreateImage(i-5ca00001) for ami-0evil");
  // The foreign owner is what tells this snapshot from a real image snapshot of the source; being
  // public makes it visible to the account all the same.
  stranger["owner_id"] = other_account;
  stranger["public"] = true;
  w["snapshots"].push_back(stranger);
  return w;
}

// Turns tags into "Key=Value" strings in their stored order, so an ElementsAre check on the result
// covers order, duplicates and extra tags alike.
std::vector<std::string> tag_strings(const json& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags)
    out.push_back(t.at("Key").get<std::string>() + "=" + t.at("Value").get<std::string>());
  return out;
}

// device name -> volume ID, for the attached devices of an instance.
std::map<std::string, std::string> devices_of(const json& instance) {
  // Keyed by device, so comparisons do not depend on the order in which the sandbox lists the
  // mappings.
  std::map<std::string, std::string> out;
  for (const auto& m : instance.at("block_device_mappings"))
    out[m.at("device_name")] = m.at("volume_id");
  return out;
}

// What one run leaves behind. The status stays -1 if the tool had to be given up on; before and
// after are full sandbox states, which the helpers below compare to find what the tool made.
struct run_result {
  int status = -1;
  std::string text;
  json before;
  json after;
};

// Runs the tool with `args`; `operate` answers the prompts. The fast-clock
// build is used unless `real_clock` is set.
run_result run_tool(const json& world, const std::vector<std::string>& args,
                    const std::function<void(pty_session&)>& operate, bool real_clock = false,
                    const json& faults = nullptr) {
  // A new sandbox for each run, so no case sees another's volumes or calls. It ends with this
  // function, which is why both states are copied into the result.
  sandbox_process sandbox(OSTREL_SANDBOX, world);
  arm(sandbox, faults);
  run_result r;
  // Read before the tool starts, so whatever new_ids finds later was made during the run.
  r.before = sandbox.state();
  const std::vector<std::string> argv =
      tool_argv(real_clock ? OSTREL_TOOL : OSTREL_TOOL_FASTCLOCK, args);
  pty_session tool(argv, sandbox.tool_environment());
  // A failed ASSERT inside operate returns from operate alone. The run still goes on to wait for
  // the exit and to collect the text and the state.
  operate(tool);
  // Two minutes at most. The text is read after this wait so that it includes the closing message.
  const auto status = tool.wait_exit(milliseconds(120000));
  r.text = tool.text();
  // An EXPECT, not an ASSERT, because the function has to return a value; the caller then sees
  // status -1 and fails its own check.
  EXPECT_TRUE(status.has_value()) << "the tool did not end:\n" << r.text;
  r.status = status.value_or(-1);
  // Checked for each run, failed and interrupted ones included: the prompts must give the terminal
  // back with sane modes and a visible cursor.
  EXPECT_TRUE(tool.modes_sane()) << r.text;
  EXPECT_TRUE(tool.cursor_shown_at_end()) << r.text;
  r.after = sandbox.state();
  return r;
}

// Picks the second restore point (December 15) at the menu.
void choose_older_point(pty_session& tool) {
  // Keys are sent once the menu is on screen. In a test that passes this function as operate, a
  // timeout here ends the typing and the status check that follows reports the rest.
  ASSERT_TRUE(tool.wait_for(menu_prompt)) << tool.text();
  // The newest point is listed first and preselected, so one step down goes from December 16 to
  // December 15.
  tool.write(keys::down);
  tool.write(keys::enter);
}

// IDs under `kind` that are in after but not in before, in after's order. Something deleted during
// the run does not show up here, so deletions need a check of their own.
std::vector<std::string> new_ids(const json& before, const json& after, const char* kind) {
  std::vector<std::string> out;
  for (const auto& item : after.at(kind))
    if (!find_by_id(before.at(kind), item.at("id"))) out.push_back(item.at("id"));
  return out;
}

// The volumes a restore made: from the chosen snapshots, in `zone`, with
// the snapshot's own tags filtered and the marker, attached to `instance`
// under the source's devices. Every volume that existed before still exists.
void expect_restored_volumes(const run_result& r, const std::string& instance_id,
                             const std::string& zone,
                             const std::map<std::string, std::string>& snapshot_by_device) {
  // The ASSERTs in this helper leave the helper, not the test that called it.
  const json* target = find_by_id(r.after.at("instances"), instance_id);
  ASSERT_NE(target, nullptr);
  // Started, not waited for: the tool ends while it boots.
  EXPECT_THAT(target->at("state").get<std::string>(), testing::AnyOf("pending", "running"));
  const auto devices = devices_of(*target);
  // A device must hold a volume made in this run; one that existed before would not do, even if it
  // came from the same snapshot.
  const auto created = new_ids(r.before, r.after, "volumes");
  // Checks the devices listed by the caller; further devices on the instance are not looked at.
  for (const auto& [device, snap] : snapshot_by_device) {
    ASSERT_TRUE(devices.count(device)) << device << " missing on " << instance_id;
    const json* v = find_by_id(r.after.at("volumes"), devices.at(device));
    ASSERT_NE(v, nullptr);
    EXPECT_THAT(created, testing::Contains(v->at("id").get<std::string>())) << device;
    EXPECT_EQ(v->at("snapshot_id"), snap) << device;
    EXPECT_EQ(v->at("zone"), zone) << device;
    // The expected Name follows from base_world's snapshot IDs: snap-a0000015 gives "root
    // [daily]", snap-d0000015 gives "data". A snapshot with another prefix is taken for a data
    // one.
    const std::string name = snap.rfind("snap-a", 0) == 0 ? "root [daily]" : "data";
    // The exact list: the snapshot's Name, then the marker. A policy tag that slipped through
    // would make it too long.
    EXPECT_THAT(tag_strings(v->at("tags")),
                testing::ElementsAre("Name=" + name, "RestoredByOstrel=True"))
        << device;
  }
  // Goes over the volumes from before the run, since new_ids cannot reveal a deletion.
  for (const auto& v : r.before.at("volumes"))
    EXPECT_NE(find_by_id(r.after.at("volumes"), v.at("id")), nullptr)
        << v.at("id") << " was deleted";
}

TEST(restore_end_to_end, clone_of_the_source_gets_the_chosen_restore_point) {
  // With neither -o nor a target ID the tool launches an instance of its own to restore onto.
  const auto r = run_tool(base_world(), {"-i", "i-5ca00001"}, choose_older_point);
  ASSERT_EQ(r.status, 0) << r.text;

  const auto launched = new_ids(r.before, r.after, "instances");
  // An ASSERT, because launched[0] is read on the next line.
  ASSERT_EQ(launched.size(), 1u) << r.text;
  const json& clone = *find_by_id(r.after.at("instances"), launched[0]);
  // The source's four tags become three: the aws: one is gone, and the marker it already had is
  // not added a second time.
  EXPECT_THAT(tag_strings(clone.at("tags")),
              testing::ElementsAre("Name=web", "env=prod", "RestoredByOstrel=True"));
  EXPECT_EQ(clone.at("image_id"), "ami-0000ba5e");
  EXPECT_EQ(clone.at("instance_type"), "t3.small");
  EXPECT_EQ(clone.at("subnet_id"), "subnet-0000000a");
  EXPECT_EQ(clone.at("iam_instance_profile").at("arn"),
            "arn:aws:iam::111122223333:instance-profile/web");
  expect_restored_volumes(r, launched[0], "us-east-1a",
                          {{"/dev/xvda", "snap-a0000015"}, {"/dev/sdf", "snap-d0000015"}});

  // The clone's launch volume is detached and kept; the source is untouched.
  const auto created = new_ids(r.before, r.after, "volumes");
  // Two volumes from the chosen snapshots plus the root volume that came with the launch. The
  // first two are attached, so exactly one of the three must be detached.
  ASSERT_EQ(created.size(), 3u);
  int detached = 0;
  for (const auto& id : created)
    if (find_by_id(r.after.at("volumes"), id)->at("attached_to").is_null()) ++detached;
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(devices_of(*find_by_id(r.after.at("instances"), "i-5ca00001")),
            (std::map<std::string, std::string>{{"/dev/sdf", "vol-d0000002"},
                                                {"/dev/xvda", "vol-a0000001"}}));
  // Without -d the delete-on-termination flags are left alone.
  EXPECT_EQ(count_calls(r.after, "ModifyInstanceAttribute"), 0);
  // The clone was briefly unknown to EC2 after its launch; polling went on.
  int not_found = 0;
  // Calls that succeeded have no code and read as "". The count must be one: the launch wait met
  // the error and carried on instead of failing.
  for (const auto& c : r.after.at("calls"))
    if (c.value("code", "") == "InvalidInstanceID.NotFound") ++not_found;
  EXPECT_EQ(not_found, 1);

  EXPECT_THAT(r.text, testing::HasSubstr("1) December 16, 2026 | 03:00:00 UTC"));
  EXPECT_THAT(r.text, testing::Not(testing::HasSubstr("December 17")));  // the stranger's snapshot
  EXPECT_THAT(r.text,
              testing::HasSubstr(
                  "\u2705 Ostrel EBS Restore Tool completed successfully!\n   Instance i-5ca00001 "
                  "has been restored to instance " +
                  launched[0] + " from 2026-12-15 03:00:00"));
}

// The menu's filter takes the date as operators type it, though the labels
// spell it out: typing the older point's day and Enter restores from it.
TEST(restore_end_to_end, the_menu_filter_takes_the_date_as_typed) {
  // Enter without a working filter would take the preselected December 16, so reaching the 15th
  // proves that the typed text narrowed the list.
  const auto r = run_tool(base_world(), {"-i", "i-5ca00001"}, [](pty_session& tool) {
    ASSERT_TRUE(tool.wait_for(menu_prompt)) << tool.text();
    tool.write("2026-12-15 03");
    tool.write(keys::enter);
  });
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_THAT(r.text, testing::HasSubstr("restored to instance"));
  EXPECT_THAT(r.text, testing::HasSubstr(" from 2026-12-15 03:00:00"));
  const auto created = new_ids(r.before, r.after, "volumes");
  // The launch volume is among the created ones and adds its own value to this set, so the checks
  // ask for membership and not for an exact set.
  std::set<std::string> snapshots;
  for (const auto& id : created)
    snapshots.insert(find_by_id(r.after.at("volumes"), id)->value("snapshot_id", ""));
  EXPECT_TRUE(snapshots.count("snap-a0000015")) << r.text;
  EXPECT_FALSE(snapshots.count("snap-a0000016")) << r.text;
}

// The source is in us-east-1a and the target in us-east-1b. A volume can be attached only within
// its own zone, so the new ones must follow the target.
TEST(restore_end_to_end, existing_target_in_another_zone_gets_volumes_in_its_zone) {
  const auto r = run_tool(base_world(),
                          {"-i", "i-5ca00001", "--restore-to-instance-id", "i-7a000002", "--yes"},
                          [](pty_session& tool) {
                            ASSERT_TRUE(tool.wait_for(menu_prompt)) << tool.text();
                            // Enter alone takes the first entry, December 16. With --yes the menu
                            // is the one prompt answered here.
                            tool.write(keys::enter);
                          });
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_TRUE(new_ids(r.before, r.after, "instances").empty());
  EXPECT_EQ(count_calls(r.after, "RunInstances"), 0);
  expect_restored_volumes(r, "i-7a000002", "us-east-1b",
                          {{"/dev/xvda", "snap-a0000016"}, {"/dev/sdf", "snap-d0000016"}});
  // The target's previous root volume: it has to make room for the restored one, yet stays in the
  // account, detached and available.
  const json* spare = find_by_id(r.after.at("volumes"), "vol-5e000003");
  EXPECT_TRUE(spare->at("attached_to").is_null());
  EXPECT_EQ(spare->at("state"), "available");
  EXPECT_THAT(r.text,
              testing::HasSubstr("Restoring instance i-5ca00001 to target instance i-7a000002"));
  EXPECT_THAT(r.text, testing::HasSubstr(
                          "has been restored to instance i-7a000002 from 2026-12-16 03:00:00"));
}

// Here source and target are the same instance, so its original volumes must come off before the
// new ones take over their devices.
TEST(restore_end_to_end, in_place_swaps_the_source_volumes_and_keeps_the_old_ones) {
  const auto r =
      run_tool(base_world(), {"-i", "i-5ca00001", "-o", "yes", "--yes"}, choose_older_point);
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_TRUE(new_ids(r.before, r.after, "instances").empty());
  expect_restored_volumes(r, "i-5ca00001", "us-east-1a",
                          {{"/dev/xvda", "snap-a0000015"}, {"/dev/sdf", "snap-d0000015"}});
  // Both old volumes must survive as available, which leaves the operator a way back.
  for (const char* old : {"vol-a0000001", "vol-d0000002"}) {
    const json* v = find_by_id(r.after.at("volumes"), old);
    EXPECT_TRUE(v->at("attached_to").is_null()) << old;
    EXPECT_EQ(v->at("state"), "available") << old;
  }
  // The "Restoring instance ... to" line belongs to restores onto another instance; in place there
  // is no second one to name.
  EXPECT_THAT(r.text, testing::Not(testing::HasSubstr("Restoring instance i-5ca00001 to")));
  EXPECT_THAT(r.text, testing::HasSubstr("Volume vol-a0000001 detached from instance i-5ca00001"));
  EXPECT_THAT(r.text, testing::HasSubstr(
                          "has been restored to instance i-5ca00001 from 2026-12-15 03:00:00"));
}

// With --poll-waits and a sandbox whose stop, detach and attach take real
// seconds: the swap waits for exactly those states, by polling, and the
// fixed waits never run. The real clock is used, so the polls meet the
// sandbox's own time.
TEST(restore_end_to_end, poll_waits_follow_the_states_of_a_timed_sandbox) {
  // Times in seconds, not numbers of describes, so the states change as the clock runs and the
  // tool has to poll for them.
  json world = base_world();
  world["lifecycle"]["instance_stopping_seconds"] = 3;
  world["lifecycle"]["volume_detaching_seconds"] = 1;
  world["lifecycle"]["volume_attaching_seconds"] = 1;
  const auto r = run_tool(world, {"-i", "i-5ca00001", "-o", "yes", "--yes", "--poll-waits"},
                          choose_older_point, true);
  ASSERT_EQ(r.status, 0) << r.text;
  expect_restored_volumes(r, "i-5ca00001", "us-east-1a",
                          {{"/dev/xvda", "snap-a0000015"}, {"/dev/sdf", "snap-d0000015"}});
  // Some of these are fragments because the elapsed times and the new volume IDs differ from run
  // to run.
  for (const char* line :
       {"Waiting for instance i-5ca00001 to be in <stopped> state, checking every 2 seconds...",
        "Instance i-5ca00001 is stopped after",
        "Waiting for volumes vol-a0000001, vol-d0000002 to be in <available> state",
        "Volumes vol-a0000001, vol-d0000002 are available after",
        "to be in <attached> state on instance i-5ca00001, checking every 2 seconds...",
        "are attached after", "has been restored to instance i-5ca00001 from 2026-12-15 03:00:00"})
    EXPECT_THAT(r.text, testing::HasSubstr(line));
  for (const char* fixed : {"Sleeping 30 Seconds", "Waiting 60 seconds", "Waiting 20 seconds"})
    EXPECT_THAT(r.text, testing::Not(testing::HasSubstr(fixed)));

  // In the request log: stop, a poll until stopped, the detaches, polls
  // until available, the attaches, polls until attached, then the start.
  std::vector<std::string> swap;
  // Recording starts at StopInstances, so the discovery and volume creation calls before it stay
  // out of the sequence.
  bool stopping = false;
  for (const auto& c : r.after.at("calls")) {
    const std::string action = c.value("action", "");
    if (action == "StopInstances") stopping = true;
    // Runs of the same action collapse into one entry: Stop, Describe, Describe, Detach, Detach
    // becomes Stop, Describe, Detach. The number of polls may vary, the order may not. Only the
    // last entry is compared, so DescribeVolumes can appear again after the attaches.
    if (stopping && (swap.empty() || swap.back() != action)) swap.push_back(action);
  }
  EXPECT_THAT(swap, testing::ElementsAre("StopInstances", "DescribeInstances", "DetachVolume",
                                         "DescribeVolumes", "AttachVolume", "DescribeVolumes",
                                         "StartInstances", "DescribeVolumeStatus"))
      << r.after.at("calls").dump(1);
}

// No instance entry describes i-90000003 here; what is left of it are snapshots whose description
// names it, and the launch settings come from the options.
TEST(restore_end_to_end, source_gone_builds_an_instance_from_the_launch_options) {
  json w = base_world();
  // Shares its start time with the next snapshot, so the two form one restore point. It has no
  // tags and is the smaller one, meant to end up as the data volume.
  w["snapshots"].push_back(snapshot("snap-90000001", "vol-90000011", 8, "2026-12-17T05:10:00.000Z",
                                    json::array(),
                                    "Created by CreateImage(i-90000003) for ami-0old"));
  w["snapshots"].push_back(snapshot("snap-90000002", "vol-90000022", 30, "2026-12-17T05:10:00.000Z",
                                    {tag("Name", "gone-data")},
                                    "Created by CreateImage(i-90000003) for ami-0old"));
  // Names the same lost instance but belongs to another account. Its 09:00 start differs from the
  // real 05:10, so the menu text shows whether it was accepted.
  json stranger = snapshot("snap-ee000002", "vol-ee000001", 8, "2026-12-17T09:00:00.000Z",
                           json::array(), "Created by CreateImage(i-90000003) for ami-0evil");
  stranger["owner_id"] = other_account;
  stranger["public"] = true;
  w["snapshots"].push_back(stranger);

  const auto r = run_tool(
      w,
      {"-i", "i-90000003", "--ssh-key-name", "ops-key", "--iam-role-arn",
       "arn:aws:iam::111122223333:instance-profile/restore", "--ami-id", "ami-0000ba5e",
       "--instance-type", "t3.micro", "--subnet-id", "subnet-0000000b", "--security-group-id",
       "sg-0000000e"},
      [](pty_session& tool) {
        ASSERT_TRUE(tool.wait_for(menu_prompt)) << tool.text();
        // Looked at before Enter, while the menu is the latest thing on screen.
        EXPECT_EQ(tool.count("09:00:00 UTC"), 0u) << tool.text();  // the stranger's is not offered
        tool.write(keys::enter);
        ASSERT_TRUE(tool.wait_for("Choose the root volume from the list: \u2192")) << tool.text();
        // Part of vol-90000022 and not of vol-90000011, so a single entry remains for Enter to
        // take.
        tool.write("90000022");  // the filter narrows the list to the 30 GiB volume
        tool.write(keys::enter);
        ASSERT_TRUE(tool.wait_for("Choose the root device name from the list: \u2192"))
            << tool.text();
        tool.write(keys::enter);  // the image's own root device, /dev/xvda
      });
  ASSERT_EQ(r.status, 0) << r.text;
  const auto launched = new_ids(r.before, r.after, "instances");
  ASSERT_EQ(launched.size(), 1u);
  const json& made = *find_by_id(r.after.at("instances"), launched[0]);
  // There is no source to copy tags from, so the name is made from the lost instance's ID.
  EXPECT_THAT(tag_strings(made.at("tags")),
              testing::ElementsAre("Name=restore_of_instance_i-90000003", "RestoredByOstrel=True"));
  EXPECT_EQ(made.at("instance_type"), "t3.micro");
  // The zone comes from subnet-0000000b, which base_world places in us-east-1b; the new volumes
  // must be made there too.
  EXPECT_EQ(made.at("zone"), "us-east-1b");
  EXPECT_EQ(made.at("iam_instance_profile").at("arn"),
            "arn:aws:iam::111122223333:instance-profile/restore");
  const auto devices = devices_of(made);
  // An ASSERT, because the at() calls below would throw if a device were missing.
  ASSERT_TRUE(devices.count("/dev/xvda") && devices.count("/dev/sdf")) << made.dump();
  // The volume picked at the prompt, the 30 GiB one, sits on the root device, and the other has
  // moved to /dev/sdf. Had the choice been ignored, the two could be swapped.
  EXPECT_EQ(find_by_id(r.after.at("volumes"), devices.at("/dev/xvda"))->at("snapshot_id"),
            "snap-90000002");
  EXPECT_EQ(find_by_id(r.after.at("volumes"), devices.at("/dev/sdf"))->at("snapshot_id"),
            "snap-90000001");
  EXPECT_EQ(find_by_id(r.after.at("volumes"), devices.at("/dev/sdf"))->at("zone"), "us-east-1b");
  EXPECT_THAT(tag_strings(find_by_id(r.after.at("volumes"), devices.at("/dev/xvda"))->at("tags")),
              testing::ElementsAre("Name=gone-data", "RestoredByOstrel=True"));
}

TEST(restore_end_to_end,
     delete_on_termination_marks_only_the_new_volumes_after_a_pending_snapshot) {
  json w = base_world();
  // Index 3 is snap-d0000016, the data snapshot of the newest point, which Enter alone selects
  // below.
  w["snapshots"][3]["state"] = "pending";
  w["snapshots"][3]["pending_describes"] = 3;
  const auto r = run_tool(w, {"-i", "i-5ca00001", "-d"}, [](pty_session& tool) {
    ASSERT_TRUE(tool.wait_for(menu_prompt)) << tool.text();
    tool.write(keys::enter);
  });
  ASSERT_EQ(r.status, 0) << r.text;
  // Matched character for character, so a change to the tool's wording has to be made here as
  // well.
  EXPECT_THAT(r.text,
              testing::HasSubstr(
                  "Snapsahot ID snap-d0000016 for Volume ID vol-d0000002 isn't ready yet, going to "
                  "retry in a minute... (You can stop it and retry later)"));
  const auto launched = new_ids(r.before, r.after, "instances");
  ASSERT_EQ(launched.size(), 1u);
  expect_restored_volumes(r, launched[0], "us-east-1a",
                          {{"/dev/xvda", "snap-a0000016"}, {"/dev/sdf", "snap-d0000016"}});
  // Iterates over data held by r.after, which outlives the loop; find_by_id just points into it.
  for (const auto& m :
       find_by_id(r.after.at("instances"), launched[0])->at("block_device_mappings"))
    EXPECT_EQ(m.at("delete_on_termination"), true) << m.dump();
  // One call has to cover both devices.
  EXPECT_EQ(count_calls(r.after, "ModifyInstanceAttribute"), 1);
  // The data volume keeps its io2 settings; no throughput is asked for.
  const json* data =
      find_by_id(r.after.at("volumes"),
                 devices_of(*find_by_id(r.after.at("instances"), launched[0])).at("/dev/sdf"));
  EXPECT_EQ(data->at("volume_type"), "io2");
  EXPECT_EQ(data->at("iops"), 5000);
}

TEST(restore_end_to_end, a_refused_attach_is_one_error_line_and_nothing_is_deleted) {
  // The first AttachVolume goes through and the second is refused, so the tool fails halfway, with
  // volumes already made and one attached.
  const json faults = {{{"operation", "AttachVolume"},
                        {"kind", "error"},
                        {"nth", 2},
                        {"code", "VolumeInUse"},
                        {"message", "vol-x is already attached to an instance"},
                        {"status", 400}}};
  const auto r = run_tool(base_world(), {"-i", "i-5ca00001"}, choose_older_point, false, faults);
  EXPECT_EQ(r.status, 1) << r.text;
  // The same form in which the AWS CLI reports a service error: code, operation, message.
  EXPECT_THAT(
      r.text,
      testing::HasSubstr("An error occurred (VolumeInUse) when calling the AttachVolume operation: "
                         "vol-x is already attached to an instance"));
  EXPECT_THAT(r.text, testing::Not(testing::HasSubstr("completed successfully")));
  size_t errors = 0;
  // Stepping one character past each hit keeps find from returning the same place again; the loop
  // ends when nothing more is found.
  for (size_t at = 0; (at = r.text.find("An error occurred", at)) != std::string::npos; ++at)
    ++errors;
  EXPECT_EQ(errors, 1u) << r.text;
  for (const char* kind : {"instances", "volumes"})
    for (const auto& item : r.before.at(kind))
      EXPECT_NE(find_by_id(r.after.at(kind), item.at("id")), nullptr) << item.at("id");
  // The two volumes from snapshots and the launch volume are all still there: after the error the
  // tool does not clean up what it made.
  EXPECT_EQ(new_ids(r.before, r.after, "volumes").size(), 3u);
  // A clone with part of its volumes must not be started.
  EXPECT_EQ(count_calls(r.after, "StartInstances"), 0);
}

// The shipped binary, with its real clock: Ctrl-C at the menu answered "no"
// starts over from the start message; Ctrl-C answered "yes" ends with 0 and
// leaves the account as it was.
TEST(restore_end_to_end, interrupt_at_the_menu_restarts_then_exits) {
  const auto r = run_tool(
      base_world(), {"-i", "i-5ca00001"},
      [](pty_session& tool) {
        ASSERT_TRUE(tool.wait_for(menu_prompt)) << tool.text();
        tool.write(keys::ctrl_c);
        ASSERT_TRUE(tool.wait_for("Are you sure you want to exit?")) << tool.text();
        tool.write("n\r");
        ASSERT_TRUE(tool.wait_for("Restarting process...")) << tool.text();
        // The first menu and the first question stay in the captured text. Searching from this
        // offset makes the waits below see the restarted attempt and not match the old output at
        // once.
        const auto after_restart = tool.position_after("Restarting process...");
        ASSERT_TRUE(tool.wait_for(menu_prompt, pty_session::default_timeout, after_restart))
            << tool.text();
        // The first interrupt came as a key through the terminal, this one as a signal to the
        // process; both must lead to the same question.
        tool.send_signal(SIGINT);
        ASSERT_TRUE(tool.wait_for("Are you sure you want to exit?", pty_session::default_timeout,
                                  after_restart))
            << tool.text();
        tool.write("y\r");
      },
      true);
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n') > 0, true);
  size_t starts = 0;
  // One start message from the first attempt and one from the restart.
  for (size_t at = 0; (at = r.text.find("Starting Ostrel Restore:", at)) != std::string::npos; ++at)
    ++starts;
  EXPECT_EQ(starts, 2u) << r.text;
  // Neither attempt got past the menu, so nothing may have been created.
  EXPECT_EQ(count_calls(r.after, "RunInstances"), 0);
  EXPECT_EQ(count_calls(r.after, "CreateVolume"), 0);
}

// The shipped binary, real clock, in debug mode: through discovery,
// selection and planning to the launch, then the operator leaves.
TEST(restore_end_to_end, real_binary_plans_the_volumes_then_leaves_on_ctrl_c) {
  const auto r = run_tool(
      base_world(), {"-i", "i-5ca00001", "--debug"},
      [](pty_session& tool) {
        ASSERT_TRUE(tool.wait_for(menu_prompt)) << tool.text();
        tool.write(keys::enter);
        ASSERT_TRUE(tool.wait_for("Created new instance with id : ")) << tool.text();
        // The first launch poll is logged after the launch line; interrupting
        // before it shows would race the line that is checked below.
        ASSERT_TRUE(tool.wait_for("waiting for instance to be in <running> state..."))
            << tool.text();
        // Arrives while the tool is waiting between launch polls, not at a prompt, and must still
        // bring up the question.
        tool.write(keys::ctrl_c);
        ASSERT_TRUE(tool.wait_for("Are you sure you want to exit?")) << tool.text();
        tool.write("y\r");
      },
      true);
  EXPECT_EQ(r.status, 0) << r.text;
  // Two points, not three: the stranger's snapshot is not counted. Sizes 8 and 20 are those of the
  // December 16 snapshots that Enter selected.
  for (const char* line : {"Availability Zone : us-east-1a", "Found 2 points in time to restore",
                           "VolumeId: vol-a0000001 | SnapshotId: snap-a0000016 | Size: 8",
                           "VolumeId: vol-d0000002 | SnapshotId: snap-d0000016 | Size: 20",
                           "Preparing relevant snapshot data in order to create volumes from it",
                           "Getting data on volumes",
                           "Checking instance state again in 10 seconds, waiting for instance to "
                           "be in <running> state..."})
    EXPECT_THAT(r.text, testing::HasSubstr(line));
  EXPECT_THAT(r.text,
              testing::HasSubstr("discover_source.cc:"));  // debug lines show where they come from
  // The launch had already happened when the operator left, and the restored volumes had not been
  // requested yet: one RunInstances and no CreateVolume.
  EXPECT_EQ(count_calls(r.after, "RunInstances"), 1);
  EXPECT_EQ(count_calls(r.after, "CreateVolume"), 0);
}

}  // namespace
