// Runs the local EC2 sandbox (ostrel-ec2-sandbox) as a child process for a
// test: on a free loopback port, seeded from a scenario, stopped when the
// object goes away. The world is read back as JSON (see
// src/sandbox/state.h for the schema; "calls" lists every EC2 request the
// sandbox answered, with its parameters, status and error code).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

struct http_reply {
  int status = 0;                              // 0: no answer (the connection was dropped)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One plain HTTP/1.1 request to 127.0.0.1:port on its own connection.
// Throws std::runtime_error when it cannot connect.
http_reply http_request(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");

class sandbox_process {
 public:
  // The keys the sandbox checks signatures with unless told otherwise.
  static constexpr const char* access_key = "AKIDOSTRELSANDBOX";
  static constexpr const char* secret_key = "ostrelSandboxDemoSecretKey/NotARealAWSKey00";

  // `binary` is the sandbox executable; `extra_args` go to it as they are.
  // Throws when the sandbox does not report its port within a few seconds.
  sandbox_process(const std::string& binary, const std::string& scenario_file,
                  std::vector<std::string> extra_args = {});
  // The same, from a scenario held in memory (written to a temporary file).
  sandbox_process(const std::string& binary, const nlohmann::json& scenario,
                  std::vector<std::string> extra_args = {});
  ~sandbox_process();
  sandbox_process(const sandbox_process&) = delete;
  sandbox_process& operator=(const sandbox_process&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string endpoint() const;  // "http://127.0.0.1:PORT"

  nlohmann::json state() const;                         // GET /_sandbox/state
  void add_faults(const nlohmann::json& faults) const;  // POST /_sandbox/faults
  void clear_faults() const;

  // What the tool needs to reach this sandbox, as "K=V": the endpoint and
  // the demo keys through the standard AWS variables, with the shared
  // config and credentials files pointed at /dev/null.
  std::vector<std::string> tool_environment() const;

  // Stops the sandbox now (SIGTERM, then SIGKILL after a grace period).
  void stop();

 private:
  void start(const std::string& binary, const std::string& scenario_file,
             const std::vector<std::string>& extra_args);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string temp_scenario_;
};

}  // namespace test_support
