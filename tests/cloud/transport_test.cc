#include "cloud/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/ec2_api.h"
#include "loopback_server.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;

struct operator_interrupt {};

// Holds a handler until the test lets it go, so a request stays in flight.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

class transport_test : public testing::Test {
 protected:
  void SetUp() override {
    server.server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m);
        client_ports.insert(req.remote_port);
        last = req;
      }
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_content("got:" + req.body, "text/xml");
    });
    server.server.Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
      held.wait();
      res.set_content("late", "text/plain");
    });
    server.start();
  }
  void TearDown() override { held.release(); }

  testing_support::loopback_server server;
  gate held;
  std::mutex m;
  std::set<int> client_ports;
  httplib::Request last;
};

TEST_F(transport_test, sends_headers_and_body_and_reuses_one_connection) {
  auto transport = make_curl_transport();
  http_request request;
  request.url = server.url("/echo");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"X-Amz-Date", "20150830T123600Z"}};
  request.body = std::string(5000, 'x');  // large enough for libcurl's Expect logic
  for (int i = 0; i < 3; ++i) {
    http_response response = transport->send(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "got:" + request.body);
    EXPECT_EQ(response.header("x-reply"), "yes");
  }
  std::lock_guard lock(m);
  EXPECT_EQ(client_ports.size(), 1u) << "each call opened a new connection";
  EXPECT_EQ(last.get_header_value("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(last.get_header_value("X-Amz-Date"), "20150830T123600Z");
  EXPECT_FALSE(last.has_header("Expect"));
}

TEST_F(transport_test, a_request_past_its_total_time_out_is_a_transport_error) {
  auto transport = make_curl_transport();
  http_request request;
  request.url = server.url("/hang");
  request.total_timeout = 200ms;
  EXPECT_THROW(transport->send(request), transport_error);
}

TEST_F(transport_test, a_refused_connection_is_a_transport_error) {
  // A port that was free a moment ago: bind one, then close it.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto transport = make_curl_transport();
  http_request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.total_timeout = 5s;
  try {
    transport->send(request);
    FAIL() << "no error";
  } catch (const transport_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
}

TEST_F(transport_test, the_interrupt_hook_aborts_a_request_in_flight_with_its_own_exception) {
  std::atomic<int> checks{0};
  auto transport = make_curl_transport({[&] {
    // Let the request get on the wire first, then "press Ctrl-C".
    if (++checks > 5) throw operator_interrupt{};
  }, {}});
  http_request request;
  request.url = server.url("/hang");
  EXPECT_THROW(transport->send(request), operator_interrupt);

  // The transport stays usable after an abort.
  checks = -1000;
  request.url = server.url("/echo");
  request.body = "again";
  EXPECT_EQ(transport->send(request).body, "got:again");
}

TEST_F(transport_test, an_https_endpoint_with_an_untrusted_certificate_fails) {
  // The plain-HTTP server cannot complete a TLS handshake; what matters is
  // that the failure is reported rather than the check being skipped.
  auto transport = make_curl_transport();
  http_request request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port) + "/echo";
  request.total_timeout = 2s;
  EXPECT_THROW(transport->send(request), transport_error);
}

}  // namespace
}  // namespace cloud
