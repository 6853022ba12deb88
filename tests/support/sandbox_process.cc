/*
 * Starts a server program as a child process, talks to it over loopback HTTP and ends it again.
 * Both constructors lead to start(), which forks, runs the binary and reads the child's stdout
 * through a pipe until the port is known. The control calls then send one request each to that
 * port through http_request(), which hands the raw bytes to parse_reply(). pid_ is positive while
 * there is a child to stop and reap, and stop() sets it back to -1. port_ keeps its value after
 * stop(), so later control calls still try to connect to it.
 */
#include "sandbox_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/text.h"

namespace test_support {

namespace {

// Parses a complete response; the body is read to the end of the stream
// (the request asks for Connection: close) and de-chunked if needed.
http_reply parse_reply(const std::string& raw) {
  http_reply reply;
  auto head_end = raw.find("\r\n\r\n");
  // Without the blank line that ends the head, the default reply goes back with status 0, so a
  // dropped connection and a cut-off head look alike to callers.
  if (head_end == std::string::npos) return reply;
  std::string head = raw.substr(0, head_end);
  std::string body = raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  auto sp = status_line.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, so atoi starts at 9 and stops after 200.
  if (sp != std::string::npos) reply.status = std::atoi(status_line.c_str() + sp + 1);
  // A head without a line break is a status line alone; pos then starts at the end and the header
  // loop is skipped.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A header name that comes twice keeps its last value.
      reply.headers[base::to_lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  if (base::to_lower(reply.headers["transfer-encoding"]) == "chunked") {
    std::string plain;
    std::size_t at = 0;
    // "5\r\nhello\r\n0\r\n\r\n": eol is 1 and n is 5, so "hello" is taken from 3 and at moves to 1
    // + 2 + 5 + 2 = 10, where the size 0 ends the loop.
    while (at < body.size()) {
      auto eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      // strtoul stops at the first character that is no hex digit, so an extension after ";" is
      // ignored. A size line with no digits gives 0 and ends the loop as the last chunk does.
      std::size_t n = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
      if (n == 0) break;
      plain += body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    body = plain;
  }
  reply.body = body;
  return reply;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error return; SIGPIPE would end the test program.
void write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer went away; the reply says so
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

http_reply http_request(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may change errno, so it is saved for the message.
    int err = errno;
    ::close(fd);
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    has_host = has_host || base::to_lower(k) == "host";
    request += k + ": " + v + "\r\n";
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The length is sent for an empty body too, as 0. Callers leave Content-Length and Connection
  // out of `headers`, or they would be sent twice.
  request +=
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  write_all(fd, request);
  std::string raw;
  char buf[8192];
  // The end of the stream marks the end of the reply. An error ends the loop as well, and what
  // arrived before it is still parsed.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_reply(raw);
}

sandbox_process::sandbox_process(const std::string& binary, const std::string& scenario_file,
                                 std::vector<std::string> extra_args) {
  start(binary, scenario_file, extra_args);
}

sandbox_process::sandbox_process(const std::string& binary, const nlohmann::json& scenario,
                                 std::vector<std::string> extra_args) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrel-scenario-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable buffer with a terminating
  // null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
  ::close(fd);
  temp_scenario_ = name.data();
  // The temporary stream is closed at the end of this statement, so the file is written out before
  // the child starts.
  std::ofstream(temp_scenario_) << scenario.dump(2);
  start(binary, temp_scenario_, extra_args);
}

void sandbox_process::start(const std::string& binary, const std::string& scenario_file,
                            const std::vector<std::string>& extra_args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  std::vector<std::string> args = {binary, "--port", "0"};
  if (!scenario_file.empty()) {
    args.push_back("--scenario");
    args.push_back(scenario_file);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The pointers refer to the strings in `args`, which must not change from here until execv.
  // Building the array before fork leaves the child no memory to allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Taken before fork so that the child can compare it with its own parent.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    // Never outlive the test, even when it crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; the changed parent ID
    // shows it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);

  // The sandbox prints "listening on 127.0.0.1:PORT" once it is bound.
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check, so neither extends the
    // ten seconds.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // The parent's write end is closed, so a child that exits early gives end of file here and the
    // wait ends at once.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const std::string marker = "listening on 127.0.0.1:";
  auto at = seen.find(marker);
  if (at != std::string::npos) port_ = std::atoi(seen.c_str() + at + marker.size());
  if (port_ <= 0) {
    // The destructor does not run when a constructor throws, so the child has to be stopped here.
    stop();
    throw std::runtime_error("the sandbox " + binary + " did not report its port (output: \"" +
                             seen + "\")");
  }
}

sandbox_process::~sandbox_process() {
  // The child goes first, since it may still be using the file. temp_scenario_ is set just for
  // scenarios given as JSON, so a caller's own file is not deleted.
  stop();
  if (!temp_scenario_.empty()) ::unlink(temp_scenario_.c_str());
}

void sandbox_process::stop() {
  // Makes a second call harmless, and keeps -1 away from kill(), which would take it as every
  // process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 200 rounds of 10 ms give the child about two seconds to end by itself.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for instance because other code reaped
    // it.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string sandbox_process::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

nlohmann::json sandbox_process::state() const {
  http_reply r = http_request(port_, "GET", "/_sandbox/state");
  // A connection dropped without a reply also lands here, reported as status 0.
  if (r.status != 200)
    throw std::runtime_error("GET /_sandbox/state answered " + std::to_string(r.status));
  return nlohmann::json::parse(r.body);
}

void sandbox_process::add_faults(const nlohmann::json& faults) const {
  http_reply r = http_request(port_, "POST", "/_sandbox/faults",
                              {{"Content-Type", "application/json"}}, faults.dump());
  if (r.status != 200)
    throw std::runtime_error("POST /_sandbox/faults answered " + std::to_string(r.status) + ": " +
                             r.body);
}

void sandbox_process::clear_faults() const {
  http_reply r = http_request(port_, "DELETE", "/_sandbox/faults");
  if (r.status != 200)
    throw std::runtime_error("DELETE /_sandbox/faults answered " + std::to_string(r.status));
}

std::vector<std::string> sandbox_process::tool_environment() const {
  // The list has no PATH or HOME; a test that passes it as a child's whole environment adds them
  // if the program needs them.
  return {"AWS_ENDPOINT_URL_EC2=" + endpoint(),
          std::string("AWS_ACCESS_KEY_ID=") + access_key,
          std::string("AWS_SECRET_ACCESS_KEY=") + secret_key,
          "AWS_CONFIG_FILE=/dev/null",
          "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
          "AWS_EC2_METADATA_DISABLED=true",
          "LANG=C.UTF-8"};
}

}  // namespace test_support
