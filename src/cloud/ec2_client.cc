#include <openssl/rand.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "cloud/ec2_client_internal.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "cloud/ec2_wire.h"
#include "cloud/snapshot_stream_reader.h"

namespace cloud {
namespace {

constexpr const char* form_content_type = "application/x-www-form-urlencoded; charset=utf-8";
constexpr const char* user_agent = "ostrel-ebs-restore-tool";
constexpr auto max_backoff = std::chrono::milliseconds(20'000);

bool is_true(const std::optional<std::string>& v) { return v && base::to_lower(*v) == "true"; }

std::string reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

// The standard mode's retry quota: retries draw on a shared bucket so that a
// failing service is not hammered; successes pay it back.
struct retry_quota {
  static constexpr int capacity = 500;
  static constexpr int retry_cost = 5;
  static constexpr int timeout_cost = 10;
  int available = capacity;

  bool acquire(int cost) {
    if (available < cost) return false;
    available -= cost;
    return true;
  }
  void release(int amount) { available = std::min(capacity, available + amount); }
};

class ec2_client final : public ec2_api {
 public:
  ec2_client(ec2_client_settings settings, std::unique_ptr<credential_provider> credentials,
             std::unique_ptr<http_transport> transport)
      : settings_(std::move(settings)),
        endpoint_(parse_endpoint_url(settings_.endpoint)),
        url_(endpoint_.url()),
        host_(endpoint_.host_header()),
        credentials_(std::move(credentials)),
        transport_(std::move(transport)) {
    if (settings_.max_attempts < 1) settings_.max_attempts = 1;
    if (!settings_.random) {
      settings_.random = [engine = std::mt19937_64(std::random_device{}())]() mutable {
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
      };
    }
    if (!settings_.new_client_token) settings_.new_client_token = make_uuid4;
    if (!settings_.clock) settings_.clock = [] { return std::chrono::system_clock::now(); };
    if (!settings_.hooks.sleep) {
      settings_.hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    }
  }

  describe_instances_response describe_instances(const describe_instances_request& r) override {
    describe_instances_response all;
    page_through("DescribeInstances", [&](const std::optional<std::string>& token) {
      auto page =
          wire::read_describe_instances(call("DescribeInstances", wire::to_params(r, token)));
      append(all.Reservations, page.response.Reservations);
      return page.NextToken;
    });
    return all;
  }

  describe_snapshots_response describe_snapshots(const describe_snapshots_request& r) override {
    describe_snapshots_response all;
    page_through("DescribeSnapshots", [&](const std::optional<std::string>& token) {
      // Read as the body arrives: a listing can be tens of megabytes.
      wire::snapshot_stream_reader reader;
      reader.feed(call("DescribeSnapshots", wire::to_params(r, token), &reader));
      auto page = reader.finish();
      append(all.Snapshots, page.response.Snapshots);
      return page.NextToken;
    });
    return all;
  }

  describe_volumes_response describe_volumes(const describe_volumes_request& r) override {
    describe_volumes_response all;
    page_through("DescribeVolumes", [&](const std::optional<std::string>& token) {
      auto page = wire::read_describe_volumes(call("DescribeVolumes", wire::to_params(r, token)));
      append(all.Volumes, page.response.Volumes);
      return page.NextToken;
    });
    return all;
  }

  run_instances_response run_instances(const run_instances_request& r) override {
    run_instances_request request = r;
    // One token per logical call: every retry below carries the same one.
    if (!request.ClientToken || request.ClientToken->empty()) {
      request.ClientToken = settings_.new_client_token();
    }
    return wire::read_run_instances(call("RunInstances", wire::to_params(request)));
  }

  create_volume_response create_volume(const create_volume_request& r) override {
    create_volume_request request = r;
    if (!request.ClientToken || request.ClientToken->empty()) {
      request.ClientToken = settings_.new_client_token();
    }
    return wire::read_create_volume(call("CreateVolume", wire::to_params(request)));
  }

  void stop_instances(const stop_instances_request& r) override { acknowledge("StopInstances", r); }
  void start_instances(const start_instances_request& r) override {
    acknowledge("StartInstances", r);
  }
  void detach_volume(const detach_volume_request& r) override { acknowledge("DetachVolume", r); }
  void attach_volume(const attach_volume_request& r) override { acknowledge("AttachVolume", r); }
  void modify_instance_attribute(const modify_instance_attribute_request& r) override {
    acknowledge("ModifyInstanceAttribute", r);
  }

 private:
  template <class T>
  static void append(std::optional<std::vector<T>>& all, std::optional<std::vector<T>>& page) {
    if (!page) return;
    if (!all) {
      all = std::move(page);
    } else {
      all->insert(all->end(), std::make_move_iterator(page->begin()),
                  std::make_move_iterator(page->end()));
    }
  }

  // Asks for pages until the reply carries no NextToken (absent or empty),
  // as botocore's paginator does, including its guard against a service
  // that hands back the token it was given.
  template <class F>
  void page_through(const char* operation, F&& fetch_page) {
    std::optional<std::string> token;
    while (true) {
      std::optional<std::string> next = fetch_page(token);
      if (!next || next->empty()) return;
      if (token && *next == *token) {
        throw response_error(std::string(operation) +
                             ": the service returned the same NextToken twice in a row");
      }
      token = std::move(next);
    }
  }

  template <class Request>
  void acknowledge(const char* operation, const Request& r) {
    wire::read_acknowledgement(operation, call(operation, wire::to_params(r)));
  }

  // The wait before retry `retry` (1, 2, ...): min(rand * 2^(retry-1), 20 s).
  std::chrono::milliseconds backoff_delay(int retry) {
    double seconds = settings_.random() * std::pow(2.0, retry - 1);
    return std::min(max_backoff, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  }

  http_request build_request(const std::string& body) {
    http_request request;
    request.method = "POST";
    request.url = url_;
    request.body = body;
    request.connect_timeout = settings_.connect_timeout;
    request.total_timeout = settings_.total_timeout;
    request.headers = {{"Host", host_}, {"Content-Type", form_content_type}};
    // Fresh credentials for every attempt: temporary ones may have been
    // refreshed since the last call.
    aws_credentials keys = credentials_->get();
    header_list added = sign_request({"POST", endpoint_.path, "", request.headers, request.body},
                                     settings_.region, "ec2", keys, settings_.clock());
    request.headers.insert(request.headers.end(), added.begin(), added.end());
    request.headers.emplace_back("User-Agent", user_agent);  // not signed, as in the SDKs
    return request;
  }

  // Sends one operation with retries; returns the body of a 2xx reply. With
  // `stream`, the transport may hand the body to it as it arrives (each
  // attempt starts it afresh); what it did not take is returned.
  std::string call(const std::string& operation, const query_params& params,
                   wire::snapshot_stream_reader* stream = nullptr) {
    const std::string body = form_body(params);
    int retry_cost_paid = 0;
    for (int attempt = 1;; ++attempt) {
      if (settings_.hooks.check_interrupt) settings_.hooks.check_interrupt();
      const bool last = attempt >= settings_.max_attempts;
      std::string failure;  // why this attempt is retried, for the log
      int cost = retry_quota::retry_cost;

      http_request request = build_request(body);
      if (stream) {
        stream->reset();
        request.on_body = [stream](std::string_view piece) { stream->feed(piece); };
        request.on_body_length = [stream](std::uint64_t bytes) { stream->expect_size(bytes); };
      }
      http_response response;
      bool answered = true;
      try {
        response = transport_->send(request);
      } catch (const transport_error& e) {
        if (dynamic_cast<const transport_timeout*>(&e)) cost = retry_quota::timeout_cost;
        if (last || !quota_.acquire(cost)) throw;
        answered = false;
        failure = e.what();
      }

      if (answered) {
        if (response.status >= 200 && response.status < 300) {
          quota_.release(retry_cost_paid > 0 ? retry_cost_paid : 1);
          return std::move(response.body);
        }
        service_error error = to_service_error(operation, response);
        if (last || !is_retryable(error.http_status, error.code) || !quota_.acquire(cost))
          throw error;
        failure = error.what();
      }

      retry_cost_paid += cost;
      std::chrono::milliseconds delay = backoff_delay(attempt);
      LOG_DEBUG("{} attempt {} of {} failed, retrying in {:.2f} s: {}", operation, attempt,
                settings_.max_attempts, static_cast<double>(delay.count()) / 1000.0, failure);
      settings_.hooks.sleep(delay);
    }
  }

  static service_error to_service_error(const std::string& operation,
                                        const http_response& response) {
    if (std::optional<wire::error_document> doc = wire::read_error(response.body)) {
      return service_error(doc->Code, doc->Message, operation, response.status);
    }
    // A reply from a proxy or load balancer in front of the service: all
    // there is to go by is the HTTP status.
    return service_error(std::to_string(response.status), reason_phrase(response.status), operation,
                         response.status);
  }

  ec2_client_settings settings_;
  endpoint_url endpoint_;
  std::string url_;
  std::string host_;
  std::unique_ptr<credential_provider> credentials_;
  std::unique_ptr<http_transport> transport_;
  retry_quota quota_;
};

}  // namespace

std::unique_ptr<ec2_api> make_ec2_client_from_parts(
    ec2_client_settings settings, std::unique_ptr<credential_provider> credentials,
    std::unique_ptr<http_transport> transport) {
  return std::make_unique<ec2_client>(std::move(settings), std::move(credentials),
                                      std::move(transport));
}

std::string endpoint_url::host_header() const {
  bool default_port =
      !port || (scheme == "https" && *port == 443) || (scheme == "http" && *port == 80);
  return default_port ? host : host + ":" + std::to_string(*port);
}

std::string endpoint_url::url() const {
  return scheme + "://" + host + (port ? ":" + std::to_string(*port) : "") + path;
}

endpoint_url parse_endpoint_url(const std::string& text) {
  endpoint_url u;
  const auto pieces = base::split_url(text);
  if (!pieces) throw std::invalid_argument("endpoint URL without a scheme: " + text);
  u.scheme = pieces->scheme;
  if (u.scheme != "https" && u.scheme != "http") {
    throw std::invalid_argument("endpoint URL scheme must be http or https: " + text);
  }
  std::string authority = pieces->authority;
  u.path = pieces->path;
  if (authority.find('@') != std::string::npos) {
    throw std::invalid_argument("endpoint URL must not carry user information: " + text);
  }
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    std::string port = authority.substr(colon + 1);
    authority.resize(colon);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(port) == 0 || std::stoi(port) > 65535) {
      throw std::invalid_argument("endpoint URL with a bad port: " + text);
    }
    u.port = std::stoi(port);
  }
  if (authority.empty()) throw std::invalid_argument("endpoint URL without a host: " + text);
  u.host = base::to_lower(authority);
  return u;
}

std::string default_ec2_endpoint(const std::string& region) {
  bool china = region.rfind("cn-", 0) == 0;
  return "https://ec2." + region + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
}

std::string choose_ec2_endpoint(const std::string& region, const endpoint_sources& s) {
  if (!is_true(s.env_ignore ? s.env_ignore : s.profile_ignore)) {
    for (const auto* v : {&s.env_ec2, &s.env_global, &s.services_ec2, &s.profile_global}) {
      if (*v && !(*v)->empty()) return **v;
    }
  }
  return default_ec2_endpoint(region);
}

bool is_throttling_code(const std::string& code) {
  static const std::array<const char*, 14> codes = {"Throttling",
                                                    "ThrottlingException",
                                                    "ThrottledException",
                                                    "RequestThrottledException",
                                                    "TooManyRequestsException",
                                                    "ProvisionedThroughputExceededException",
                                                    "TransactionInProgressException",
                                                    "RequestLimitExceeded",
                                                    "BandwidthLimitExceeded",
                                                    "LimitExceededException",
                                                    "RequestThrottled",
                                                    "SlowDown",
                                                    "PriorRequestNotComplete",
                                                    "EC2ThrottledException"};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool is_retryable(int http_status, const std::string& code) {
  if (http_status == 500 || http_status == 502 || http_status == 503 || http_status == 504)
    return true;
  if (code == "RequestTimeout" || code == "RequestTimeoutException" ||
      code == "PriorRequestNotComplete" || code == "IDPCommunicationError") {
    return true;
  }
  return is_throttling_code(code);
}

std::string make_uuid4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace cloud
