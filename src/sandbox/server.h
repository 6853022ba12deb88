// The sandbox's HTTP side: EC2's Query protocol on 127.0.0.1, every request
// checked for a SigV4 signature made with the configured keys, plus the
// unsigned test endpoints
//   GET  /_sandbox/state   the world as scenario JSON, with "calls" (every
//                          EC2 request answered so far) and "faults"
//   POST /_sandbox/faults  installs faults (faults.h)
//   DELETE /_sandbox/faults
//   POST /_sandbox/release lets every call a "hold" fault keeps go on
// Each entry of "calls" names the access key that signed it ("access_key")
// and the region it was signed for ("region"); a request goes to the world
// of that region (state.h, "regions");
// "held" counts the calls waiting for a release. STS GetCallerIdentity,
// signed for "sts", is answered on the same endpoint with the account of
// the signing key (state.h, "accounts").
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/faults.h"
#include "sandbox/operations.h"
#include "sandbox/state.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sandbox {

// Demo values, not secrets: anyone may read them here.
inline constexpr const char* demo_access_key = "AKIDOSTRELSANDBOX";
inline constexpr const char* demo_secret_key = "ostrelSandboxDemoSecretKey/NotARealAWSKey00";

struct server_options {
  int port = 0;  // 0: any free port
  std::string access_key = demo_access_key;
  std::string secret_key = demo_secret_key;
  std::string log_file;     // JSON lines, one per EC2 request; empty: none
  bool check_clock = true;  // refuse X-Amz-Date more than 15 minutes off
  // Further accounts' keys the sandbox accepts: access key ID -> secret.
  std::map<std::string, std::string> extra_keys;
};

class server {
 public:
  server(world initial, std::vector<fault> faults, server_options options);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Binds 127.0.0.1 and returns the port; throws when it cannot.
  int bind();
  // Serves until stop(); call bind() first.
  void run();
  void stop();

  nlohmann::json state_json();

 private:
  // One EC2 request as read off the wire, with what its log entry needs.
  struct incoming {
    std::string request_id;
    params form;
    std::string action;
    nlohmann::json logged;
    std::string signer;
    std::string region;  // of the signature's credential scope
  };
  incoming read_request(const httplib::Request& req);
  void handle_ec2(const httplib::Request& req, httplib::Response& res);
  void handle_sts(const httplib::Request& req, httplib::Response& res, const incoming& in);
  void apply_and_lose_reply(const httplib::Request& req, httplib::Response& res, const incoming& in,
                            const fault_outcome& fault);
  void perform_and_answer(httplib::Response& res, const incoming& in);
  void refuse(httplib::Response& res, const incoming& in, int status, const std::string& code,
              const std::string& message);
  void answer_error(httplib::Response& res, const std::string& code, const std::string& message,
                    int status, const std::string& request_id);
  void record(const std::string& action, const nlohmann::json& params, int status,
              const std::string& code, const std::string& request_id, const std::string& access_key,
              const std::string& region = "");
  void wait_for_release();

  void answer(httplib::Response& res, reply body, std::shared_lock<std::shared_mutex> reading);

  std::unique_ptr<httplib::Server> http_;
  server_options options_;
  // The world is changed by one call at a time (change_mutex_, then
  // world_mutex_ exclusively), and read under world_mutex_ shared: a reply's
  // list is written while it is sent, which can take long, and other
  // replies and the state dump need not wait for it. A call keeps
  // change_mutex_ until it holds its shared lock, so nothing changes the
  // world between its run and its reply. Lock order: change_mutex_,
  // world_mutex_, mutex_.
  std::mutex change_mutex_;
  std::shared_mutex world_mutex_;
  world world_;
  std::mutex mutex_;  // guards everything below
  std::vector<fault> faults_;
  nlohmann::json calls_ = nlohmann::json::array();
  std::uint64_t request_counter_ = 0;
  std::condition_variable released_;
  std::uint64_t release_generation_ = 0;
  int held_ = 0;
  bool stopping_ = false;
};

}  // namespace sandbox
