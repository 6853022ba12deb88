// An HTTP server on a free loopback port, serving from its own thread, for
// tests that need real sockets under the client.
#pragma once

#include <httplib.h>

#include <chrono>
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
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
using tls_loopback_server = basic_loopback_server<httplib::SSLServer>;
#endif

}  // namespace cloud::testing_support
