// Changes whose replies go missing, and the bounds the client keeps whatever
// the service sends: an attach or detach whose retry is refused because the
// first attempt went through, instances and volumes named after every reply
// was lost, a Ctrl-C during a change, the backoff delays and the listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <deque>
#include <limits>
#include <variant>

#include "cloud/change_outcome.h"
#include "cloud/ec2_wire.h"
#include "ec2_fixture.h"
#include "ec2_samples.h"

namespace cloud {
namespace {

using testing::HasSubstr;
using testing_support::fixed_credentials;
using testing_support::test_keys;

// Runs the EC2 client on a transport that replays a script, so each test decides which replies
// arrive, which are lost and when the operator interrupts. A test usually builds the client with
// change_test::client(), fills the script through the borrowed transport pointer, makes its calls,
// then checks the requests sent, the delays asked for, the interrupts held and the error or log
// text. The fixture replaces sleep, clock, random draw and token generation, so its clients
// neither wait nor depend on the time of day. The last test needs no client: it compares two
// readers of one DescribeVolumes reply.
struct operator_interrupt {};

// Answers from a script and keeps every request's parameters. A step may
// instead throw from send(), or run the request's interrupt check first
// (the operator pressing Ctrl-C while the request is in flight).
struct scripted_transport : http_transport {
  struct lost {};  // the connection drops without a reply
  using step = std::variant<http_response, lost>;
  std::deque<step> script;
  std::vector<query_params> sent;
  std::function<void(const http_request&)> in_flight;
  // The reply once the script has run out. The client retries a 500, so with an empty script every
  // attempt of a call fails, which the backoff test relies on to use up its 80 attempts.
  http_response always{500, {}, samples::internal_error};

  http_response send(const http_request& request) override {
    sent.push_back(parse_form(request.body));
    // Runs after the request is recorded and before the script is looked at. An interrupt thrown
    // here therefore still leaves the request in sent, and a hook may push the reply to the very
    // request it is handling, as the paging test does.
    if (in_flight) in_flight(request);
    if (script.empty()) return always;
    step s = std::move(script.front());
    script.pop_front();
    // The request is already in sent at this point, so the client is left as it would be on a real
    // network: it cannot tell whether the service acted on it.
    if (std::holds_alternative<lost>(s)) throw transport_error("Connection reset by peer");
    return std::get<http_response>(s);
  }

  // Reduces the recorded requests to their Action values in sending order. Retries and follow-up
  // lookups are separate entries, so one comparison shows both how many attempts were made and
  // whether a lookup came after them.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& p : sent)
      for (const auto& [k, v] : p)
        if (k == "Action") out.push_back(v);
    return out;
  }
};

// Returns the first value under the key. A missing key gives "<absent>" rather than an empty
// string, so an expectation can tell a parameter that was left out from one sent blank.
std::string param(const query_params& p, const std::string& key) {
  for (const auto& [k, v] : p)
    if (k == key) return v;
  return "<absent>";
}

http_response ok(std::string body) { return {200, {}, std::move(body)}; }
// A definite refusal: the 400 carries the given code, and the client is expected to stop there
// instead of retrying. The code is repeated in the message so that a failing test's output shows
// which refusal was thrown.
http_response refused(const std::string& code) {
  return {400,
          {},
          "<Response><Errors><Error><Code>" + code + "</Code><Message>refused as " + code +
              "</Message></Error></Errors><RequestID>r-1</RequestID></Response>"};
}
// Retried like a server error, yet it says that the request was turned away. A VolumeInUse after
// it cannot be the echo of the client's own attach, so the table below expects no lookup in that
// case.
http_response throttled() { return {503, {}, samples::request_limit_exceeded}; }
// Unlike throttling, this leaves open whether the change was carried out, so a refusal of the next
// attempt has to be checked against the volume.
http_response server_error() { return {500, {}, samples::internal_error}; }

// One volume as DescribeVolumes shows it, with at most one attachment.
std::string volumes_reply(const std::string& state, const std::string& instance = "",
                          const std::string& device = "", const std::string& attachment = "",
                          const std::string& created = "2026-12-19T03:00:00.000Z",
                          const std::string& id = "vol-new") {
  std::string attachments;
  // Without an instance the attachment set stays empty, which is how the table describes a volume
  // that has become available.
  if (!instance.empty())
    attachments = "<item><volumeId>" + id + "</volumeId><instanceId>" + instance +
                  "</instanceId><device>" + device + "</device><status>" + attachment +
                  "</status></item>";
  return "<DescribeVolumesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><volumeSet>"
         "<item><volumeId>" +
         id + "</volumeId><status>" + state + "</status><createTime>" + created +
         "</createTime><attachmentSet>" + attachments +
         "</attachmentSet></item></volumeSet></DescribeVolumesResponse>";
}

struct change_test : testing::Test {
  // Builds a client around a fresh scripted transport. The profile and the attempt count are
  // copied here, so a test must set named_profile before calling; pressed, draw and
  // interrupt_during_sleep are read through the fixture at each hook call and may change later.
  std::unique_ptr<ec2_api> client(int max_attempts = 3) {
    auto t = std::make_unique<scripted_transport>();
    // Taken before ownership moves on below. Each call to client() points transport at the newest
    // script, so a test that builds a second client can no longer reach the first one's requests
    // through it.
    transport = t.get();
    ec2_client_settings s;
    s.region = "us-east-1";
    s.named_profile = named_profile;
    s.endpoint = "https://ec2.us-east-1.amazonaws.com";
    s.max_attempts = max_attempts;
    // Records the delay first and throws second, so an interrupted backoff still shows up in
    // delays. No time passes either way.
    s.hooks.sleep = [this](std::chrono::milliseconds d) {
      delays.push_back(d);
      if (interrupt_during_sleep) throw operator_interrupt{};
    };
    // The plain check gives way at the first Ctrl-C. It guards reads and changes that have not
    // been sent yet.
    s.hooks.check_interrupt = [this] {
      if (pressed > 0) throw operator_interrupt{};
    };
    if (with_hold) {
      // The check for a change already on its way: one press is noted in held_for and tolerated,
      // and the second one throws. With pressed at 1 the call goes on to its reply; with 2 it is
      // abandoned.
      s.hooks.hold_interrupt = [this](const std::string& operation) {
        held_for.push_back(operation);
        if (pressed > 1) throw operator_interrupt{};
      };
      s.hooks.end_hold = [this] { ++holds_ended; };
    }
    s.random = [this] { return draw; };
    s.new_client_token = [] { return std::string("token-1"); };
    // Fixed at 03:05:00 UTC on 19 December 2026. The lost CreateVolume test places its two volumes
    // 18 days before and one second after this moment, so changing the clock means changing those
    // times too.
    s.clock = [] {
      return std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + std::chrono::hours(3) +
             std::chrono::minutes(5);
    };
    return make_ec2_client_from_parts(std::move(s), std::make_unique<fixed_credentials>(test_keys),
                                      std::move(t));
  }

  scripted_transport* transport = nullptr;
  std::optional<std::string> named_profile;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::string> held_for;
  int holds_ended = 0;
  int pressed = 0;
  bool with_hold = true;
  bool interrupt_during_sleep = false;
  double draw = 0.0;
};

// ---- attach and detach after a retry ------------------------------------

struct echo_case {
  const char* name;
  bool attach;  // AttachVolume, else DetachVolume
  std::vector<scripted_transport::step> replies;
  bool succeeds;
  std::vector<std::string> actions;  // what the client sent, in order
};

using lost = scripted_transport::lost;

// Each case scripts the replies to a single call for vol-new, with attaches going to /dev/sdf on
// i-t. A lookup is expected only if an earlier attempt may have gone through and the refusal is
// one that such an attempt would cause. For example, a lost reply, then VolumeInUse, then a volume
// attached to i-t as /dev/sdf is success; the same volume shown as /dev/sdg is a failure. A detach
// counts as done when the volume is available or detaching.
std::vector<echo_case> echo_cases() {
  const std::vector<std::string> retried_then_looked = {"AttachVolume", "AttachVolume",
                                                        "DescribeVolumes"};
  const std::vector<std::string> detach_looked = {"DetachVolume", "DetachVolume",
                                                  "DescribeVolumes"};
  return {
      {"attach_lost_then_in_use_and_attached_here",
       true,
       {lost{}, refused("VolumeInUse"), ok(volumes_reply("in-use", "i-t", "/dev/sdf", "attached"))},
       true,
       retried_then_looked},
      {"attach_server_error_then_incorrect_state_while_attaching",
       true,
       {server_error(), refused("IncorrectState"),
        ok(volumes_reply("in-use", "i-t", "/dev/sdf", "attaching"))},
       true,
       retried_then_looked},
      {"attach_lost_then_in_use_on_another_instance",
       true,
       {lost{}, refused("VolumeInUse"),
        ok(volumes_reply("in-use", "i-other", "/dev/sdf", "attached"))},
       false,
       retried_then_looked},
      {"attach_lost_then_in_use_under_another_device",
       true,
       {lost{}, refused("VolumeInUse"), ok(volumes_reply("in-use", "i-t", "/dev/sdg", "attached"))},
       false,
       retried_then_looked},
      {"attach_lost_then_in_use_while_detaching",
       true,
       {lost{}, refused("VolumeInUse"),
        ok(volumes_reply("in-use", "i-t", "/dev/sdf", "detaching"))},
       false,
       retried_then_looked},
      {"attach_refused_at_the_first_attempt",
       true,
       {refused("VolumeInUse")},
       false,
       {"AttachVolume"}},
      {"attach_throttled_then_in_use",
       true,
       {throttled(), refused("VolumeInUse")},
       false,
       {"AttachVolume", "AttachVolume"}},
      {"attach_lost_then_another_refusal",
       true,
       {lost{}, refused("InvalidVolume.ZoneMismatch")},
       false,
       {"AttachVolume", "AttachVolume"}},
      {"attach_lost_then_in_use_and_the_lookup_fails",
       true,
       {lost{}, refused("VolumeInUse"), refused("UnauthorizedOperation")},
       false,
       retried_then_looked},
      {"detach_lost_then_incorrect_state_and_available",
       false,
       {lost{}, refused("IncorrectState"), ok(volumes_reply("available"))},
       true,
       detach_looked},
      {"detach_lost_then_not_found_while_detaching",
       false,
       {lost{}, refused("InvalidAttachment.NotFound"),
        ok(volumes_reply("in-use", "i-t", "/dev/sdf", "detaching"))},
       true,
       detach_looked},
      {"detach_lost_then_not_found_but_still_attached",
       false,
       {lost{}, refused("InvalidAttachment.NotFound"),
        ok(volumes_reply("in-use", "i-t", "/dev/sdf", "attached"))},
       false,
       detach_looked},
      {"detach_refused_at_the_first_attempt",
       false,
       {refused("IncorrectState")},
       false,
       {"DetachVolume"}},
      {"detach_lost_then_in_use_is_no_echo",
       false,
       {lost{}, refused("VolumeInUse")},
       false,
       {"DetachVolume", "DetachVolume"}},
  };
}

class echo_test : public change_test, public testing::WithParamInterface<echo_case> {};

TEST_P(echo_test, a_refused_retry_is_success_only_when_the_volume_shows_the_change) {
  const echo_case& c = GetParam();
  auto ec2 = client();
  // Filled after client(), because that call creates the transport the script belongs to.
  transport->script.assign(c.replies.begin(), c.replies.end());
  auto run = [&] {
    if (c.attach)
      ec2->attach_volume({"/dev/sdf", "i-t", "vol-new"});
    else
      ec2->detach_volume({"vol-new"});
  };
  if (c.succeeds) {
    EXPECT_NO_THROW(run());
  } else {
    EXPECT_THROW(run(), service_error);
  }
  EXPECT_EQ(transport->actions(), c.actions);
  // A third request exists only in the cases that reach the lookup, and it must ask about the
  // volume being changed. The size check also keeps sent[2] within bounds for the shorter cases.
  if (c.actions.size() == 3) {
    EXPECT_EQ(param(transport->sent[2], "VolumeId.1"), "vol-new");
  }
}

INSTANTIATE_TEST_SUITE_P(table, echo_test, testing::ValuesIn(echo_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every reply lost ------------------------------------------------------

TEST_F(change_test, a_launch_whose_replies_are_all_lost_is_looked_up_by_its_client_token) {
  auto ec2 = client();
  // Three attempts use up the first three steps, and the fourth answers the lookup. The error
  // thrown is still that of the last attempt, "Connection reset by peer", with the instance found
  // added to its text.
  transport->script = {lost{}, server_error(), lost{}, ok(samples::describe_instances)};
  try {
    ec2->run_instances({});
    FAIL() << "no error";
  } catch (const transport_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("An error occurred when calling the RunInstances operation: "
                                    "Connection reset by peer"));
    EXPECT_THAT(e.what(), HasSubstr("EC2 launched instance i-1234567890abcdef0 for this request "
                                    "(client token token-1)"));
  }
  ASSERT_EQ(transport->sent.size(), 4u);
  // The same token on every attempt is what makes the launch safe to repeat, and it gives the
  // lookup something to filter on.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(param(transport->sent[i], "ClientToken"), "token-1");
  EXPECT_EQ(param(transport->sent[3], "Action"), "DescribeInstances");
  EXPECT_EQ(param(transport->sent[3], "Filter.1.Name"), "client-token");
  EXPECT_EQ(param(transport->sent[3], "Filter.1.Value.1"), "token-1");
}

TEST_F(change_test, a_failed_lookup_after_lost_launch_replies_says_how_to_find_out) {
  auto ec2 = client();
  // Here the lookup is refused as well. The caller must still get the launch's transport_error,
  // not the lookup's service_error, with a command that answers the open question by hand.
  transport->script = {lost{}, lost{}, lost{}, refused("UnauthorizedOperation")};
  try {
    ec2->run_instances({});
    FAIL() << "no error";
  } catch (const transport_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("whether an instance was launched is unknown; to find out: aws "
                                    "ec2 --region us-east-1 describe-instances --filters "
                                    "Name=client-token,Values=token-1"));
  }
}

TEST_F(change_test, a_launch_refused_outright_is_not_looked_up) {
  auto ec2 = client();
  // The first reply is lost, but the retry gets a definite refusal whose code is no sign of an
  // earlier success. That answer stands, so two RunInstances requests go out and no
  // DescribeInstances follows.
  transport->script = {lost{}, refused("UnauthorizedOperation")};
  EXPECT_THROW(ec2->run_instances({}), service_error);
  EXPECT_EQ(transport->actions(), (std::vector<std::string>{"RunInstances", "RunInstances"}));
}

TEST_F(change_test, a_volume_whose_replies_are_all_lost_is_named_from_its_snapshot_and_zone) {
  auto ec2 = client();
  // Both volumes match the snapshot and zone filters, so the filters alone do not settle which one
  // this call made. Only vol-made, created at 03:05:01 against a clock of 03:05:00, may be named;
  // vol-old dates from 1 December.
  const std::string two =
      "<DescribeVolumesResponse><volumeSet>"
      "<item><volumeId>vol-old</volumeId><status>available</status>"
      "<createTime>2026-12-01T00:00:00.000Z</createTime></item>"
      "<item><volumeId>vol-made</volumeId><status>creating</status>"
      "<createTime>2026-12-19T03:05:01.000Z</createTime></item>"
      "</volumeSet></DescribeVolumesResponse>";
  transport->script = {server_error(), server_error(), lost{}, ok(two)};
  create_volume_request r;
  r.AvailabilityZone = "us-east-1b";
  r.SnapshotId = "snap-1";
  try {
    ec2->create_volume(r);
    FAIL() << "no error";
  } catch (const transport_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("when calling the CreateVolume operation"));
    EXPECT_THAT(e.what(), HasSubstr("EC2 created volume vol-made from snap-1"));
    EXPECT_THAT(e.what(), testing::Not(HasSubstr("vol-old")));
  }
  ASSERT_EQ(transport->sent.size(), 4u);
  EXPECT_EQ(param(transport->sent[3], "Filter.1.Name"), "snapshot-id");
  EXPECT_EQ(param(transport->sent[3], "Filter.1.Value.1"), "snap-1");
  EXPECT_EQ(param(transport->sent[3], "Filter.2.Name"), "availability-zone");
  EXPECT_EQ(param(transport->sent[3], "Filter.2.Value.1"), "us-east-1b");
}

// ---- Ctrl-C during a change ------------------------------------------------

struct captured_log {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> logger;
  captured_log() {
    // spdlog refuses to register a second logger under a name in use, so one left from elsewhere
    // has to go first.
    spdlog::drop("ostrel-ebs-restore-tool");
    logger = std::make_shared<spdlog::logger>("ostrel-ebs-restore-tool", sink);
    // Level and message only: with no timestamp in the line, tests can match text such as "warning
    // RunInstances was abandoned".
    logger->set_pattern("%l %v");
    spdlog::register_logger(logger);
  }
  ~captured_log() { spdlog::drop("ostrel-ebs-restore-tool"); }
  std::string text() const {
    std::string out;
    for (const auto& line : sink->last_formatted()) out += line;
    return out;
  }
};

TEST_F(change_test, a_first_ctrl_c_during_a_change_waits_for_the_reply) {
  auto ec2 = client();
  // The press comes while the request is in flight. The hook then runs the request's own check,
  // which for a change must lead to hold_interrupt: with pressed at 1 it returns, and the scripted
  // reply is delivered as usual.
  transport->in_flight = [this](const http_request& request) {
    pressed = 1;
    ASSERT_TRUE(request.check_interrupt) << "a change needs its own interrupt check";
    request.check_interrupt();  // as the transport would while waiting
  };
  transport->script = {ok(samples::run_instances)};
  run_instances_response r = ec2->run_instances({});
  ASSERT_TRUE(r.Instances && !r.Instances->empty());
  EXPECT_EQ(r.Instances->front().InstanceId, "i-0newinstance000");
  EXPECT_EQ(held_for, std::vector<std::string>{"RunInstances"});
  EXPECT_EQ(holds_ended, 1);
  // The interrupt is still pending for whatever comes next.
  EXPECT_THROW(ec2->describe_volumes({{"vol-1"}}), operator_interrupt);
}

TEST_F(change_test, a_second_ctrl_c_abandons_the_change_and_says_how_to_find_out) {
  captured_log log;
  auto ec2 = client();
  transport->in_flight = [this](const http_request& request) {
    // Jumps straight to two presses, so the first run of the check throws. The scripted reply
    // stays unread, since in_flight runs before the script is consulted.
    pressed = 2;
    request.check_interrupt();
  };
  transport->script = {ok(samples::run_instances)};
  EXPECT_THROW(ec2->run_instances({}), operator_interrupt);
  // The hold has to be ended when the call is abandoned too, not just when a reply arrives.
  EXPECT_EQ(holds_ended, 1);
  EXPECT_THAT(log.text(),
              HasSubstr("warning RunInstances was abandoned before EC2 answered: whether EC2 "
                        "carried it out is unknown. To find out: aws ec2 --region us-east-1 "
                        "describe-instances --filters Name=client-token,Values=token-1"));
}

TEST_F(change_test, a_ctrl_c_while_a_change_backs_off_retries_at_once_and_a_second_abandons) {
  auto ec2 = client();
  // Makes the backoff end by throwing, as a sleep cut short by Ctrl-C does. With one press the
  // client must swallow that and send the second attempt; with two it must give up and log how to
  // find out.
  interrupt_during_sleep = true;
  transport->script = {lost{}, ok(samples::detach_volume)};
  // Pressed once the first attempt is out; the backoff's sleep then ends.
  transport->in_flight = [this](const http_request&) { pressed = 1; };
  EXPECT_NO_THROW(ec2->detach_volume({"vol-1"}));
  EXPECT_EQ(transport->sent.size(), 2u);
  EXPECT_THAT(held_for, testing::Each(testing::Eq("DetachVolume")));
  EXPECT_FALSE(held_for.empty());

  captured_log log;
  // The same client and fixture serve the second half, so the press count goes back to zero.
  // Otherwise the new call would stop before its first request.
  pressed = 0;
  transport->script = {lost{}};
  transport->in_flight = [this](const http_request&) { pressed = 2; };
  EXPECT_THROW(ec2->detach_volume({"vol-2"}), operator_interrupt);
  EXPECT_THAT(log.text(),
              HasSubstr("To find out: aws ec2 --region us-east-1 describe-volumes --volume-ids "
                        "vol-2"));
}

// The commands that find out go to the account the call went to: the
// profile named, when one was, as well as the region.
TEST_F(change_test, the_commands_that_find_out_name_the_profile_that_was_named) {
  // The space forces the printed command to quote the name; unquoted, a shell would take "team" as
  // a separate argument.
  named_profile = "ops team";
  const std::string tail = "aws ec2 --region us-east-1 --profile 'ops team' ";
  {
    captured_log log;
    auto ec2 = client();
    transport->script = {lost{}};
    transport->in_flight = [this](const http_request&) { pressed = 2; };
    EXPECT_THROW(ec2->detach_volume({"vol-2"}), operator_interrupt);
    EXPECT_THAT(log.text(),
                HasSubstr("To find out: " + tail + "describe-volumes --volume-ids vol-2"));
  }
  // The second client brings a new transport without an in_flight hook, so the press count is all
  // that is left to clear from the first half.
  pressed = 0;
  auto ec2 = client();
  transport->script = {lost{}, lost{}, lost{}, refused("UnauthorizedOperation")};
  try {
    ec2->run_instances({});
    FAIL() << "no error";
  } catch (const transport_error& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("to find out: " + tail +
                          "describe-instances --filters Name=client-token,Values=token-1"));
  }
}

TEST_F(change_test, reads_and_changes_not_yet_sent_stop_at_once) {
  auto ec2 = client();
  // Pressed before either call, so nothing is in doubt yet: the change stops as readily as the
  // read, with no request sent and no hold taken.
  pressed = 1;
  EXPECT_THROW(ec2->describe_volumes({{"vol-1"}}), operator_interrupt);
  EXPECT_THROW(ec2->stop_instances({{"i-1"}}), operator_interrupt);
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_TRUE(held_for.empty());

  pressed = 0;
  transport->in_flight = [](const http_request& request) {
    EXPECT_FALSE(request.check_interrupt) << "a read is abandoned by the transport's own check";
  };
  transport->script = {ok(samples::describe_volumes)};
  ec2->describe_volumes({{"vol-1"}});
}

// ---- bounds --------------------------------------------------------------

// Whatever the attempt count allows and whatever the random draw gives, each
// delay lies in [0, 20 s]; the doubling reaches the cap and stays there.
struct backoff_case {
  const char* name;
  double draw;
  long long first_ms;
  long long last_ms;
};

class backoff_test : public change_test, public testing::WithParamInterface<backoff_case> {};

TEST_P(backoff_test, every_delay_of_80_attempts_lies_between_zero_and_twenty_seconds) {
  const backoff_case& c = GetParam();
  // Read through the fixture by the random hook, so every one of the 79 draws gives this same
  // value. That is why the delays can be expected not to shrink from one retry to the next.
  draw = c.draw;
  auto ec2 = client(80);
  EXPECT_THROW(ec2->describe_volumes({{"vol-1"}}), service_error);
  // One delay between each pair of attempts and none after the last, hence 79 for 80 attempts.
  ASSERT_EQ(delays.size(), 79u);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(delays[i].count(), 0) << "retry " << i + 1;
    EXPECT_LE(delays[i].count(), 20'000) << "retry " << i + 1;
    if (i > 0) {
      EXPECT_GE(delays[i], delays[i - 1]) << "retry " << i + 1;
    }
  }
  EXPECT_EQ(delays.front().count(), c.first_ms);
  EXPECT_EQ(delays.back().count(), c.last_ms);
}

// The first delay is the draw times one second, rounded to milliseconds and limited to 0 to 1000:
// 0.5 gives 500, 0.9999 gives 1000, 7.5 and infinity give 1000, and negative or not-a-number draws
// give 0. A draw of 1e-12 starts at 0, but 78 doublings carry it far past the cap, so it ends at
// 20,000.
INSTANTIATE_TEST_SUITE_P(
    table, backoff_test,
    testing::Values(
        backoff_case{"zero", 0.0, 0, 0}, backoff_case{"half", 0.5, 500, 20'000},
        backoff_case{"almost_one", 0.9999, 1000, 20'000}, backoff_case{"tiny", 1e-12, 0, 20'000},
        backoff_case{"above_one", 7.5, 1000, 20'000}, backoff_case{"negative", -3.0, 0, 0},
        backoff_case{"not_a_number", std::numeric_limits<double>::quiet_NaN(), 0, 0},
        backoff_case{"infinite", std::numeric_limits<double>::infinity(), 1000, 20'000}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty token leaves the nextToken element out altogether, which marks the last page.
std::string volumes_page(const std::string& next) {
  return "<DescribeVolumesResponse><volumeSet/>" +
         (next.empty() ? std::string() : "<nextToken>" + next + "</nextToken>") +
         "</DescribeVolumesResponse>";
}

TEST_F(change_test, listings_end_on_a_token_seen_before_and_after_ten_thousand_pages) {
  struct listing_case {
    const char* name;
    std::function<std::string(int page)> next;  // the token page N hands out
    std::size_t pages_asked;
    const char* error;
  };
  // The alternating case hands out A, B, A and must stop at page 3, although no token comes twice
  // in a row; comparing with the previous token alone would miss it. The two long cases fix the
  // limit from both sides: page 10,000 may be the last, but a token on it asking for more is an
  // error.
  const std::vector<listing_case> cases = {
      {"alternating", [](int n) { return n % 2 ? "A" : "B"; }, 3, "returned before"},
      {"back_to_the_first", [](int n) { return n < 5 ? "t" + std::to_string(n) : "t1"; }, 5,
       "returned before"},
      {"endless", [](int n) { return "t" + std::to_string(n); }, 10'000, "beyond 10000 pages"},
      {"ends_at_the_limit", [](int n) { return n < 10'000 ? "t" + std::to_string(n) : ""; }, 10'000,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ec2 = client();
    int page = 0;
    // Queues the reply to the request now being sent, so the script holds one page at a time
    // however long the listing runs.
    transport->in_flight = [&](const http_request&) {
      ++page;
      transport->script.push_back(ok(volumes_page(c.next(page))));
    };
    if (c.error) {
      try {
        ec2->describe_volumes({});
        ADD_FAILURE() << "no error";
      } catch (const response_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("DescribeVolumes"));
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
    } else {
      EXPECT_NO_THROW(ec2->describe_volumes({}));
    }
    EXPECT_EQ(transport->sent.size(), c.pages_asked);
  }
}

TEST_F(change_test, a_reply_too_large_is_not_retried) {
  struct too_large_transport : http_transport {
    int sent = 0;
    http_response send(const http_request&) override {
      ++sent;
      throw reply_too_large("the reply is longer than the limit of 1073741824 bytes");
    }
  };
  auto t = std::make_unique<too_large_transport>();
  // Kept because the client takes over the transport, while the number of sends is read after the
  // call.
  too_large_transport* raw = t.get();
  ec2_client_settings s;
  s.region = "us-east-1";
  s.endpoint = "https://ec2.us-east-1.amazonaws.com";
  s.hooks.sleep = [](std::chrono::milliseconds) {};
  auto ec2 = make_ec2_client_from_parts(
      std::move(s), std::make_unique<fixed_credentials>(test_keys), std::move(t));
  // The error must keep its type and gain the operation's name. A single send shows that it is not
  // treated like a lost connection, which would be retried.
  try {
    ec2->describe_snapshots({});
    FAIL() << "no error";
  } catch (const reply_too_large& e) {
    EXPECT_THAT(e.what(), HasSubstr("when calling the DescribeSnapshots operation: the reply is "
                                    "longer than the limit"));
  }
  EXPECT_EQ(raw->sent, 1);
}

// The facts that decide whether a refused retry was an echo come from the
// same reply the EC2 reader reads: both must see the same texts, blank
// values included, or the two could disagree about a volume's state.
TEST(volume_facts, read_the_texts_the_ec2_reply_reader_reads) {
  // The raw string is broken off around "\r" because an escape has no effect inside one. A
  // carriage return as the whole status, two spaces as the device and one as the attachment's
  // status are texts that a reader trimming whitespace would turn into nothing.
  const std::string body =
      R"(<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>r</requestId>
  <volumeSet>
    <item>
      <volumeId>vol-1</volumeId>
      <status>)"
      "\r"
      R"(</status>
      <attachmentSet>
        <item><volumeId>vol-1</volumeId><instanceId>i-1</instanceId><device>  </device><status> </status></item>
      </attachmentSet>
    </item>
  </volumeSet>
</DescribeVolumesResponse>)";
  const auto facts = change_outcome::read_volume_facts(body);
  const auto volumes = wire::read_describe_volumes(body).response.Volumes.value();
  ASSERT_EQ(facts.size(), 1u);
  ASSERT_EQ(volumes.size(), 1u);
  // The fallback "(none)" makes a field that the EC2 reader reports as absent differ from a blank
  // one, so the comparison fails if only one of the two readers drops the text.
  EXPECT_EQ(facts[0].state, volumes[0].State.value_or("(none)"));
  EXPECT_NE(facts[0].state, "");
  const auto attachments = volumes[0].Attachments.value();
  ASSERT_EQ(facts[0].attachments.size(), 1u);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(facts[0].attachments[0].device, attachments[0].Device.value_or("(none)"));
  EXPECT_EQ(facts[0].attachments[0].device, "  ");
  EXPECT_EQ(facts[0].attachments[0].state, attachments[0].State.value_or("(none)"));
}

}  // namespace
}  // namespace cloud
