// The ledger records what EC2 confirmed and only that; the report built
// from it says what is now where and gives commands that go back.
#include "restore/change_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "fake_ec2.h"
#include "restore/change_report.h"

namespace {

using restore::change_kind;
using restore::change_ledger;
using restore::ledger_ec2;
using restore::testing::fake_ec2;
using testing::HasSubstr;
using testing::Not;

// Builds a DescribeInstances reply of one reservation with one instance. `devs` holds device and
// volume ID pairs, and each becomes an attached mapping whose DeleteOnTermination is false. The
// instance's State is left unset. A test that needs another flag or a state changes the returned
// object before handing it out.
cloud::describe_instances_response described(
    const std::string& id, std::vector<std::pair<std::string, std::string>> devs) {
  cloud::instance inst;
  inst.InstanceId = id;
  inst.Placement = cloud::placement{"us-east-1a"};
  std::vector<cloud::instance_block_device_mapping> mappings;
  for (auto& [device, volume] : devs)
    mappings.push_back({device, cloud::ebs_instance_block_device{volume, false, "attached"}});
  inst.BlockDeviceMappings = mappings;
  return {std::vector<cloud::reservation>{{"r-1", std::vector<cloud::instance>{inst}}}};
}

// An in-place swap of two volumes, as the phases call it.
void in_place_swap(cloud::ec2_api& ec2) {
  // The description has to come before the detaches. DetachVolume is given nothing but a volume ID
  // here, so the ledger can name the instance and the device of a detached volume only from this
  // answer.
  ec2.describe_instances({{"i-1"}});
  // The order of the two creations matters: swap_world numbers its volumes as they are made, so
  // the snap-r volume becomes vol-new-1 and the snap-d volume vol-new-2, the IDs the attaches
  // below name.
  ec2.create_volume({"us-east-1a", "snap-r", "gp3", 8, {}, {}, {}, {}});
  ec2.create_volume({"us-east-1a", "snap-d", "io2", 20, {}, {}, {}, {}});
  ec2.stop_instances({{"i-1"}});
  // Both old volumes leave before the new ones come, because the new ones take over the same
  // device names, /dev/xvda and /dev/sdf.
  ec2.detach_volume({"vol-old-root"});
  ec2.detach_volume({"vol-old-data"});
  ec2.attach_volume({"/dev/xvda", "i-1", "vol-new-1"});
  ec2.attach_volume({"/dev/sdf", "i-1", "vol-new-2"});
  ec2.start_instances({{"i-1"}});
}

// A fake EC2 with an instance i-1 that has two volumes, and a ledger that listens in between.
// Calls go to `ec2`, which passes them to `inner` and notes the changes in `ledger`. The member
// order is a rule: `ec2` is built from the other two, so they must be declared before it.
struct swap_world {
  fake_ec2 inner;
  change_ledger ledger;
  ledger_ec2 ec2{inner, ledger};
  swap_world() {
    // The answer is fixed: it names the old volumes even after a swap. A test that needs other
    // flags or a state sets this handler again on its own world.
    inner.describe_instances_op.always([](const auto&) {
      return described("i-1", {{"/dev/xvda", "vol-old-root"}, {"/dev/sdf", "vol-old-data"}});
    });
    // The counter is copied into the mutable lambda, so it lives on after the constructor returns
    // and each world starts again at vol-new-1. Captured by reference, it would dangle by the
    // first call.
    int n = 0;
    inner.create_volume_op.always([n](const auto&) mutable {
      cloud::create_volume_response r;
      r.VolumeId = "vol-new-" + std::to_string(++n);
      return r;
    });
    // Opens the first attempt, so tests that use this world need not do it. A test that calls
    // begin_attempt again stands for a restart.
    ledger.begin_attempt();
  }
};

// The swap makes the changes in this order: 0 and 1 are the creations, 2 the stop, 3 and 4 the
// detaches, 5 and 6 the attaches, 7 the start. The indexes below rely on it.
TEST(change_ledger, records_each_confirmed_change_with_what_it_touched) {
  swap_world w;
  in_place_swap(w.ec2);
  const auto& c = w.ledger.changes();
  // Nine calls give eight changes, because DescribeInstances changes nothing and is not recorded.
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0].kind, change_kind::volume_created);
  EXPECT_EQ(c[0].volume_id, "vol-new-1");
  EXPECT_EQ(c[0].snapshot_id, "snap-r");
  // The fake's reply carries just a volume ID, so the size must have been taken from the request.
  EXPECT_EQ(c[1].size, 20);
  EXPECT_EQ(c[3].kind, change_kind::volume_detached);
  EXPECT_EQ(c[3].instance_id, "i-1");  // learned from the description
  // The detach request names no device either. It comes from the same description, which pairs
  // vol-old-root with /dev/xvda.
  EXPECT_EQ(c[3].device, "/dev/xvda");
  EXPECT_EQ(c[4].device, "/dev/sdf");
  EXPECT_EQ(c[6].device, "/dev/sdf");
  for (const auto& change : c) EXPECT_TRUE(change.confirmed);
}

// One way for the inner call to fail. `fail` throws the error, and `recorded` tells whether the
// ledger should hold a change afterwards.
struct failure_case {
  const char* name;
  std::function<void()> fail;
  bool recorded;  // as unknown
};

TEST(change_ledger, a_refusal_is_no_change_and_a_lost_reply_is_an_unknown_outcome) {
  // An error answer from EC2 proves that nothing was done. A lost connection or a reply that
  // cannot be read proves nothing, since the volume may exist, so those two must leave an
  // unconfirmed change.
  const failure_case cases[] = {
      {"refused", [] { throw fake_ec2::error("VolumeInUse", "busy", "CreateVolume"); }, false},
      {"no reply", [] { throw cloud::transport_error("connection reset"); }, true},
      {"unreadable reply", [] { throw cloud::response_error("CreateVolume: no volumeId"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ec2 inner;
    std::string sent_token;
    // The handler notes the token before it throws, so the test can compare what went out with
    // what the ledger kept. The call below names no token, so one seen here was put in by
    // ledger_ec2.
    inner.create_volume_op.always([&](const cloud::create_volume_request& r) {
      sent_token = r.ClientToken.value_or("");
      c.fail();
      return cloud::create_volume_response{};
    });
    // No attempt is opened on this ledger. A change is recorded and reported all the same.
    change_ledger ledger;
    ledger_ec2 ec2(inner, ledger);
    EXPECT_ANY_THROW(ec2.create_volume({"us-east-1a", "snap-r", "gp3", 8, {}, {}, {}, {}}));
    ASSERT_EQ(ledger.changes().size(), c.recorded ? 1u : 0u);
    // After a refusal the list is empty, so the reads of changes()[0] below must not be reached.
    if (!c.recorded) continue;
    EXPECT_FALSE(ledger.changes()[0].confirmed);
    EXPECT_FALSE(sent_token.empty());
    // The kept token has to be the very one that was sent, because it is what ties the unknown
    // outcome to the request EC2 may have carried out.
    EXPECT_EQ(ledger.changes()[0].client_token, sent_token);
    EXPECT_THAT(restore::render_change_report(
                    ledger, {"us-east-1", {}, "i-1", restore::restore_mode::in_place}),
                HasSubstr("CreateVolume from snap-r: no reply came, it may or may not have been "
                          "done (client token " +
                          sent_token + ")"));
  }
}

// Each change, stopped before its request went out and after: only the
// second may have reached EC2, so only it is an unknown outcome.
struct stopped_call {
  // Pairs a change with the fake's handler for it: `arm` makes the handler of one operation run a
  // given stop, and `call` makes that same operation through the ledger. `operation` is also the
  // name the ledger is expected to record.
  const char* operation;
  std::function<void(fake_ec2&, std::function<void()>)> arm;  // the inner call runs the stop
  std::function<void(cloud::ec2_api&)> call;
};

// Makes a fake operation run `stop` when it is called. It is a template because each operation has
// a reply type of its own.
template <typename Op>
void fail_with(Op& op, std::function<void()> stop) {
  op.always([stop](const auto&) {
    stop();
    // Not reached when `stop` throws, as each stop used here does. It is there to give the lambda
    // the return type that the operation's handler must have.
    return typename Op::handler::result_type{};
  });
}

// Seven operations, each tried with the four stops of the test below, which makes 28 combinations.
// An operation missing from this table is not covered by that test, so a new kind of change needs
// a row here.
const stopped_call stopped_calls[] = {
    {"RunInstances", [](fake_ec2& f, auto stop) { fail_with(f.run_instances_op, stop); },
     [](cloud::ec2_api& e) { e.run_instances({}); }},
    {"CreateVolume", [](fake_ec2& f, auto stop) { fail_with(f.create_volume_op, stop); },
     [](cloud::ec2_api& e) {
       e.create_volume({"us-east-1a", "snap-r", "gp3", 8, {}, {}, {}, {}});
     }},
    {"StopInstances", [](fake_ec2& f, auto stop) { fail_with(f.stop_instances_op, stop); },
     [](cloud::ec2_api& e) { e.stop_instances({{"i-1"}}); }},
    {"DetachVolume", [](fake_ec2& f, auto stop) { fail_with(f.detach_volume_op, stop); },
     [](cloud::ec2_api& e) { e.detach_volume({"vol-old"}); }},
    {"AttachVolume", [](fake_ec2& f, auto stop) { fail_with(f.attach_volume_op, stop); },
     [](cloud::ec2_api& e) {
       e.attach_volume({"/dev/sdf", "i-1", "vol-new"});
     }},
    {"ModifyInstanceAttribute",
     [](fake_ec2& f, auto stop) { fail_with(f.modify_instance_attribute_op, stop); },
     [](cloud::ec2_api& e) {
       e.modify_instance_attribute({"i-1", "blockDeviceMapping", {}});
     }},
    {"StartInstances", [](fake_ec2& f, auto stop) { fail_with(f.start_instances_op, stop); },
     [](cloud::ec2_api& e) { e.start_instances({{"i-1"}}); }},
};

// One way for a call to be cut short. `recorded` follows from whether the request had gone out,
// not from the kind of error.
struct stop_case {
  const char* name;
  std::function<void()> stop;
  bool recorded;  // as unknown
};

// Turns an error into a function that throws it with request_sent set to `sent`. Being a template,
// it keeps the error's own type, so the throw does not slice it down to a base. The lambda is
// mutable because it writes to its captured copy.
template <typename Error>
std::function<void()> thrown(Error e, bool sent) {
  return [e, sent]() mutable {
    e.request_sent = sent;
    throw e;
  };
}

// Both an interrupt and a transport error appear once with request_sent false and once with true.
// The expected result changes with that flag alone, so the ledger may not decide by the error's
// type.
TEST(change_ledger, a_call_stopped_before_its_request_went_out_is_no_change) {
  const stop_case cases[] = {
      {"interrupt_before_send", thrown(base::interrupted(), false), false},
      {"interrupt_after_send", thrown(base::interrupted(), true), true},
      {"no_connection", thrown(cloud::transport_error("connection refused"), false), false},
      {"reset_after_send", thrown(cloud::transport_error("connection reset"), true), true},
  };
  for (const stopped_call& op : stopped_calls) {
    for (const stop_case& c : cases) {
      SCOPED_TRACE(std::string(op.operation) + " " + c.name);
      // Each combination gets a fresh fake and ledger. With shared ones, a change recorded in one
      // round would be counted in the next.
      fake_ec2 inner;
      op.arm(inner, c.stop);
      change_ledger ledger;
      ledger.begin_attempt();
      ledger_ec2 ec2(inner, ledger);
      // No description was fetched before this call, so for DetachVolume the ledger knows neither
      // instance nor device. It must still record the unknown outcome.
      EXPECT_ANY_THROW(op.call(ec2));
      ASSERT_EQ(ledger.changes().size(), c.recorded ? 1u : 0u);
      const std::string report = restore::render_change_report(
          ledger, {"us-east-1", {}, "i-1", restore::restore_mode::in_place});
      // With nothing recorded the report must be the empty string, and there is no changes()[0] to
      // look at, so the round ends here.
      if (!c.recorded) {
        EXPECT_EQ(report, "");
        continue;
      }
      EXPECT_FALSE(ledger.changes()[0].confirmed);
      EXPECT_EQ(ledger.changes()[0].operation, op.operation);
      EXPECT_THAT(report, HasSubstr("no reply came"));
    }
  }
}

// The result is the empty string, without even the heading, not a report that says there were no
// changes.
TEST(change_report, nothing_changed_prints_nothing) {
  change_ledger ledger;
  EXPECT_EQ(restore::render_change_report(
                ledger, {"us-east-1", {}, "i-1", restore::restore_mode::new_clone}),
            "");
}

// Reads the undo commands out of the JSON report in their order. `at` throws when the key is
// missing, so a renamed key fails the test instead of looking like an empty way back.
std::vector<std::string> undo_of(const change_ledger& ledger, const restore::report_context& c) {
  return restore::change_report_json(ledger, c, 0)
      .at("undo_commands")
      .get<std::vector<std::string>>();
}

// The order of the commands is what is tested. The run has just started the instance, so the way
// back first waits until it is running, then stops it. The new volumes must be detached and
// available, which frees their device names, before the old volumes can be attached under those
// names. The start comes last.
TEST(change_report, undo_stops_detaches_the_new_reattaches_the_old_and_starts) {
  swap_world w;
  in_place_swap(w.ec2);
  // The profile name has a space in it, so the printed commands must quote it to stay one argument
  // in a shell. Each command is expected to end with this tail.
  const std::string tail = " --region eu-west-1 --profile 'ops team'";
  EXPECT_EQ(undo_of(w.ledger, {"eu-west-1", "ops team", "i-1", restore::restore_mode::in_place}),
            (std::vector<std::string>{
                "aws ec2 wait instance-running --instance-ids i-1" + tail,
                "aws ec2 stop-instances --instance-ids i-1" + tail,
                "aws ec2 wait instance-stopped --instance-ids i-1" + tail,
                "aws ec2 detach-volume --volume-id vol-new-1" + tail,
                "aws ec2 detach-volume --volume-id vol-new-2" + tail,
                "aws ec2 wait volume-available --volume-ids vol-new-1 vol-new-2" + tail,
                "aws ec2 attach-volume --volume-id vol-old-root --instance-id i-1 --device "
                "/dev/xvda" +
                    tail,
                "aws ec2 attach-volume --volume-id vol-old-data --instance-id i-1 --device "
                "/dev/sdf" +
                    tail,
                "aws ec2 start-instances --instance-ids i-1" + tail}));
  // The same ledger is rendered again with a context that has no profile. The option must then be
  // left out of the commands altogether.
  const std::string text = restore::render_change_report(
      w.ledger, {"eu-west-1", {}, "i-1", restore::restore_mode::in_place});
  EXPECT_THAT(text, HasSubstr("attached: vol-new-1 (/dev/xvda), vol-new-2 (/dev/sdf)"));
  EXPECT_THAT(text, HasSubstr("started by this run"));
  EXPECT_THAT(text, Not(HasSubstr("--profile")));
  EXPECT_THAT(text, Not(HasSubstr("attempt")));  // one attempt: no numbers
}

// A volume detached by the run had DeleteOnTermination true: attached
// again it would have false, so the way back sets it again, right after
// its attach; one that had false gets nothing.
TEST(change_report, the_way_back_gives_a_reattached_volume_its_delete_on_termination_again) {
  swap_world w;
  // Replaces the world's description before the swap runs, since the ledger learns
  // DeleteOnTermination from it. Just the first mapping, the root volume, is set to true. The data
  // volume keeps the false that described() gives.
  w.inner.describe_instances_op.always([](const auto&) {
    auto reply = described("i-1", {{"/dev/xvda", "vol-old-root"}, {"/dev/sdf", "vol-old-data"}});
    (*(*(*reply.Reservations)[0].Instances)[0].BlockDeviceMappings)[0].Ebs->DeleteOnTermination =
        true;
    return reply;
  });
  in_place_swap(w.ec2);
  const std::string tail = " --region eu-west-1 --profile ops";
  const auto undo = undo_of(w.ledger, {"eu-west-1", "ops", "i-1", restore::restore_mode::in_place});
  const std::string attach_root =
      "aws ec2 attach-volume --volume-id vol-old-root --instance-id i-1 --device /dev/xvda" + tail;
  // Searching for the attach and then looking at the next element checks the order too: the flag
  // can be set only on a volume that is attached. The two assertions keep the test from reading
  // past the end of the list.
  const auto at = std::find(undo.begin(), undo.end(), attach_root);
  ASSERT_NE(at, undo.end()) << testing::PrintToString(undo);
  ASSERT_NE(at + 1, undo.end());
  EXPECT_EQ(*(at + 1),
            "aws ec2 modify-instance-attribute --instance-id i-1 --block-device-mappings "
            "'[{\"DeviceName\":\"/dev/xvda\",\"Ebs\":{\"DeleteOnTermination\":true}}]'" +
                tail);
  // The swap detached two volumes but one command is expected, so vol-old-data, which had false,
  // must not have one.
  EXPECT_EQ(std::count_if(undo.begin(), undo.end(),
                          [](const std::string& c) {
                            return c.find("modify-instance-attribute") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(undo.back(), "aws ec2 start-instances --instance-ids i-1" + tail);
}

// A call without a reply: the report says how to find out what EC2 did, in
// the region and with the profile the call went to.
TEST(change_report, the_commands_that_find_out_name_the_region_and_the_profile) {
  // One lost CreateVolume is rendered twice from the same ledger, with and without a profile. The
  // profile is not in the recorded change, so it has to come from the report's context.
  fake_ec2 inner;
  inner.create_volume_op.always([](const auto&) -> cloud::create_volume_response {
    throw cloud::transport_error("connection reset");
  });
  change_ledger ledger;
  ledger_ec2 ec2(inner, ledger);
  ledger.begin_attempt();
  EXPECT_ANY_THROW(ec2.create_volume({"us-east-1a", "snap-r", "gp3", 8, {}, {}, {}, {}}));
  // These lookup commands carry the region and profile before the subcommand, unlike the undo
  // commands, which carry them at the end. Both fields after describe-volumes come from the
  // request, as no reply gave a volume ID.
  const struct {
    std::optional<std::string> profile;
    std::string command;
  } cases[] = {
      {std::nullopt,
       "aws ec2 --region us-east-1 describe-volumes --filters Name=snapshot-id,Values=snap-r "
       "Name=availability-zone,Values=us-east-1a"},
      {"ops team",
       "aws ec2 --region us-east-1 --profile 'ops team' describe-volumes --filters "
       "Name=snapshot-id,Values=snap-r Name=availability-zone,Values=us-east-1a"},
  };
  for (const auto& c : cases) {
    const restore::report_context ctx{"us-east-1", c.profile, "i-1",
                                      restore::restore_mode::in_place};
    EXPECT_THAT(restore::render_change_report(ledger, ctx),
                HasSubstr("  To find out what happened (printed only, nothing was run):\n    " +
                          c.command + "\n"));
    // The JSON must hold the same command as the text, without the indentation and the line break.
    EXPECT_EQ(
        restore::change_report_json(ledger, ctx, 1).at("changes").at(0).at("find_out_command"),
        c.command);
  }
}

// Two attempts launch one clone each, as after a restart. The way back must end both, not just the
// clone of the last attempt.
TEST(change_report, a_launched_clone_is_terminated_and_restarts_are_numbered) {
  fake_ec2 inner;
  // Here the counter is captured by reference, which holds because it lives in the test beside the
  // fake.
  int n = 0;
  inner.run_instances_op.always([&](const auto&) {
    cloud::run_instances_response r;
    cloud::instance made;
    made.InstanceId = "i-clone-" + std::to_string(++n);
    r.Instances = std::vector<cloud::instance>{made};
    return r;
  });
  change_ledger ledger;
  ledger_ec2 ec2(inner, ledger);
  ledger.begin_attempt();
  ec2.run_instances({});
  // Without a second attempt both launches would belong to attempt 1, and the text would show no
  // attempt numbers at all.
  ledger.begin_attempt();
  ec2.run_instances({});
  const restore::report_context ctx{"us-east-1", {}, "i-src", restore::restore_mode::new_clone};
  // Nothing but the terminations is expected: no volume was created or described here, so there is
  // none to wait for or delete. The commands name the clones, not the source i-src.
  EXPECT_EQ(undo_of(ledger, ctx),
            (std::vector<std::string>{
                "aws ec2 terminate-instances --instance-ids i-clone-1 --region us-east-1",
                "aws ec2 terminate-instances --instance-ids i-clone-2 --region us-east-1"}));
  const std::string text = restore::render_change_report(ledger, ctx);
  EXPECT_THAT(text, HasSubstr("Instance i-clone-1:\n    - launched (attempt 1)"));
  EXPECT_THAT(text, HasSubstr("Instance i-clone-2:\n    - launched (attempt 2)"));
}

// A volume ID is text from outside the tool. An escape sequence in it would act on the terminal if
// it were printed as it is.
TEST(change_report, text_from_the_service_cannot_reach_the_terminal_raw) {
  fake_ec2 inner;
  inner.create_volume_op.always([](const auto&) {
    cloud::create_volume_response r;
    // The escape byte followed by [2J is the sequence that clears a terminal's screen. The hex
    // escape ends at the bracket, since that is not a hex digit.
    r.VolumeId = "vol-\x1b[2Jx";
    return r;
  });
  change_ledger ledger;
  ledger_ec2 ec2(inner, ledger);
  ec2.create_volume({"us-east-1a", "snap-r", "gp3", 8, {}, {}, {}, {}});
  const std::string text = restore::render_change_report(
      ledger, {"us-east-1", {}, "i", restore::restore_mode::new_clone});
  // The test asks just that the escape byte is gone from the whole text. It leaves open how the
  // byte is shown instead.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// A reply or a command line that is not UTF-8 still gives a whole report:
// the JSON carries U+FFFD where a byte was not UTF-8, and the text escapes it.
TEST(change_report, bytes_that_are_not_utf8_still_give_the_whole_report) {
  fake_ec2 inner;
  inner.create_volume_op.always([](const auto&) {
    cloud::create_volume_response r;
    // The literal is in two parts because a hex escape takes in every hex digit that follows.
    // Written as one, the 0 and the 1 would become part of the escape instead of characters of the
    // ID.
    r.VolumeId =
        "vol-\xff"
        "01";
    return r;
  });
  change_ledger ledger;
  ledger_ec2 ec2(inner, ledger);
  ledger.begin_attempt();
  ec2.create_volume({"us-east-1a", "snap-r", "gp3", 8, {}, {}, {}, {}});
  // Each value has one byte that cannot stand in UTF-8: FE and FF never occur in it, and C3 opens
  // a two-byte character that the end of the string cuts off. They are put in the context as well
  // as in the reply, since both end up in the JSON.
  const restore::report_context ctx{"us-\xfe", "ops\xc3", "i-\xff",
                                    restore::restore_mode::new_clone};
  std::string text;
  // The JSON library's dump throws by default on a string that is not UTF-8. report_json_text has
  // to get round that, or one bad byte would cost the whole report.
  ASSERT_NO_THROW(text = restore::report_json_text(restore::change_report_json(ledger, ctx, 0)));
  const auto j = nlohmann::json::parse(text);
  // U+FFFD, the replacement character, as its three UTF-8 bytes. Each bad byte above becomes one
  // of them.
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(j.at("changes").at(0).at("volume_id"), "vol-" + replacement + "01");
  EXPECT_EQ(j.at("source_instance_id"), "i-" + replacement);
  EXPECT_EQ(j.at("region"), "us-" + replacement);
  EXPECT_EQ(j.at("profile"), "ops" + replacement);
  // The volume was created and never attached, so its ID appears a second time in this list and
  // must have been replaced there too.
  EXPECT_EQ(j.at("unattached_new_volumes").at(0).at("volume_id"), "vol-" + replacement + "01");
  // The text shows the byte as four plain characters, a backslash followed by xff, and not as
  // U+FFFD.
  EXPECT_THAT(restore::render_change_report(ledger, ctx), HasSubstr("volume vol-\\xff01 created"));
}

// ---- the report file ------------------------------------------------------------

struct temp_dir {
  // Makes a new folder for each object. mkdtemp writes the final name over the X characters, so it
  // needs a writable array and not a string literal.
  temp_dir() {
    char name[] = "/tmp/ostrel-report-XXXXXX";
    path = ::mkdtemp(name);
  }
  // Removes whatever the test left. remove_all deletes a symbolic link itself and does not go into
  // its target, so links to other folders do no harm here.
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Reads a whole file as bytes, following links. A missing file and an empty one both give an empty
// string, so a test that must tell them apart has to check the file another way.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Records several endings one after another in one attempt. The report shows the latest, so each
// record_verification replaces the one before it.
TEST(change_report, the_json_carries_how_verification_ended_and_each_attempt_its_own) {
  using nlohmann::json;
  restore::change_ledger ledger;
  const restore::report_context c{"eu-west-1", std::nullopt, "i-1",
                                  restore::restore_mode::in_place};
  // The object is present with its full shape even when no verification was recorded, so a reader
  // of the JSON can look up the checks without first testing for them.
  const json not_asked = {
      {"outcome", "not_asked"},
      {"instance_id", nullptr},
      {"waited_seconds", 0},
      {"checks", {{"instance", nullptr}, {"system", nullptr}, {"attached_ebs", nullptr}}},
      {"reason", nullptr}};
  ledger.begin_attempt();
  EXPECT_EQ(restore::change_report_json(ledger, c, 0).at("verification"), not_asked);

  // The attached EBS check is left unset on purpose. It must come out as null, which says that
  // there was no result, and not be dropped from the checks.
  restore::verification failed;
  failed.result = restore::verification::outcome::failed;
  failed.instance_id = "i-1";
  failed.waited_seconds = 47;
  failed.instance_check = "impaired";
  failed.system_check = "ok";
  failed.reason =
      "Instance i-1 did not pass verification: instance status impaired (reachability "
      "failed)";
  ledger.record_verification(failed);
  EXPECT_EQ(
      restore::change_report_json(ledger, c, 3).at("verification"),
      (json{{"outcome", "failed"},
            {"instance_id", "i-1"},
            {"waited_seconds", 47},
            {"checks", {{"instance", "impaired"}, {"system", "ok"}, {"attached_ebs", nullptr}}},
            {"reason", failed.reason}}));

  // A new object, so the reason and the impaired check of the failed one are not carried over into
  // this ending.
  restore::verification passed;
  passed.result = restore::verification::outcome::passed;
  passed.instance_id = "i-1";
  passed.attached_ebs_check = "ok";
  ledger.record_verification(passed);
  EXPECT_EQ(restore::change_report_json(ledger, c, 0).at("verification").at("outcome"), "passed");
  EXPECT_EQ(
      restore::change_report_json(ledger, c, 0).at("verification").at("checks").at("attached_ebs"),
      "ok");
  // Copied from the passed one with just the result changed, so the outcome in the report must
  // come from `result` and not be worked out from the checks.
  restore::verification timed_out = passed;
  timed_out.result = restore::verification::outcome::timed_out;
  ledger.record_verification(timed_out);
  EXPECT_EQ(restore::change_report_json(ledger, c, 3).at("verification").at("outcome"),
            "timed_out");

  // A restart after Ctrl-C verifies anew, or not at all.
  ledger.begin_attempt();
  EXPECT_EQ(restore::change_report_json(ledger, c, 0).at("verification"), not_asked);
}

// The downtime runs from the StopInstances request to the StartInstances
// reply, and on to the first status answer that shows the instance running.
TEST(change_report, gives_the_downtime_and_how_each_new_volume_is_initialized) {
  using nlohmann::json;
  swap_world w;
  // The test's own clock, starting at zero. The ledger reads it through downtime_now and the
  // fake's handlers move it on, so the seconds are exact and nothing has to wait.
  auto now = std::chrono::steady_clock::time_point{};
  w.ledger.downtime_now = [&] { return now; };
  const restore::report_context c{"eu-west-1", std::nullopt, "i-1",
                                  restore::restore_mode::in_place};
  // No instance has been stopped yet, so there is no downtime object at all rather than one with
  // zeros.
  EXPECT_EQ(restore::change_report_json(w.ledger, c, 0).at("downtime"), nullptr);

  w.inner.stop_instances_op.always([&](const auto&) {
    now += std::chrono::seconds(2);  // the reply comes later than the request went out
    return restore::testing::no_response{};
  });
  // The clock moves on inside the handler, so the reply is 1.5 seconds later than the request. The
  // expected 31.5 seconds include that time.
  w.inner.start_instances_op.always([&](const auto&) {
    now += std::chrono::milliseconds(1500);
    return restore::testing::no_response{};
  });
  // The state's name turns to running once the clock reaches 40 seconds. The number beside it is
  // 16 in both cases, so the ledger must go by the name: going by the number, it would count the
  // look at 36.5 seconds.
  w.inner.describe_instance_status_op.always([&](const auto&) {
    cloud::instance_status st;
    st.InstanceId = "i-1";
    st.InstanceState = cloud::instance_state{
        16, now >= std::chrono::steady_clock::time_point{} + std::chrono::seconds(40) ? "running"
                                                                                      : "pending"};
    return cloud::describe_instance_status_response{std::vector<cloud::instance_status>{st}};
  });
  w.ec2.describe_instances({{"i-1"}});
  w.ec2.stop_instances({{"i-1"}});
  // The stop was requested at 0 and answered at 2, so this brings the clock to 30. Measured from
  // the stop's reply, the downtime would come out as 29.5 and not 31.5.
  now += std::chrono::seconds(28);
  w.ec2.detach_volume({"vol-old-root"});
  w.ec2.start_instances({{"i-1"}});  // replied at 31.5 s
  // Between the start's reply and the first look that shows the instance running, the second
  // figure is null: the instance is started but not known to be up.
  EXPECT_EQ(restore::change_report_json(w.ledger, c, 0).at("downtime"),
            (json{{"instance_id", "i-1"},
                  {"stop_to_start_seconds", 31.5},
                  {"stop_to_running_seconds", nullptr}}));
  now += std::chrono::seconds(5);
  w.ec2.describe_instance_status({{"i-1"}, true});  // pending at 36.5 s
  now += std::chrono::seconds(5);
  w.ec2.describe_instance_status({{"i-1"}, true});  // running at 41.5 s
  // A third look, at 46.5 seconds, also shows the instance running. The figure must stay at 41.5,
  // the first such look.
  now += std::chrono::seconds(5);
  w.ec2.describe_instance_status({{"i-1"}, true});
  EXPECT_EQ(
      restore::change_report_json(w.ledger, c, 0).at("downtime").at("stop_to_running_seconds"),
      41.5);
  // A stop that was only checked is no downtime.
  w.ec2.stop_instances({{"i-1"}, true});

  // One volume that is done and one that is still being initialized, to cover both forms of the
  // line in the report.
  restore::initialization_record init;
  restore::volume_initialization a;
  a.volume_id = "vol-new-1";
  a.snapshot_id = "snap-r";
  a.type = "provisioned-rate";
  a.rate = 300;
  // At 100 percent and with the time taken known, the text says complete after 31 seconds. The
  // estimate of 28 is kept in the JSON alone.
  a.progress = 100;
  a.estimated_seconds = 28;
  a.took_seconds = 31;
  restore::volume_initialization b;
  b.volume_id = "vol-new-2";
  b.snapshot_id = "snap-d";
  b.type = "default";
  // No rate and no time taken are set for this volume, so its line gives the type and the
  // percentage and its JSON has null for the rate.
  b.progress = 20;
  init.volumes = {a, b};
  w.ledger.record_initialization(init);

  const std::string text = restore::render_change_report(w.ledger, c);
  // Still 31.5 and 41.5 after the stop that was only checked. Had that call been taken for a real
  // stop, a new downtime would have begun.
  EXPECT_THAT(text, HasSubstr("  Downtime of instance i-1: 31.5 seconds from StopInstances to the "
                              "StartInstances reply, 41.5 seconds to running\n"));
  EXPECT_THAT(text, HasSubstr("  Initialization of the new volumes:\n"
                              "    - vol-new-1: provisioned-rate at 300 MiB/s, complete after 31 "
                              "seconds\n"
                              "    - vol-new-2: default, 20% done\n"));
  const json items = restore::change_report_json(w.ledger, c, 0).at("initialization");
  ASSERT_EQ(items.size(), 2u);
  // The comparison is of the whole object, so a key added to or dropped from the report breaks it.
  // Values that were not set are there as null.
  EXPECT_EQ(items[0], (json{{"volume_id", "vol-new-1"},
                            {"snapshot_id", "snap-r"},
                            {"type", "provisioned-rate"},
                            {"rate_mib_per_s", 300},
                            {"progress_percent", 100},
                            {"took_seconds", 31},
                            {"estimated_seconds_left", nullptr},
                            {"estimated_seconds", 28},
                            {"unreadable", nullptr}}));
  EXPECT_EQ(items[1].at("rate_mib_per_s"), nullptr);
  EXPECT_EQ(items[1].at("progress_percent"), 20);
  // A restart reads the initialization anew.
  w.ledger.begin_attempt();
  EXPECT_TRUE(restore::change_report_json(w.ledger, c, 0).at("initialization").empty());
}

// A thread reads the file over and over while it is rewritten 20 times. Whatever it reads must be
// one of the two contents in full.
TEST(report_file, a_reader_sees_the_old_file_or_the_new_one_never_a_part) {
  temp_dir dir;
  const std::string path = dir.path + "/report.json";
  // A mebibyte each, so that a write in place would take long enough for the reader to catch it
  // halfway. The two differ in every byte, so a mixture equals neither.
  const std::string first(1 << 20, 'a'), second(1 << 20, 'b');
  // The file must exist before the reader starts. Otherwise a read of the missing file would give
  // an empty string and be counted as torn.
  restore::write_report_file(path, first);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = slurp(path);
      if (seen != first && seen != second) ++torn;
    }
  });
  // Even rounds write the second content and odd rounds the first, so every write changes what is
  // in the file.
  for (int i = 0; i < 20; ++i) restore::write_report_file(path, i % 2 ? first : second);
  done = true;
  // The reader has to end before the count is taken and before the folder is removed. It stops
  // once it sees `done`.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The report's own file is the one entry allowed. A temporary file that was not renamed or
  // removed would make it two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST(report_file, a_failed_write_names_the_path_and_leaves_nothing_behind) {
  temp_dir dir;
  const std::string path = dir.path + "/taken";
  // A folder stands where the report should go, and it has a folder inside, so it is not empty.
  std::filesystem::create_directory(path);
  std::filesystem::create_directory(path + "/inside");  // rename onto it must fail
  try {
    restore::write_report_file(path, "{}");
    FAIL() << "writing onto a directory succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot write the report to " + path));
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  // What is left is the folder that was there before, with no temporary file beside it.
  EXPECT_EQ(entries, 1u);
}

}  // namespace

namespace {

// Counts what lies directly in a folder, hidden names and links included, without going into
// subfolders. The tests use it to show that no temporary file stays behind, whatever its name.
std::size_t entries_in(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Writes `text` to the file, replacing what it held. The stream is a temporary that closes at the
// end of the statement, so the content is in the file before the next line of a test runs.
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A device node of this test's own, as `mknod` makes it; skips the case
// when the process may not make one.
#define MAKE_NODE_OR_SKIP(path, mode, major, minor)                                  \
  do {                                                                               \
    if (::mknod((path).c_str(), (mode) | 0600, ::makedev((major), (minor))) != 0) {  \
      if (errno == EPERM) GTEST_SKIP() << "mknod is not permitted here: " << (path); \
      FAIL() << "mknod " << (path) << ": " << std::strerror(errno);                  \
    }                                                                                \
  } while (0)

// /dev/null's and /dev/full's numbers, in a folder of the test's own: the
// report goes into the device, which stays a device, and nothing else is
// left in the folder. /dev/full refusing the bytes proves they were sent
// to it rather than to a file put in its place.
TEST(report_file, a_character_device_is_written_into_and_stays_a_device) {
  const struct {
    const char* name;
    unsigned minor;
    const char* error;  // empty: the write succeeds
  } devices[] = {{"null", 3, ""}, {"full", 7, "No space left on device"}};
  for (const auto& d : devices) {
    SCOPED_TRACE(d.name);
    temp_dir dir;
    const std::string path = dir.path + "/" + d.name;
    // The macro leaves the function it stands in when the node cannot be made, so it has to be
    // used directly in a test's body. Called from a helper, it would end just the helper.
    MAKE_NODE_OR_SKIP(path, S_IFCHR, 1, d.minor);
    const std::string link = dir.path + "/link-to-" + d.name;
    std::filesystem::create_symlink(path, link);
    // The device is named directly and through a link. Writing through the link must leave the
    // link in place, and the error must give the name the caller used, not the one it points to.
    for (const std::string& named : {path, link}) {
      // Stays empty when nothing is thrown, so one comparison below serves the device that takes
      // the bytes and the one that does not.
      std::string error;
      try {
        restore::write_report_file(named, "{}\n");
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      if (*d.error)
        EXPECT_EQ(error, "Cannot write the report to " + named + ": " + d.error);
      else
        EXPECT_EQ(error, "");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The device numbers are compared as well, since a check of the file type alone would accept
    // any other character device put in its place.
    EXPECT_EQ(st.st_rdev, ::makedev(1, d.minor));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The node and its link, and nothing more.
    EXPECT_EQ(entries_in(dir.path), 2u);
  }
}

TEST(report_file, a_fifo_is_written_into_as_a_redirection_would) {
  temp_dir dir;
  const std::string path = dir.path + "/pipe";
  // Reading and writing go on at the same time below, because a pipe passes bytes on and keeps no
  // file content that could be read afterwards.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  // Held open as a writer, so that the reader comes to the end of what it
  // reads once this is closed, whatever the report did with the pipe; the
  // reader's end is opened here, before the report is written.
  const int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // On Linux, opening a pipe for reading and writing returns at once. With it open, the read-only
  // open that follows does not block to wait for a writer.
  ASSERT_GE(held, 0) << std::strerror(errno);
  const int read_end = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_end, 0) << std::strerror(errno);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    // read returns 0 only when the last writing end is closed. `held` is one of those, so the loop
    // goes on after the report's own end has been closed.
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;)
      received.append(buf, static_cast<std::size_t>(n));
    ::close(read_end);
  });
  restore::write_report_file(path, "{\"schema_version\": 1}\n");
  ::close(held);
  // The held end is closed just before this. The other way round, the reader would never see the
  // end of the data and the join would not return.
  reader.join();
  EXPECT_EQ(received, "{\"schema_version\": 1}\n");
  struct stat st {};
  // lstat looks at the name itself, so a link or a regular file put in the pipe's place would be
  // noticed.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries_in(dir.path), 1u);
}

// What is neither a file nor a stream to write into is refused before
// anything is made, and stays as it was.
void expect_refused(const std::string& path, const std::string& why) {
  // Checks that writing to `path` fails with exactly this reason. The message is compared whole,
  // with the path as the caller gave it, even if that is a link.
  try {
    restore::write_report_file(path, "{}\n");
    // A non-fatal failure, so the check of report_file_refusal below still runs.
    ADD_FAILURE() << path << " took the report";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write the report to " + path + ": " + why);
  }
  // The same reason must be given without trying to write, so that a caller who asks beforehand
  // and one who just writes are told the same.
  EXPECT_EQ(restore::report_file_refusal(path), why);
}

TEST(report_file, a_folder_or_a_block_device_is_refused_and_never_replaced) {
  temp_dir dir;
  const std::string folder = dir.path + "/folder";
  std::filesystem::create_directory(folder);
  const std::string link_to_folder = dir.path + "/link-to-folder";
  std::filesystem::create_symlink(folder, link_to_folder);
  expect_refused(folder, "it is a folder");
  // The link is judged by what it points to. Renaming a file over it would have replaced the link,
  // which the checks below rule out.
  expect_refused(link_to_folder, "it is a folder");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_symlink(link_to_folder));
  // Nothing was made inside the folder either, as a write into it under some other name would have
  // done.
  EXPECT_EQ(entries_in(folder), 0u);
  EXPECT_EQ(entries_in(dir.path), 2u);

  const std::string block = dir.path + "/block";
  // This comes after the folder checks because it ends the test where a node cannot be made. By
  // then the folder and the link have been tested.
  MAKE_NODE_OR_SKIP(block, S_IFBLK, 7, 0);
  expect_refused(block, "it is a block device");
  EXPECT_TRUE(std::filesystem::is_block_file(block));
  EXPECT_EQ(entries_in(dir.path), 3u);
}

// Someone who may write in the report's folder plants links, at the
// report's own name and at the names a temporary file could have, to a
// file they want overwritten: none is followed, and that file keeps its
// content.
TEST(report_file, a_link_planted_in_the_folder_is_never_followed) {
  // Two folders, so that the precious file is not among the entries counted in the report's
  // folder.
  temp_dir dir, elsewhere;
  const std::string precious = elsewhere.path + "/shadow";
  put(precious, "precious\n");
  const std::string path = dir.path + "/report.json";
  // The first is the report's own name and is treated differently below. The others are temporary
  // names that can be guessed, two of them built from this process's number.
  const std::vector<std::string> planted = {
      path,
      path + ".tmp-" + std::to_string(::getpid()),
      dir.path + "/.report.json.tmp-" + std::to_string(::getpid()),
      path + ".tmp",
      dir.path + "/.report.json.tmp",
  };
  for (const auto& name : planted) std::filesystem::create_symlink(precious, name);
  restore::write_report_file(path, "{\"report\": 1}\n");
  EXPECT_EQ(slurp(precious), "precious\n");
  // The link at the report's name was replaced by a regular file. That differs from a link to a
  // character device, which is written through and stays.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(slurp(path), "{\"report\": 1}\n");
  // Starts at 1 because entry 0 became the report. The other four links must still be there,
  // neither used nor cleaned away.
  for (std::size_t i = 1; i < planted.size(); ++i)
    EXPECT_TRUE(std::filesystem::is_symlink(planted[i])) << planted[i];
  // Five names were planted and five are there: the report in place of one link, and the four
  // other links.
  EXPECT_EQ(entries_in(dir.path), planted.size());
}

// A regular file is replaced by a new one (a new inode, through a rename)
// and keeps its mode; a new file is made where there was none.
TEST(report_file, a_regular_file_is_replaced_whole_and_keeps_its_mode) {
  temp_dir dir;
  const std::string path = dir.path + "/report.json";
  // Longer than the new content on purpose. If the file were overwritten without being cut short,
  // the remaining bytes would show.
  put(path, std::string(4096, 'x'));
  // The mode is set outright because the one given at creation depends on the process's umask. The
  // replacing file has to be given this mode, as it would not get it by itself.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Held open, the old file keeps its inode alive, so a new one cannot
  // take its number.
  std::ifstream held(path);
  restore::write_report_file(path, "{}\n");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the file was written in place";
  // The mask drops the file type bits and keeps the permission bits with the set-ID and sticky
  // bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(path), "{}\n");
  std::ostringstream old;
  // The old file is read through the stream opened before the write. It must still hold its 4096
  // characters, although its name now leads to another file.
  old << held.rdbuf();
  EXPECT_EQ(old.str(), std::string(4096, 'x')) << "the old file was changed";
  EXPECT_EQ(entries_in(dir.path), 1u);

  const std::string fresh = dir.path + "/new.json";
  restore::write_report_file(fresh, "{\"new\": true}\n");
  EXPECT_EQ(slurp(fresh), "{\"new\": true}\n");
  EXPECT_EQ(entries_in(dir.path), 2u);
}

}  // namespace

namespace {

// Takes the commands alone from the steps to be run after checking, which are objects in the JSON,
// unlike the plain strings of undo_commands. The report is kept in a variable because the loop
// refers into it.
std::vector<std::string> after_checking_of(const change_ledger& ledger,
                                           const restore::report_context& c) {
  std::vector<std::string> out;
  const nlohmann::json report = restore::change_report_json(ledger, c, 0);
  for (const auto& step : report.at("after_checking_commands"))
    out.push_back(step.at("command").get<std::string>());
  return out;
}

// A clone launched with one launch volume (DeleteOnTermination as EC2 set
// it), two volumes created and swapped onto it, as the phases call it; with
// `mark` they are marked DeleteOnTermination.
struct clone_world {
  // As in swap_world, `ec2` is built from the two members before it, so this order must stay. A
  // test chooses how far the run gets: launch_and_create alone, or followed by swap.
  fake_ec2 inner;
  change_ledger ledger;
  ledger_ec2 ec2{inner, ledger};
  explicit clone_world(bool launch_volume_deleted_on_termination = true) {
    inner.run_instances_op.always([](const auto&) {
      cloud::run_instances_response r;
      cloud::instance made;
      made.InstanceId = "i-clone";
      r.Instances = std::vector<cloud::instance>{made};
      return r;
    });
    // The flag is captured by value, since the handler runs after the constructor has returned.
    // The mappings are written out here because described() would set DeleteOnTermination to false
    // for each of them.
    inner.describe_instances_op.always([launch_volume_deleted_on_termination](const auto&) {
      auto reply = described("i-clone", {});
      auto& inst = reply.Reservations->front().Instances->front();
      inst.BlockDeviceMappings = std::vector<cloud::instance_block_device_mapping>{
          {"/dev/xvda", cloud::ebs_instance_block_device{
                            "vol-launch", launch_volume_deleted_on_termination, "attached"}}};
      return reply;
    });
    int n = 0;
    inner.create_volume_op.always([n](const auto&) mutable {
      cloud::create_volume_response r;
      r.VolumeId = "vol-new-" + std::to_string(++n);
      return r;
    });
    ledger.begin_attempt();
  }
  void launch_and_create() {
    ec2.run_instances({});
    // The launch reply gives only the clone's ID. This description is how the ledger learns of
    // vol-launch, its device and whether it goes with the clone, so it has to come between the
    // launch and the swap.
    ec2.describe_instances({{"i-clone"}});
    ec2.create_volume({"us-east-1a", "snap-r", "gp3", 8, {}, {}, {}, {}});
    ec2.create_volume({"us-east-1a", "snap-d", "gp3", 20, {}, {}, {}, {}});
  }
  void swap(bool mark) {
    ec2.stop_instances({{"i-clone"}});
    // The launch volume is at /dev/xvda, the device vol-new-1 is given next, so it must be
    // detached first. From then on it is attached to nothing and no longer goes when the clone is
    // terminated.
    ec2.detach_volume({"vol-launch"});
    ec2.attach_volume({"/dev/xvda", "i-clone", "vol-new-1"});
    ec2.attach_volume({"/dev/sdf", "i-clone", "vol-new-2"});
    // Marked volumes are deleted by EC2 together with the clone, so they drop out of the commands
    // for after the check. This comes after the attaches, as only attached volumes can carry the
    // mark.
    if (mark)
      ec2.modify_instance_attribute(
          {"i-clone",
           "blockDeviceMapping",
           {{"/dev/xvda", cloud::ebs_instance_block_device_specification{true, "vol-new-1"}},
            {"/dev/sdf", cloud::ebs_instance_block_device_specification{true, "vol-new-2"}}}});
    ec2.start_instances({{"i-clone"}});
  }
};

// The source i-src differs from i-clone, so a command that named the source by mistake would fail
// the comparisons. With no profile set, the region is all that follows each command.
const restore::report_context clone_ctx{"us-east-1", {}, "i-src", restore::restore_mode::new_clone};
const std::string at_us_east = " --region us-east-1";

// The way back from a clone terminates it and then, marked to be run only
// after checking, deletes every volume the run created and the clone's
// launch volume: whatever would outlive the termination. Volumes that
// go with it get no line; when one outlives it attached, the termination
// is waited for first.
TEST(change_report, the_way_back_from_a_clone_deletes_what_outlives_it_after_checking) {
  const std::string terminate = "aws ec2 terminate-instances --instance-ids i-clone" + at_us_east;
  const std::string wait = "aws ec2 wait instance-terminated --instance-ids i-clone" + at_us_east;
  const auto del = [](const std::string& id) {
    return "aws ec2 delete-volume --volume-id " + id + at_us_east;
  };
  // A wait is expected when an attached volume outlives the clone, because it can be deleted only
  // once it is free. Swapped without the mark, both new volumes are such. Marked, they go with the
  // clone and only the detached launch volume remains. Before the stop, the new volumes were never
  // attached and the launch volume goes with the clone. With the launch volume kept on
  // termination, it is attached and stays, so the wait is back.
  const struct {
    const char* name;
    bool swapped, marked, launch_deleted_on_termination;
    std::vector<std::string> undo, after_checking;
  } cases[] = {
      {"swapped",
       true,
       false,
       true,
       {terminate, wait},
       {del("vol-new-1"), del("vol-new-2"), del("vol-launch")}},
      {"swapped_with_d", true, true, true, {terminate}, {del("vol-launch")}},
      {"failed_before_the_stop",
       false,
       false,
       true,
       {terminate},
       {del("vol-new-1"), del("vol-new-2")}},
      {"launch_volume_kept_on_termination",
       false,
       false,
       false,
       {terminate, wait},
       {del("vol-new-1"), del("vol-new-2"), del("vol-launch")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A world of its own for each case, so that volume numbers start again at 1 and no changes
    // carry over.
    clone_world w(c.launch_deleted_on_termination);
    w.launch_and_create();
    if (c.swapped) w.swap(c.marked);
    EXPECT_EQ(undo_of(w.ledger, clone_ctx), c.undo);
    EXPECT_EQ(after_checking_of(w.ledger, clone_ctx), c.after_checking);
    const std::string text = restore::render_change_report(w.ledger, clone_ctx);
    for (const auto& command : c.after_checking)
      EXPECT_THAT(text, HasSubstr("  " + command + "  # after you have checked them: ")) << text;
    // The marked lines come after every other one.
    EXPECT_LT(text.find(c.undo.back()), text.find("# after you have checked them")) << text;
  }
  // The rest of the test looks at the wording behind each command: where the volume came from, and
  // for a launch volume also the device it was on.
  clone_world w;
  w.launch_and_create();
  w.swap(false);
  const std::string text = restore::render_change_report(w.ledger, clone_ctx);
  EXPECT_THAT(text, HasSubstr(del("vol-new-1") +
                              "  # after you have checked them: vol-new-1, created by this run "
                              "from snap-r\n"));
  EXPECT_THAT(text, HasSubstr(del("vol-launch") +
                              "  # after you have checked them: vol-launch, launch volume of "
                              "i-clone (/dev/xvda), detached by this run\n"));
  EXPECT_THAT(text, HasSubstr("nothing was deleted"));
}

// A failure at StopInstances leaves the new volumes unattached: each gets
// its removal, marked the same way, and nothing else is to be undone.
TEST(change_report, new_volumes_left_unattached_by_a_failure_get_their_delete_after_checking) {
  swap_world w;
  // The return type is written out because the lambda only throws, and from that alone the
  // compiler would take it to return nothing.
  w.inner.stop_instances_op.always([](const auto&) -> restore::testing::no_response {
    throw fake_ec2::error("IncorrectInstanceState", "no", "StopInstances");
  });
  w.ec2.describe_instances({{"i-1"}});
  w.ec2.create_volume({"us-east-1a", "snap-r", "gp3", 8, {}, {}, {}, {}});
  w.ec2.create_volume({"us-east-1a", "snap-d", "io2", 20, {}, {}, {}, {}});
  EXPECT_ANY_THROW(w.ec2.stop_instances({{"i-1"}}));
  const restore::report_context ctx{"us-east-1", {}, "i-1", restore::restore_mode::in_place};
  // EC2 refused the stop, so no stop is in the ledger and there is no start to offer. Creating a
  // volume is not undone here either, but listed with the commands for after the check.
  EXPECT_EQ(undo_of(w.ledger, ctx), std::vector<std::string>{});
  EXPECT_EQ(after_checking_of(w.ledger, ctx),
            (std::vector<std::string>{"aws ec2 delete-volume --volume-id vol-new-1" + at_us_east,
                                      "aws ec2 delete-volume --volume-id vol-new-2" + at_us_east}));
  const std::string text = restore::render_change_report(w.ledger, ctx);
  // The heading is printed even though undo_commands is empty, since the commands for after the
  // check stand under it too.
  EXPECT_THAT(text, HasSubstr("To go back (printed only, nothing was run; nothing was deleted):\n"
                              "  aws ec2 delete-volume --volume-id vol-new-1 --region us-east-1  "
                              "# after you have checked them: vol-new-1, created by this run from "
                              "snap-r\n"));
}

// A target found stopped before the run stays stopped in the way back; one
// found running is started again. The new volumes the way back detaches
// are deleted after checking in both.
TEST(change_report, a_target_stopped_before_the_run_stays_stopped_in_the_way_back) {
  for (const char* first_state : {"stopped", "running"}) {
    SCOPED_TRACE(first_state);
    swap_world w;
    w.inner.describe_instances_op.always([first_state](const auto&) {
      auto reply = described("i-1", {{"/dev/xvda", "vol-old-root"}, {"/dev/sdf", "vol-old-data"}});
      // The number is 80 for both states, so the report has to go by the name. A description
      // without a state, as in the tests above, still gets a start at the end of its way back.
      reply.Reservations->front().Instances->front().State = cloud::instance_state{80, first_state};
      return reply;
    });
    in_place_swap(w.ec2);
    const restore::report_context ctx{"us-east-1", {}, "i-1", restore::restore_mode::in_place};
    const auto undo = undo_of(w.ledger, ctx);
    ASSERT_FALSE(undo.empty());
    const bool starts = undo.back() == "aws ec2 start-instances --instance-ids i-1" + at_us_east;
    EXPECT_EQ(starts, std::string(first_state) == "running");
    // Counts over the whole list, because looking at the last command alone would miss a start
    // placed earlier. For a target that was stopped, there must be none.
    EXPECT_EQ(std::count_if(undo.begin(), undo.end(),
                            [](const std::string& u) {
                              return u.find("start-instances") != std::string::npos;
                            }),
              starts ? 1 : 0);
    EXPECT_EQ(
        after_checking_of(w.ledger, ctx),
        (std::vector<std::string>{"aws ec2 delete-volume --volume-id vol-new-1" + at_us_east,
                                  "aws ec2 delete-volume --volume-id vol-new-2" + at_us_east}));
  }
  // Only stopped by this run and not swapped: started again unless it was
  // stopped already.
  for (const char* first_state : {"stopped", "running"}) {
    // No volumes are involved in this part, so the start is the single command there could be: one
    // for a target that was running, none for one that was stopped.
    swap_world w;
    w.inner.describe_instances_op.always([first_state](const auto&) {
      auto reply = described("i-1", {});
      reply.Reservations->front().Instances->front().State = cloud::instance_state{80, first_state};
      return reply;
    });
    w.ec2.describe_instances({{"i-1"}});
    w.ec2.stop_instances({{"i-1"}});
    const restore::report_context ctx{"us-east-1", {}, "i-1", restore::restore_mode::in_place};
    EXPECT_EQ(undo_of(w.ledger, ctx).size(), std::string(first_state) == "running" ? 1u : 0u)
        << first_state;
    EXPECT_THAT(restore::render_change_report(w.ledger, ctx),
                HasSubstr(std::string(first_state) == "running"
                              ? "Instance i-1: stopped by this run\n"
                              : "Instance i-1: stopped, as it was before this run\n"));
  }
}

// The report says which tool made it, for which restore point, when the run
// started and ended and when each change was made; a dry run's report
// carries what it checked.
TEST(change_report, carries_the_version_the_restore_point_the_times_and_the_dry_run) {
  using namespace std::chrono;
  const sys_seconds start = sys_days{year{2027} / 1 / 4} + hours{19} + minutes{20};
  swap_world w;
  int tick = 0;
  // Every reading moves the clock on by 5 seconds. The times below hold only if the ledger reads
  // it once for each change and not for the description: the first change is at 19:20:05 and the
  // eighth, after 8 times 5 seconds, at 19:20:40.
  w.ledger.set_clock([&] { return start + seconds{5 * ++tick}; });
  w.ledger.record_restore_point("2026-12-15 03:00:00");
  in_place_swap(w.ec2);
  restore::report_context ctx{"us-east-1", {}, "i-1", restore::restore_mode::in_place};
  ctx.tool_version = "ostrel_ebs_restore_tool 2.0";
  // The start and end of the run come from the context, while the times of the changes come from
  // the ledger's clock. The end is a fixed 3 minutes after the start.
  ctx.started = start;
  ctx.ended = start + minutes{3};

  const nlohmann::json j = restore::change_report_json(w.ledger, ctx, 0);
  EXPECT_EQ(j.at("tool_version"), "ostrel_ebs_restore_tool 2.0");
  EXPECT_EQ(j.at("restore_point"), "2026-12-15 03:00:00");
  EXPECT_EQ(j.at("started_at"), "2027-01-04T19:20:00Z");
  EXPECT_EQ(j.at("ended_at"), "2027-01-04T19:23:00Z");
  ASSERT_EQ(j.at("changes").size(), 8u);
  EXPECT_EQ(j.at("changes")[0].at("time"), "2027-01-04T19:20:05Z");
  EXPECT_EQ(j.at("changes")[7].at("time"), "2027-01-04T19:20:40Z");
  // No dry run was recorded on this ledger, so the key is there with null.
  EXPECT_TRUE(j.at("dry_run").is_null());

  const std::string text = restore::render_change_report(w.ledger, ctx);
  // rfind with position 0 can match only at the very beginning, so this checks that the report
  // starts with these lines.
  EXPECT_EQ(text.rfind("Changes made by this run:\n"
                       "  Run: ostrel_ebs_restore_tool 2.0; restore point 2026-12-15 03:00:00 UTC; "
                       "started 2027-01-04 19:20:00 UTC; ended 2027-01-04 19:23:00 UTC\n"
                       "  Instance i-1:\n",
                       0),
            0u)
      << text;
  // The stop is the third change, after two creations, and so has the time 3 times 5 seconds after
  // the start.
  EXPECT_THAT(text, HasSubstr("    - stopped at 2027-01-04 19:20:15 UTC\n"));
  EXPECT_THAT(text, HasSubstr("    - volume vol-new-1 created from snap-r in us-east-1a (gp3, 8 "
                              "GiB) at 2027-01-04 19:20:05 UTC\n"));

  // A dry run is recorded as a list of checks, each with the operation, what it is about, the
  // verdict, a message and a note. No change is recorded beside them.
  change_ledger dry;
  dry.record_dry_run(
      {{"StopInstances", "i-1", restore::permission_check::verdict::allowed, "", ""},
       {"AttachVolume", "vol-1 to i-1 as /dev/sdf", restore::permission_check::verdict::refused,
        "UnauthorizedOperation: no", "checked with vol-old"}});
  const nlohmann::json d = restore::change_report_json(dry, ctx, 1).at("dry_run");
  // One refused check out of two is enough to make this false.
  EXPECT_EQ(d.at("all_allowed"), false);
  ASSERT_EQ(d.at("checks").size(), 2u);
  EXPECT_EQ(d.at("checks")[0].at("verdict"), "allowed");
  EXPECT_TRUE(d.at("checks")[0].at("message").is_null());
  EXPECT_EQ(d.at("checks")[1].at("operation"), "AttachVolume");
  EXPECT_EQ(d.at("checks")[1].at("verdict"), "refused");
  EXPECT_EQ(d.at("checks")[1].at("message"), "UnauthorizedOperation: no");
  EXPECT_EQ(d.at("checks")[1].at("note"), "checked with vol-old");
  // The context is the same as above, but this ledger was given no restore point. The value
  // therefore comes from the ledger and not from the context.
  EXPECT_TRUE(restore::change_report_json(dry, ctx, 1).at("restore_point").is_null());
}

// A copy confirmed by EC2, one whose reply was lost and that the run then
// found by its tag, and the same found again after a restart: each copy is
// in the report once, confirmed, with the command that deletes it marked
// for after the check, and nothing is left unknown.
TEST(change_report, each_snapshot_copy_is_listed_once_with_its_deletion_for_after_the_check) {
  fake_ec2 inner;
  // The first copy gets a reply with its ID. Each later one loses its connection, so the ledger
  // cannot know whether it was made.
  inner.copy_snapshot_op.then_return({"snap-copy-r"})
      .always([](const auto&) -> cloud::copy_snapshot_response {
        throw cloud::transport_error("connection reset");
      });
  change_ledger ledger;
  ledger_ec2 ec2(inner, ledger);
  ledger.begin_attempt();
  cloud::copy_snapshot_request r;
  r.SourceRegion = "us-east-1";
  r.SourceSnapshotId = "snap-r";
  ec2.copy_snapshot(r);
  r.SourceSnapshotId = "snap-d";
  EXPECT_ANY_THROW(ec2.copy_snapshot(r));
  ASSERT_EQ(ledger.changes().size(), 2u);
  EXPECT_FALSE(ledger.changes()[1].confirmed);

  // What the run would know after finding the copy: its ID and the source it was made from. The
  // source and its region are what match it to the recorded request, as that one has no copy ID.
  restore::change found;
  found.snapshot_id = "snap-copy-d";
  found.source_snapshot_id = "snap-d";
  found.source_region = "us-east-1";
  // Turns the unknown outcome of snap-d into a confirmed change in its place, instead of adding
  // one.
  ledger.settle_copy(found);
  ledger.begin_attempt();
  // The same copy found again in a second attempt must not make a second entry.
  ledger.settle_copy(found);
  found.snapshot_id = "snap-copy-r";
  found.source_snapshot_id = "snap-r";
  // This copy was confirmed by its reply and never unknown. Finding it must leave the list as it
  // is.
  ledger.settle_copy(found);

  ASSERT_EQ(ledger.changes().size(), 2u);
  for (const auto& c : ledger.changes()) {
    EXPECT_EQ(c.kind, change_kind::snapshot_copied);
    EXPECT_TRUE(c.confirmed);
  }
  // The copies are in us-west-2, the region of the context, and their sources in us-east-1. The
  // deletions must name the first, while the descriptions mention the second.
  const std::string report = restore::render_change_report(
      ledger, {"us-west-2", {}, "i-1", restore::restore_mode::new_clone});
  EXPECT_THAT(report, HasSubstr("  Snapshot copies:\n    - snapshot snap-copy-r copied from "
                                "snap-r of us-east-1 at "));
  EXPECT_THAT(report, HasSubstr("    - snapshot snap-copy-d copied from snap-d of us-east-1 at "));
  EXPECT_THAT(report, Not(HasSubstr("Outcome unknown")));
  EXPECT_THAT(report,
              HasSubstr("  aws ec2 delete-snapshot --snapshot-id snap-copy-r --region us-west-2  "
                        "# after you have checked them: snap-copy-r, copied by this run from "
                        "snap-r of us-east-1\n"
                        "  aws ec2 delete-snapshot --snapshot-id snap-copy-d --region us-west-2  "
                        "# after you have checked them: snap-copy-d, copied by this run from "
                        "snap-d of us-east-1\n"));
  const auto json = restore::change_report_json(
      ledger, {"us-west-2", {}, "i-1", restore::restore_mode::new_clone}, 0);
  EXPECT_EQ(json.at("changes").at(0).at("change"), "snapshot_copied");
  EXPECT_EQ(json.at("changes").at(0).at("source_snapshot_id"), "snap-r");
  EXPECT_EQ(json.at("after_checking_commands").size(), 2u);
  EXPECT_EQ(json.at("after_checking_commands").at(1).at("command"),
            "aws ec2 delete-snapshot --snapshot-id snap-copy-d --region us-west-2");
}

// Each share is reported with its time; one taken back is not in the way
// back, one still in place is, as a remove in its own region and with the
// source's profile, apart from the target account's commands.
TEST(change_report, shares_are_listed_and_the_way_back_removes_those_still_in_place) {
  fake_ec2 inner;
  change_ledger ledger;
  ledger.begin_attempt();
  ledger_ec2 ec2(inner, ledger);
  // Shares or unshares a snapshot, depending on `operation`. The request carries its own region
  // and profile, which the report needs later because they are not those of its context.
  const auto share = [&](const std::string& snapshot, const std::string& operation) {
    cloud::modify_snapshot_attribute_request r;
    r.SnapshotId = snapshot;
    r.OperationType = operation;
    r.UserIds = {"444455556666"};
    r.region = "us-east-1";
    r.profile = "ops";
    ec2.modify_snapshot_attribute(r);
  };
  share("snap-r", "add");
  share("snap-d", "add");
  // Takes back the first share. The ledger keeps both the share and its removal as changes, but
  // the way back must leave snap-r out.
  share("snap-r", "remove");
  cloud::modify_snapshot_attribute_request dry;
  dry.SnapshotId = "snap-x";
  dry.OperationType = "add";
  dry.DryRun = true;
  ec2.modify_snapshot_attribute(dry);  // a check, not a change

  // Two shares and one removal. The dry-run request for snap-x must not be the fourth.
  ASSERT_EQ(ledger.changes().size(), 3u);
  // The region and profile differ from those of the shares, so a remove command built from the
  // context would be seen at once.
  const restore::report_context ctx{"us-west-2", std::string("dr"), "i-1",
                                    restore::restore_mode::new_clone};
  const std::string report = restore::render_change_report(ledger, ctx);
  EXPECT_THAT(report, HasSubstr("  Snapshot shares:\n    - snapshot snap-r of us-east-1 shared "
                                "with account 444455556666 at "));
  EXPECT_THAT(report, HasSubstr("    - share of snapshot snap-r with account 444455556666 "
                                "removed at "));
  // Matches the start of the remove command for snap-r, not the lines that list its share, which
  // are meant to be there.
  EXPECT_THAT(report, Not(HasSubstr("--snapshot-id snap-r --attribute")));
  EXPECT_THAT(report, HasSubstr("To go back (printed only, nothing was run; nothing was deleted):\n"
                                "  aws ec2 modify-snapshot-attribute --snapshot-id snap-d "
                                "--attribute createVolumePermission --operation-type remove "
                                "--user-ids 444455556666 --region us-east-1 --profile ops\n"));
  const auto json = restore::change_report_json(ledger, ctx, 1);
  EXPECT_EQ(json.at("changes").at(0).at("change"), "snapshot_shared");
  EXPECT_EQ(json.at("changes").at(0).at("account_id"), "444455556666");
  EXPECT_EQ(json.at("changes").at(2).at("change"), "share_removed");
  // Only snap-d is still shared, so one command is left. Unlike the deletion of a copy, it is a
  // plain undo command and needs no check first.
  EXPECT_EQ(json.at("undo_commands").size(), 1u);
}

}  // namespace
