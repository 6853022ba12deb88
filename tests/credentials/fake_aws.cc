#include "credentials/fake_aws.h"

#include <ctime>

#include "base/text.h"
#include "cloud/digest.h"
#include "cloud/query.h"
#include "cloud/sigv4.h"

namespace credtest {
namespace {

std::string iso8601(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

fake_aws::fake_aws() {
  server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    recorded_request r;
    r.method = "POST";
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers[base::to_lower(k)] = v;
    for (const auto& [k, v] : cloud::parse_form(req.body)) r.params[k] = v;
    const std::string action = r.params["Action"];
    if (action == "AssumeRole") check_signature(req, r);
    const bool signed_ok = action != "AssumeRole" || r.signature_valid;
    const auto error = sts_error;
    record(r);
    if (error || !signed_ok) {
      res.status = 403;
      res.set_content(
          "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
          "<Type>Sender</Type><Code>" +
              error.value_or("SignatureDoesNotMatch") + "</Code><Message>Not allowed for " +
              r.params["RoleArn"] + "</Message></Error><RequestId>r-1</RequestId></ErrorResponse>",
          "text/xml");
      return;
    }
    if (action != "AssumeRole" && action != "AssumeRoleWithWebIdentity") {
      res.status = 400;
      return;
    }
    const auto creds = issue(r.params["RoleArn"]);
    res.set_content(
        "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
            "Result><Credentials><AccessKeyId>" + creds.access_key_id +
            "</AccessKeyId><SecretAccessKey>" + creds.secret_access_key +
            "</SecretAccessKey><SessionToken>" + creds.session_token +
            "</SessionToken><Expiration>" + iso8601(std::chrono::system_clock::now() + lifetime) +
            "</Expiration></Credentials></" + action + "Result></" + action + "Response>",
        "text/xml");
  });

  server_.Get("/federation/credentials", [this](const httplib::Request& req,
                                                httplib::Response& res) {
    recorded_request r;
    r.method = "GET";
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers[base::to_lower(k)] = v;
    for (const auto& [k, v] : req.params) r.params[k] = v;
    const bool ok = r.headers["x-amz-sso_bearer_token"] == sso_token;
    record(r);
    if (!ok) {
      res.status = 401;
      res.set_header("x-amzn-ErrorType", "UnauthorizedException:http://internal");
      res.set_content("{\"message\":\"Session token not found or invalid\"}", "application/json");
      return;
    }
    const auto creds = issue("sso " + r.params["account_id"] + " " + r.params["role_name"]);
    const auto expiration = std::chrono::duration_cast<std::chrono::milliseconds>(
                                (std::chrono::system_clock::now() + lifetime).time_since_epoch())
                                .count();
    res.set_content("{\"roleCredentials\":{\"accessKeyId\":\"" + creds.access_key_id +
                        "\",\"secretAccessKey\":\"" + creds.secret_access_key +
                        "\",\"sessionToken\":\"" + creds.session_token +
                        "\",\"expiration\":" + std::to_string(expiration) + "}}",
                    "application/json");
  });

  auto credentials_json = [this](const std::string& who) {
    const auto creds = issue(who);
    return "{\"Code\":\"Success\",\"Type\":\"AWS-HMAC\",\"AccessKeyId\":\"" + creds.access_key_id +
           "\",\"SecretAccessKey\":\"" + creds.secret_access_key + "\",\"Token\":\"" +
           creds.session_token + "\",\"Expiration\":\"" +
           iso8601(std::chrono::system_clock::now() + lifetime) + "\"}";
  };

  server_.Get("/container/creds",
              [this, credentials_json](const httplib::Request& req, httplib::Response& res) {
                recorded_request r;
                r.method = "GET";
                r.path = req.path;
                for (const auto& [k, v] : req.headers) r.headers[base::to_lower(k)] = v;
                const bool ok = container_authorization.empty() ||
                                r.headers["authorization"] == container_authorization;
                record(r);
                if (!ok) {
                  res.status = 401;
                  return;
                }
                res.set_content(credentials_json("container"), "application/json");
              });

  server_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
    recorded_request r;
    r.method = "PUT";
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers[base::to_lower(k)] = v;
    record(r);
    if (imds_v1_only) {
      res.status = 403;
      return;
    }
    if (r.headers["x-aws-ec2-metadata-token-ttl-seconds"].empty()) {
      res.status = 400;
      return;
    }
    res.set_content("imds-session-token", "text/plain");
  });

  server_.Get(R"(/latest/meta-data/iam/security-credentials/(.*))",
              [this, credentials_json](const httplib::Request& req, httplib::Response& res) {
                recorded_request r;
                r.method = "GET";
                r.path = req.path;
                for (const auto& [k, v] : req.headers) r.headers[base::to_lower(k)] = v;
                const bool ok =
                    imds_v1_only || r.headers["x-aws-ec2-metadata-token"] == "imds-session-token";
                const std::string role = req.matches[1];
                record(r);
                if (!ok) {
                  res.status = 401;
                } else if (role.empty()) {
                  res.set_content(imds_role + "\n", "text/plain");
                } else if (role == imds_role) {
                  res.set_content(credentials_json("instance"), "application/json");
                } else {
                  res.status = 404;
                }
              });

  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

fake_aws::~fake_aws() {
  server_.stop();
  thread_.join();
}

void fake_aws::know_secret(const std::string& access_key_id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  secrets_[access_key_id] = secret;
}

issued fake_aws::issue(const std::string& who) {
  std::lock_guard lock(mutex_);
  const auto n = std::to_string(++counter_);
  issued c{"ASIAFAKE" + n, "SeCrEt-issued-" + n + "-for-" + who, "ToKeN-issued-" + n};
  for (char& ch : c.secret_access_key) {
    if (ch == ' ' || ch == ':' || ch == '/') ch = '_';
  }
  secrets_[c.access_key_id] = c.secret_access_key;
  issued_secrets_.push_back(c.secret_access_key);
  issued_secrets_.push_back(c.session_token);
  return c;
}

void fake_aws::record(recorded_request r) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(r));
}

bool fake_aws::check_signature(const httplib::Request& req, recorded_request& r) {
  const auto auth = cloud::parse_authorization(req.get_header_value("Authorization"));
  if (!auth) return false;
  std::string secret;
  {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(auth->access_key_id);
    if (it == secrets_.end()) return false;
    secret = it->second;
  }
  cloud::header_list signed_headers;
  for (const auto& name : auth->signed_headers) {
    signed_headers.emplace_back(name, req.get_header_value(name.c_str()));
  }
  const auto date = req.get_header_value("X-Amz-Date");
  const auto canonical = cloud::make_canonical_request("POST", req.path, "", signed_headers,
                                                       cloud::sha256_hex(req.body));
  const auto scope = cloud::credential_scope(auth->date8, auth->region, auth->service);
  const auto to_sign = cloud::make_string_to_sign(date, scope, canonical.canonical_request);
  const auto expected =
      cloud::compute_signature(secret, date, auth->region, auth->service, to_sign);
  r.signature_valid = expected == auth->signature && auth->service == "sts";
  r.signed_by = auth->access_key_id;
  return r.signature_valid;
}

std::vector<recorded_request> fake_aws::requests(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<recorded_request> out;
  for (const auto& r : requests_) {
    if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

std::vector<recorded_request> fake_aws::sts_calls(const std::string& action) const {
  std::vector<recorded_request> out;
  for (auto& r : requests("/")) {
    auto it = r.params.find("Action");
    if (r.method == "POST" && it != r.params.end() && it->second == action) out.push_back(r);
  }
  return out;
}

std::vector<std::string> fake_aws::secrets_issued() const {
  std::lock_guard lock(mutex_);
  return issued_secrets_;
}

}  // namespace credtest
