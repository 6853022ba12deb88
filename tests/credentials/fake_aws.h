// A loopback stand-in for the services the credential chain talks to: STS
// (AssumeRole, AssumeRoleWithWebIdentity), the SSO portal, a container
// credential endpoint and the instance metadata service, in one server on a
// free port. It checks AssumeRole signatures against the secrets it knows and
// records every request for the tests to inspect.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace credtest {

struct recorded_request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::map<std::string, std::string> params;   // form body or query string
  std::string signed_by;                       // access key ID of a valid SigV4 signature
  bool signature_valid = false;
};

struct issued {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

class fake_aws {
 public:
  fake_aws();
  ~fake_aws();
  fake_aws(const fake_aws&) = delete;
  fake_aws& operator=(const fake_aws&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Secrets the server may check signatures with.
  void know_secret(const std::string& access_key_id, const std::string& secret);

  // How far in the future issued credentials expire.
  std::chrono::seconds lifetime{3600};
  // When set, STS answers this error code (HTTP 403) instead.
  std::optional<std::string> sts_error;
  // The SSO portal's bearer token and answer.
  std::string sso_token = "sso-access-token-value";
  // The container endpoint's expected Authorization value (empty: none).
  std::string container_authorization;
  // The metadata service's role and whether it refuses session tokens.
  std::string imds_role = "restore-role";
  bool imds_v1_only = false;

  std::vector<recorded_request> requests(const std::string& path_prefix = "") const;
  std::vector<recorded_request> sts_calls(const std::string& action) const;
  // Every secret and token the server has handed out.
  std::vector<std::string> secrets_issued() const;

 private:
  issued issue(const std::string& who);
  void record(recorded_request r);
  bool check_signature(const httplib::Request& req, recorded_request& r);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  std::vector<recorded_request> requests_;
  std::vector<std::string> issued_secrets_;
  int counter_ = 0;
};

}  // namespace credtest
