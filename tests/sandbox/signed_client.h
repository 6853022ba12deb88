// A bare EC2 Query client for the sandbox's HTTP tests: a form POST (or a
// GET with the parameters in the query), signed with the project's SigV4
// code, with hooks to spoil the request after signing.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cloud/query.h"
#include "cloud/sigv4.h"
#include "support/sandbox_process.h"

namespace sandbox_test {

struct call_options {
  std::string access_key = test_support::sandbox_process::access_key;
  std::string secret_key = test_support::sandbox_process::secret_key;
  std::string region = "us-east-1";
  std::string service = "ec2";
  bool use_get = false;
  bool sign = true;
  std::chrono::system_clock::time_point when = std::chrono::system_clock::now();
  // Runs on the body after signing, to model a request changed in transit.
  std::function<void(std::string&)> tamper;
};

inline test_support::http_reply ec2_call(int port, cloud::query_params params,
                                         const call_options& opt = {}) {
  params.insert(params.begin(), {"Version", "2016-11-15"});
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string body;
  std::string query;
  cloud::header_list headers = {{"Host", host}};
  if (opt.use_get) {
    query = cloud::canonical_query_string(params);
  } else {
    body = cloud::form_body(params);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  }
  if (opt.sign) {
    cloud::aws_credentials creds{opt.access_key, opt.secret_key, "", std::nullopt};
    cloud::sigv4_request req{opt.use_get ? "GET" : "POST", "/", query, headers, body};
    for (auto& h : cloud::sign_request(req, opt.region, opt.service, creds, opt.when))
      headers.push_back(h);
  }
  if (opt.tamper) opt.tamper(body);
  std::vector<std::pair<std::string, std::string>> sent(headers.begin(), headers.end());
  return test_support::http_request(port, opt.use_get ? "GET" : "POST",
                                    query.empty() ? "/" : "/?" + query, sent, body);
}

}  // namespace sandbox_test
