// A loopback EC2 endpoint for client tests: it checks every request's SigV4
// signature with the signing helpers, records what it received, and answers
// from a script of replies.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/digest.h"
#include "cloud/ec2_client_internal.h"
#include "cloud/query.h"
#include "cloud/sigv4.h"
#include "loopback_server.h"

namespace cloud::testing_support {

// The fake endpoint's default keys and the ones the retry tests' client signs with; client and
// endpoint must hold the same pair, or check_signature reports a problem for each request.
inline const aws_credentials test_keys{
    "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};

// Hands out the same keys on each get(). If a counter is given, it goes up per call; it is
// borrowed, not owned, so it must outlive this object, and a null pointer turns counting off.
struct fixed_credentials : credential_provider {
  explicit fixed_credentials(aws_credentials k, int* calls = nullptr)
      : keys(std::move(k)), calls(calls) {}
  aws_credentials get() override {
    if (calls) ++*calls;
    return keys;
  }
  aws_credentials keys;
  int* calls;
};

// One request as the endpoint saw it. The signature verdict is only stored here and never changes
// the reply, so a test has to check signature_problem itself.
struct received_request {
  query_params params;
  httplib::Headers headers;
  std::string signature_problem;  // empty when the signature checks out

  // The first match wins if a key is repeated. The "<absent>" marker lets an assertion tell a
  // parameter that was not sent from one sent with an empty value.
  std::string param(const std::string& key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return "<absent>";
  }
};

struct scripted_reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/xml;charset=UTF-8";
  // Runs on the server's thread, after the request is recorded and before the reply is filled in;
  // empty means no hook.
  std::function<void()> before;  // e.g. block to provoke a time-out
};

class fake_ec2_endpoint {
 public:
  // The handler captures this and is registered before the server starts, so the first connection
  // already finds it.
  explicit fake_ec2_endpoint(aws_credentials keys = test_keys) : keys_(std::move(keys)) {
    // Turns off Nagle's algorithm, so small replies are not held back waiting for an
    // acknowledgement.
    server_.server.set_tcp_nodelay(true);
    server_.server.Post(
        "/", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.start();
  }

  std::string url() const { return server_.url(); }
  int port() const { return server_.port; }

  void reply(int status, std::string body) {
    std::lock_guard lock(m_);
    script_.push_back({status, std::move(body), "text/xml;charset=UTF-8", {}});
  }
  void reply(scripted_reply r) {
    std::lock_guard lock(m_);
    script_.push_back(std::move(r));
  }

  // Returns a copy made under the lock, so requests that arrive later do not change what the test
  // is looking at.
  std::vector<received_request> requests() {
    std::lock_guard lock(m_);
    return received_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    scripted_reply r;
    {
      std::lock_guard lock(m_);
      // The request is recorded before a reply is picked, so it shows up in requests() even if the
      // script has run out. check_signature runs under m_ and must not lock it again.
      received_.push_back({parse_form(req.body), req.headers, check_signature(req)});
      if (script_.empty()) {
        // Running out of script gives a recognisable error code rather than a hang or an empty
        // reply.
        r = {500,
             "<Response><Errors><Error><Code>TestScriptExhausted</Code><Message>no reply "
             "scripted</Message>"
             "</Error></Errors></Response>",
             "text/xml",
             {}};
      } else {
        r = std::move(script_.front());
        script_.pop_front();
      }
    }
    // Called outside the lock: a hook that blocks would otherwise also block requests(), reply()
    // and other connections.
    if (r.before) r.before();
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  }

  // Rebuilds the signature from the request as received and compares it with the one sent. Returns
  // the first problem found, or an empty string.
  std::string check_signature(const httplib::Request& req) {
    auto auth = parse_authorization(req.get_header_value("Authorization"));
    if (!auth) return "no readable Authorization header";
    if (auth->access_key_id != keys_.access_key_id) return "wrong access key";
    header_list signed_headers;
    // Takes the headers in the order the client listed them, since names and order are part of
    // what was signed.
    for (const std::string& name : auth->signed_headers) {
      if (!req.has_header(name.c_str())) return "signed header missing: " + name;
      signed_headers.emplace_back(name, req.get_header_value(name.c_str()));
    }
    std::string date = req.get_header_value("X-Amz-Date");
    // The body enters through its SHA-256 hash, so a body that differs from the signed one gives
    // another signature. The query string is passed as empty.
    std::string cr =
        make_canonical_request(req.method, req.path, "", signed_headers, sha256_hex(req.body))
            .canonical_request;
    std::string sts =
        make_string_to_sign(date, credential_scope(auth->date8, auth->region, auth->service), cr);
    if (compute_signature(keys_.secret_access_key, date, auth->region, auth->service, sts) !=
        auth->signature) {
      return "signature does not match";
    }
    return "";
  }

  aws_credentials keys_;
  std::mutex m_;
  std::deque<scripted_reply> script_;
  std::vector<received_request> received_;
  loopback_server server_;  // last, so it stops before the state it serves goes
};

}  // namespace cloud::testing_support
