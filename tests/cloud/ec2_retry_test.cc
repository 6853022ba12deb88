// Retry behaviour over an in-memory transport: transport failures, the
// standard mode's retry quota, and failures that must not be retried.
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "ec2_fixture.h"
#include "ec2_samples.h"

namespace cloud {
namespace {

using testing_support::fixed_credentials;
using testing_support::test_keys;

// Answers from a script: a reply, or an exception to throw from send().
struct scripted_transport : http_transport {
  using step = std::variant<http_response, std::exception_ptr>;
  // Steps are used up from the front, one per send(). A test may assign a new script between
  // calls.
  std::deque<step> script;
  int sent = 0;
  // The answer once the script is empty: an HTTP 500 with an InternalError body, so a test without
  // a script sees a service that keeps failing.
  http_response always{500, {}, samples::internal_error};

  bool fresh_every_time = true;

  http_response send(const http_request& request) override {
    ++sent;
    fresh_every_time = fresh_every_time && request.fresh_connection;
    if (script.empty()) return always;
    step s = std::move(script.front());
    script.pop_front();
    if (auto* e = std::get_if<std::exception_ptr>(&s)) std::rethrow_exception(*e);
    return std::get<http_response>(s);
  }
};

// Builds a client whose transport, sleeping and randomness are all under the test's control. The
// sleep hook captures this, so the client must not outlive the fixture.
struct retry_test : testing::Test {
  std::unique_ptr<ec2_api> client(std::unique_ptr<credential_provider> keys = nullptr) {
    auto t = std::make_unique<scripted_transport>();
    // The client takes ownership of the transport, so this raw pointer is good only while the
    // client returned here is alive.
    transport = t.get();
    ec2_client_settings s;
    s.region = "us-east-1";
    s.endpoint = "https://ec2.us-east-1.amazonaws.com";
    // Counts the pauses instead of waiting, which keeps the many failing calls below fast.
    s.hooks.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    // A constant draw makes each run behave the same.
    s.random = [] { return 0.0; };
    if (!keys) keys = std::make_unique<fixed_credentials>(test_keys);
    return make_ec2_client_from_parts(std::move(s), std::move(keys), std::move(t));
  }
  scripted_transport* transport = nullptr;
  int sleeps = 0;
};

http_response ok(const char* body) { return {200, {}, body}; }

TEST_F(retry_test, connection_failures_are_retried_and_the_last_one_reported) {
  auto ec2 = client();
  // Two different transport failures and then a reply: the call succeeds on its third attempt, so
  // sent is 3.
  transport->script = {std::make_exception_ptr(transport_error("connection refused")),
                       std::make_exception_ptr(transport_timeout("timed out")),
                       ok(samples::detach_volume)};
  EXPECT_NO_THROW(ec2->detach_volume({"vol-1"}));
  EXPECT_EQ(transport->sent, 3);

  // Three failures use up all the attempts. The numbered texts show which one is reported: the
  // last, prefixed with the operation's name and still catchable as transport_error.
  transport->script = {std::make_exception_ptr(transport_error("reset 1")),
                       std::make_exception_ptr(transport_error("reset 2")),
                       std::make_exception_ptr(transport_error("reset 3"))};
  try {
    ec2->detach_volume({"vol-1"});
    FAIL() << "no error";
  } catch (const transport_error& e) {
    EXPECT_STREQ(e.what(), "An error occurred when calling the DetachVolume operation: reset 3");
  }
}

TEST_F(retry_test, an_exhausted_retry_quota_stops_retrying_until_calls_succeed) {
  // One client serves the whole test, because the quota has to carry over from call to call.
  auto ec2 = client();
  // Each failed call spends two retries of 5 from the bucket of 500.
  for (int i = 0; i < 50; ++i) EXPECT_THROW(ec2->describe_volumes({{"vol-1"}}), service_error);
  // 50 calls of 3 attempts each make 150, and their 100 retries at 5 apiece use up exactly 500.
  EXPECT_EQ(transport->sent, 150);
  transport->sent = 0;
  EXPECT_THROW(ec2->describe_volumes({{"vol-1"}}), service_error);
  EXPECT_EQ(transport->sent, 1) << "the quota is spent: no retry";

  // Successes without retries pay back one each; five of them allow a retry.
  for (int i = 0; i < 5; ++i) transport->script.push_back(ok(samples::detach_volume));
  // These replies succeed at the first attempt, so each adds 1 and the bucket goes from 0 to 5.
  for (int i = 0; i < 5; ++i) ec2->detach_volume({"vol-1"});
  transport->sent = 0;
  EXPECT_THROW(ec2->describe_volumes({{"vol-1"}}), service_error);
  // The first retry takes all 5, leaving nothing for a second, so the call ends after 2 attempts
  // instead of 3.
  EXPECT_EQ(transport->sent, 2);
}

TEST_F(retry_test, credential_failures_are_not_retried) {
  // Fails in get(), before there is anything to sign or send.
  struct failing_keys : credential_provider {
    aws_credentials get() override { throw std::runtime_error("SSO session expired"); }
  };
  auto ec2 = client(std::make_unique<failing_keys>());
  try {
    ec2->detach_volume({"vol-1"});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The text must match exactly: unlike a transport failure, this error comes through without
    // the operation's prefix.
    EXPECT_STREQ(e.what(), "SSO session expired");
  }
  EXPECT_EQ(transport->sent, 0);
  // No pause was taken either, so the failure left the retry loop at once rather than after its
  // last attempt.
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
}  // namespace cloud

namespace cloud {
namespace {

constexpr const char* copy_reply =
    "<CopySnapshotResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
    "<requestId>r-1</requestId><snapshotId>snap-copy</snapshotId></CopySnapshotResponse>";

transport_error sent_error(const char* what, bool sent) {
  transport_error e(what);
  e.request_sent = sent;
  return e;
}

// CopySnapshot has no client token: once an attempt may have reached EC2,
// no other is made (the caller finds the copy by its tags). A failure that
// surely did nothing is retried as for every call. Each attempt goes on a
// connection of its own, so libcurl does not resend it unasked.
TEST_F(retry_test, a_copy_is_not_sent_again_once_it_may_have_reached_ec2) {
  const struct {
    const char* name;
    std::vector<scripted_transport::step> script;
    int sent;
    bool succeeds;
  } rows[] = {
      {"reset after sending",
       {std::make_exception_ptr(sent_error("reset", true)), ok(copy_reply)},
       1,
       false},
      {"server error", {http_response{500, {}, samples::internal_error}, ok(copy_reply)}, 1, false},
      {"refused before sending",
       {std::make_exception_ptr(sent_error("refused", false)), ok(copy_reply)},
       2,
       true},
      {"throttled",
       {http_response{503, {}, samples::request_limit_exceeded}, ok(copy_reply)},
       2,
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ec2 = client();
    transport->script.assign(r.script.begin(), r.script.end());
    copy_snapshot_request req;
    req.SourceRegion = "us-west-2";
    req.SourceSnapshotId = "snap-1";
    if (r.succeeds)
      EXPECT_EQ(ec2->copy_snapshot(req).SnapshotId, "snap-copy");
    else
      EXPECT_ANY_THROW(ec2->copy_snapshot(req));
    EXPECT_EQ(transport->sent, r.sent);
    EXPECT_TRUE(transport->fresh_every_time);
  }
}

}  // namespace
}  // namespace cloud
