#include "cloud/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/errors.h"
#include "cloud/errors.h"
#include "loopback_server.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;

// Unrelated to the transport's own error types, so catching it from send shows that the hook's
// exception came through unchanged.
struct operator_interrupt {};

using testing_support::gate;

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
    server.server.set_tcp_nodelay(true);
    server.server.Post("/status", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_header_value("X-Status"));
      std::string body;
      for (int i = 0; body.size() < 300'000; ++i) body += std::to_string(i) + ",";
      res.set_content(body, "text/xml");
    });
    server.server.Post("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'b'), "text/xml");
    });
    server.server.Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
      arrived = true;
      held.wait();
      res.set_content("late", "text/plain");
    });
    // A body that keeps moving, a little at a time, for longer than the
    // stall time-out the tests give; and one that stops moving.
    server.server.Post("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 1200) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(250ms);
                                         sink.write(std::string(100, 't').data(), 100);
                                         return true;
                                       });
    });
    // libcurl measures the speed over its last few seconds, so a stall is
    // seen some seconds after the last byte: the gate holds long enough.
    server.server.Post("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset > 0) held.wait();
                                         sink.write("first", 5);
                                         if (offset > 0) sink.done();
                                         return true;
                                       });
    });
    server.start();
  }
  void TearDown() override { held.release(); }

  // Declared before the server: its handlers use them until it is stopped.
  gate held;
  std::atomic<bool> arrived{false};
  // Guards client_ports and last, which the /echo handler writes on a server thread.
  std::mutex m;
  std::set<int> client_ports;
  httplib::Request last;
  testing_support::loopback_server server;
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
    // The server sends X-Reply, so this lookup also shows that header names are matched without
    // regard to case.
    EXPECT_EQ(response.header("x-reply"), "yes");
  }
  std::lock_guard lock(m);
  EXPECT_EQ(client_ports.size(), 1u) << "each call opened a new connection";
  EXPECT_EQ(last.get_header_value("Content-Type"),
            "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(last.get_header_value("X-Amz-Date"), "20150830T123600Z");
  // For a large POST, libcurl can add "Expect: 100-continue" by itself and hold the body back for
  // an interim reply. The transport has to suppress that.
  EXPECT_FALSE(last.has_header("Expect"));
}

// The loop stops at the first length of at least 300,000. Numbers up to 9999 with their commas
// take 48,890 bytes, then 41,852 five-digit ones at 6 bytes each bring the total to 300,002.
std::string counted_body() {
  std::string body;
  for (int i = 0; body.size() < 300'000; ++i) body += std::to_string(i) + ",";
  return body;
}

TEST_F(transport_test, a_success_body_goes_to_the_hook_in_pieces_and_others_are_kept) {
  auto transport = make_curl_transport();
  // Two success codes and two error codes: only the first pair may reach the hooks.
  for (int status : {200, 206, 400, 503}) {
    http_request request;
    request.url = server.url("/status");
    request.headers = {{"X-Status", std::to_string(status)}};
    std::string streamed;
    int pieces = 0;
    std::vector<std::uint64_t> lengths;
    request.on_body = [&](std::string_view piece) {
      // Checked on every piece, so it also fails if the length were reported a second time partway
      // through the body.
      EXPECT_EQ(lengths.size(), 1u) << "the length comes before the first piece";
      streamed.append(piece);
      ++pieces;
    };
    request.on_body_length = [&](std::uint64_t bytes) { lengths.push_back(bytes); };
    http_response response = transport->send(request);
    EXPECT_EQ(response.status, status);
    if (status < 300) {
      EXPECT_EQ(streamed, counted_body()) << status;
      // The body is far larger than libcurl's default 16 KB receive buffer, so a single piece
      // would mean that it had been collected first.
      EXPECT_GT(pieces, 1) << "the body was not handed over as it arrived";
      EXPECT_TRUE(response.body.empty()) << status;
      EXPECT_EQ(lengths, std::vector<std::uint64_t>{counted_body().size()}) << status;
    } else {
      EXPECT_EQ(pieces, 0) << status;
      // For an error reply neither hook is called, not even the one for the length, and the whole
      // text stays in response.body.
      EXPECT_TRUE(lengths.empty()) << status;
      EXPECT_EQ(response.body, counted_body()) << status;
    }
  }
}

// libcurl is C code, which an exception cannot be relied on to unwind through, so the transport
// has to carry the hook's exception out to the caller of send with its type intact.
TEST_F(transport_test, what_the_body_hook_throws_abandons_the_request_as_is) {
  auto transport = make_curl_transport();
  http_request request;
  request.url = server.url("/status");
  request.headers = {{"X-Status", "200"}};
  request.on_body = [](std::string_view) { throw response_error("not a reply"); };
  EXPECT_THROW(transport->send(request), response_error);
  // The connection is still good for the next request.
  request.on_body = nullptr;
  // With no hook set, a success body is collected in response.body instead.
  EXPECT_EQ(transport->send(request).body, counted_body());
}

TEST_F(transport_test, a_reply_longer_than_the_limit_ends_the_request) {
  curl_transport_options options;
  // One byte less than the 5000 that /big sends, so the reply goes over the limit only with its
  // last byte.
  options.max_body_bytes = 4999;
  auto transport = make_curl_transport(options);
  http_request request;
  request.url = server.url("/big");
  EXPECT_THROW(transport->send(request), reply_too_large);

  options.max_body_bytes = 5000;  // exactly at the limit is fine
  EXPECT_EQ(make_curl_transport(options)->send(request).body.size(), 5000u);
}

// A request's own check replaces the transport's: the transport's would
// abandon the request, the request's lets it finish.
TEST_F(transport_test, a_request_with_its_own_interrupt_check_is_seen_through_to_its_reply) {
  std::atomic<int> request_checks{0};
  // Throws from the moment the server holds the request. If the transport consulted this check
  // even once after that, send would end in operator_interrupt instead of returning the reply.
  auto transport = make_curl_transport({[&] {
                                          if (arrived) throw operator_interrupt{};
                                        },
                                        {}});
  http_request request;
  request.url = server.url("/hang");
  request.check_interrupt = [&] {
    // Checks are counted only once the request has arrived, and the third one opens the gate. The
    // reply can therefore come only if the check keeps being called while the server is silent.
    if (arrived && ++request_checks == 3) held.release();  // the reply comes while held
  };
  http_response response = transport->send(request);
  EXPECT_EQ(response.body, "late");
  EXPECT_GE(request_checks.load(), 3);
}

// A server that answers the first request, then closes the kept-alive
// connection on the second without a word, and answers that request again
// on a new connection. libcurl resends it there by itself; the response
// says so, since the first send may have been carried out.
TEST(transport_resend, a_request_libcurl_sent_again_on_a_fresh_connection_is_reported) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Listening starts before the server thread does, so a client that connects early waits in the
  // backlog and is not refused.
  ASSERT_EQ(::listen(listener, 4), 0);
  const int port = ntohs(addr.sin_port);

  // Reads one request (headers and a Content-Length body); false on EOF.
  auto read_request = [](int fd) {
    std::string data;
    char buffer[4096];
    while (true) {
      const std::size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = data.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". For the 19-byte body "Action=AttachVolume" the
        // request is complete once 19 bytes follow the blank line; until then the loop reads on.
        if (at != std::string::npos) length = std::stoul(data.substr(at + 16));
        if (data.size() >= end + 4 + length) return true;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  };
  std::atomic<int> requests_seen{0};
  std::thread server([&] {
    // Content-Length marks where the reply ends, and without a "Connection: close" header the
    // client may keep the connection for its next request.
    const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    int first = ::accept(listener, nullptr, nullptr);
    if (read_request(first)) {
      ++requests_seen;
      [[maybe_unused]] ssize_t w = ::write(first, reply, std::strlen(reply));
    }
    // Reads the second request in full before closing. The client then sees a reused connection
    // end without a single reply byte, which is the case in which libcurl retries.
    if (read_request(first)) ++requests_seen;
    ::close(first);  // the second request goes unanswered
    int second = ::accept(listener, nullptr, nullptr);
    if (read_request(second)) {
      ++requests_seen;
      [[maybe_unused]] ssize_t w = ::write(second, reply, std::strlen(reply));
    }
    ::close(second);
  });

  auto transport = make_curl_transport();
  http_request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.body = "Action=AttachVolume";
  request.total_timeout = 30s;
  http_response first;
  http_response again;
  // A failure must not leave this function before the join below: destroying a std::thread that is
  // still joinable ends the whole test program.
  try {
    first = transport->send(request);
    again = transport->send(request);
  } catch (const transport_error& e) {
    ADD_FAILURE() << e.what();
    ::shutdown(listener, SHUT_RDWR);  // the server may still wait for a connection
  }
  server.join();
  ::close(listener);
  EXPECT_EQ(first.sends, 1);
  EXPECT_EQ(again.body, "ok");
  // Two calls to send make three requests at the server: one for the first call, then the
  // unanswered one and its repeat for the second.
  EXPECT_EQ(requests_seen.load(), 3);
  EXPECT_EQ(again.sends, 2);
}

TEST_F(transport_test, a_request_past_its_total_time_out_is_a_transport_error) {
  auto transport = make_curl_transport();
  http_request request;
  request.url = server.url("/hang");
  request.total_timeout = 200ms;
  // The gate stays closed until TearDown, so the time limit is the only thing that can end this
  // request.
  EXPECT_THROW(transport->send(request), transport_error);
}

// A listing over a slow link takes as long as it takes while it moves:
// only a transfer in which nothing has moved for the stall time ends.
TEST_F(transport_test, a_slow_body_that_keeps_moving_completes_past_the_stall_time) {
  auto transport = make_curl_transport();
  http_request request;
  request.url = server.url("/trickle");
  request.stall_timeout = 2s;  // the body takes three
  const auto reply = transport->send(request);
  EXPECT_EQ(reply.body, std::string(1200, 't'));
}

TEST_F(transport_test, a_body_that_stops_moving_is_a_time_out) {
  auto transport = make_curl_transport();
  http_request request;
  request.url = server.url("/stall");
  request.stall_timeout = 1s;
  EXPECT_THROW(transport->send(request), transport_timeout);
}

TEST_F(transport_test, a_refused_connection_is_a_transport_error) {
  const int port = testing_support::free_loopback_port();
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
  std::atomic<bool> pressed{true};
  auto transport = make_curl_transport({[&] {
                                          // Ctrl-C while the server holds the request.
                                          if (pressed && arrived) throw operator_interrupt{};
                                        },
                                        {}});
  http_request request;
  request.url = server.url("/hang");
  EXPECT_THROW(transport->send(request), operator_interrupt);
  EXPECT_TRUE(arrived);

  // The transport stays usable after an abort.
  pressed = false;
  request.url = server.url("/echo");
  request.body = "again";
  EXPECT_EQ(transport->send(request).body, "got:again");
}

// Whether the request's bytes went out, as the failure says it: the change
// ledger records an unknown outcome only for a request that did.
TEST_F(transport_test, a_failure_says_whether_the_request_went_out) {
  const int free_port = testing_support::free_loopback_port();
  struct sent_case {
    const char* name;
    std::string url;
    std::function<bool()> interrupt_now;  // unset: no interrupt
    bool interrupt;                       // else a transport error
    bool sent;
  };
  const sent_case cases[] = {
      {"interrupt_pending_before_the_request", server.url("/hang"), [] { return true; }, true,
       false},
      {"interrupt_while_the_server_holds_it", server.url("/hang"),
       [this] { return arrived.load(); }, true, true},
      {"refused_connection",
       "http://127.0.0.1:" + std::to_string(free_port) + "/",
       {},
       false,
       false},
      {"time_out_after_the_request_arrived", server.url("/hang"), {}, false, true},
  };
  for (const sent_case& c : cases) {
    SCOPED_TRACE(c.name);
    arrived = false;
    auto transport = make_curl_transport({[&] {
                                            if (c.interrupt_now && c.interrupt_now())
                                              throw base::interrupted();
                                          },
                                          {}});
    http_request request;
    request.url = c.url;
    request.total_timeout = c.interrupt ? 10s : 300ms;
    try {
      transport->send(request);
      ADD_FAILURE() << "no failure";
    } catch (const base::interrupted& e) {
      EXPECT_TRUE(c.interrupt);
      EXPECT_EQ(e.request_sent, c.sent);
    } catch (const transport_error& e) {
      EXPECT_FALSE(c.interrupt) << e.what();
      EXPECT_EQ(e.request_sent, c.sent) << e.what();
    }
  }
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A TLS server with a self-signed certificate for 127.0.0.1, made with the
// openssl command in a temporary directory.
class tls_transport_test : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
    server = std::make_unique<testing_support::tls_loopback_server>((dir + "/cert.pem").c_str(),
                                                                    (dir + "/key.pem").c_str());
    server->server.Post("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    server->start();
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir);
  }

  http_response send_with(std::optional<std::string> ca_bundle, const std::string& url) {
    auto transport = make_curl_transport({{}, std::move(ca_bundle)});
    http_request request;
    request.url = url;
    request.total_timeout = 5s;
    return transport->send(request);
  }

  std::string dir;
  std::unique_ptr<testing_support::tls_loopback_server> server;
};

TEST_F(tls_transport_test, the_ca_bundle_decides_which_certificates_are_trusted) {
  // The certificate is self-signed, so the same file serves as the CA bundle that vouches for it.
  EXPECT_EQ(send_with(dir + "/cert.pem", server->url("/", "https")).body, "secure");
  // The system store does not know the self-signed certificate; verification
  // is never switched off to get past that.
  EXPECT_THROW(send_with("/etc/ssl/certs/ca-certificates.crt", server->url("/", "https")),
               transport_error);
  // A bundle path with no file behind it has to end in an error too, not in an unverified
  // connection.
  EXPECT_THROW(send_with(dir + "/missing.pem", server->url("/", "https")), transport_error);
}

TEST_F(tls_transport_test, the_certificate_must_name_the_host) {
  // Trusted, but issued for 127.0.0.1, not for "localhost".
  EXPECT_THROW(
      send_with(dir + "/cert.pem", "https://localhost:" + std::to_string(server->port) + "/"),
      transport_error);
}
#endif

TEST_F(transport_test, an_https_endpoint_with_an_untrusted_certificate_fails) {
  // The plain-HTTP server cannot complete a TLS handshake; what matters is
  // that the failure is reported rather than the check being skipped.
  auto transport = make_curl_transport();
  http_request request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port) + "/echo";
  // Bounds the wait in case the server neither answers the handshake nor closes the connection.
  request.total_timeout = 2s;
  EXPECT_THROW(transport->send(request), transport_error);
}

}  // namespace
}  // namespace cloud
