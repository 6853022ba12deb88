// Whether a change's request went out, as the failure that ends the call
// says it: an interrupt or a connection failure before any attempt went out
// says "not sent", so that the change ledger records nothing for it; once an
// attempt went out, whatever ends the call says "sent".
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "cloud/ec2_client_internal.h"
#include "ec2_fixture.h"
#include "ec2_samples.h"

namespace cloud {
namespace {

using testing_support::fixed_credentials;
using testing_support::test_keys;

// What one attempt meets in the transport.
enum class attempt_end {
  interrupted_before_send,  // the check threw before the request's bytes went out
  interrupted_after_send,   // the check threw while the reply was awaited
  refused,                  // no connection: nothing went out
  reset_after_send,         // the connection dropped after the request went out
};

struct scripted : http_transport {
  std::deque<attempt_end> script;
  int sends = 0;
  http_response send(const http_request&) override {
    ++sends;
    const attempt_end end = script.empty() ? attempt_end::refused : script.front();
    if (!script.empty()) script.pop_front();
    switch (end) {
      case attempt_end::interrupted_before_send:
      case attempt_end::interrupted_after_send: {
        base::interrupted e;
        e.request_sent = end == attempt_end::interrupted_after_send;
        throw e;
      }
      case attempt_end::refused:
      case attempt_end::reset_after_send: {
        transport_error e("connection failed");
        e.request_sent = end == attempt_end::reset_after_send;
        throw e;
      }
    }
    throw std::logic_error("unreachable");
  }
};

struct change_call {
  const char* operation;
  std::function<void(ec2_api&)> call;
};

const change_call change_calls[] = {
    {"RunInstances", [](ec2_api& ec2) { ec2.run_instances({}); }},
    {"CreateVolume",
     [](ec2_api& ec2) {
       ec2.create_volume({"us-east-1a", "snap-1", "gp3", 8, {}, {}, {}, {}});
     }},
    {"StopInstances", [](ec2_api& ec2) { ec2.stop_instances({{"i-1"}}); }},
    {"DetachVolume", [](ec2_api& ec2) { ec2.detach_volume({"vol-1"}); }},
    {"AttachVolume",
     [](ec2_api& ec2) {
       ec2.attach_volume({"/dev/sdf", "i-1", "vol-1"});
     }},
    {"ModifyInstanceAttribute",
     [](ec2_api& ec2) {
       ec2.modify_instance_attribute({"i-1", "blockDeviceMapping", {}});
     }},
    {"StartInstances", [](ec2_api& ec2) { ec2.start_instances({{"i-1"}}); }},
};

struct sent_case {
  const char* name;
  bool pressed_before;  // Ctrl-C pending before the call begins
  std::vector<attempt_end> attempts;
  bool interrupt;  // the call ends with an interrupt, else with a transport error
  bool sent;
};

const sent_case sent_cases[] = {
    {"interrupt_before_the_call", true, {}, true, false},
    {"interrupt_in_the_transport_before_send",
     false,
     {attempt_end::interrupted_before_send},
     true,
     false},
    {"interrupt_after_send", false, {attempt_end::interrupted_after_send}, true, true},
    {"lost_then_interrupt_before_the_retry_is_sent",
     false,
     {attempt_end::reset_after_send, attempt_end::interrupted_before_send},
     true,
     true},
    {"every_attempt_refused", false, {attempt_end::refused, attempt_end::refused}, false, false},
    {"refused_then_lost",
     false,
     {attempt_end::refused, attempt_end::reset_after_send},
     false,
     true},
    {"lost_then_refused",
     false,
     {attempt_end::reset_after_send, attempt_end::refused},
     false,
     true},
};

TEST(ec2_request_sent, each_change_says_whether_its_request_went_out) {
  for (const change_call& op : change_calls) {
    for (const sent_case& c : sent_cases) {
      SCOPED_TRACE(std::string(op.operation) + " " + c.name);
      auto t = std::make_unique<scripted>();
      scripted* transport = t.get();
      transport->script.assign(c.attempts.begin(), c.attempts.end());
      ec2_client_settings s;
      s.region = "us-east-1";
      s.endpoint = "https://ec2.us-east-1.amazonaws.com";
      s.max_attempts = static_cast<int>(std::max<std::size_t>(1, c.attempts.size()));
      s.hooks.sleep = [](std::chrono::milliseconds) {};
      s.hooks.check_interrupt = [&] {
        if (c.pressed_before) throw base::interrupted();
      };
      s.random = [] { return 0.0; };
      s.new_client_token = [] { return std::string("token-1"); };
      auto ec2 = make_ec2_client_from_parts(
          std::move(s), std::make_unique<fixed_credentials>(test_keys), std::move(t));
      try {
        op.call(*ec2);
        ADD_FAILURE() << "the call went through";
      } catch (const base::interrupted& e) {
        EXPECT_TRUE(c.interrupt);
        EXPECT_EQ(e.request_sent, c.sent);
      } catch (const transport_error& e) {
        EXPECT_FALSE(c.interrupt) << e.what();
        EXPECT_EQ(e.request_sent, c.sent) << e.what();
      }
      // The lookups after a lost reply come on top of the scripted attempts;
      // the interrupt or failure above still names the change's own request.
      if (c.pressed_before)
        EXPECT_EQ(transport->sends, 0);
      else
        EXPECT_GE(transport->sends, static_cast<int>(c.attempts.size()));
    }
  }
}

}  // namespace
}  // namespace cloud
