// An HTTP server on a free loopback port, serving from its own thread, for
// tests that need real sockets under the client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace cloud::testing_support {

template <class Server>
struct basic_loopback_server {
  template <class... Args>
  explicit basic_loopback_server(Args&&... args) : server(std::forward<Args>(args)...) {}

  Server server;
  int port = -1;
  std::thread thread;

  // Register handlers on `server` first.
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("could not bind a loopback port");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the accept loop runs would leave the thread waiting.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string url(const std::string& path = "/", const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }

  ~basic_loopback_server() {
    if (thread.joinable()) {
      server.stop();
      thread.join();
    }
  }
};

using loopback_server = basic_loopback_server<httplib::Server>;

// A loopback port that was free a moment ago (bound, then closed): a
// connection to it is refused.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("could not bind a loopback port");
  return ntohs(addr.sin_port);
}

// Holds a handler until the test lets it go, so a request stays in flight.
// A handler can still be on its way into wait() when the test has already
// released the gate and returned, so whatever the handler touches must
// outlive the server: keep the gate in a shared_ptr the handler holds, or
// declare it before the server in a fixture.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
using tls_loopback_server = basic_loopback_server<httplib::SSLServer>;
#endif

}  // namespace cloud::testing_support
