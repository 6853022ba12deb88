// The HTTP exchange under every AWS call, behind an interface so that tests
// can answer requests in memory. The libcurl implementation keeps one
// connection alive across calls, verifies TLS always, honours AWS_CA_BUNDLE
// and the usual proxy variables (HTTPS_PROXY, NO_PROXY, as libcurl reads
// them), and abandons a request the moment the interrupt check throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/errors.h"
#include "cloud/sigv4.h"

namespace cloud {

// The reply's body grew past the transport's limit; retrying would not help.
struct reply_too_large : transport_error {
  using transport_error::transport_error;
};

// The request ran past its connect time-out, its stall time-out or its
// total time-out (retries of these cost more of the retry quota than other
// failures).
struct transport_timeout : transport_error {
  using transport_error::transport_error;
};

struct http_request {
  std::string method = "POST";
  std::string url;  // "https://ec2.us-east-1.amazonaws.com/"
  header_list headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  // The transfer fails once no byte has moved for this long (whole seconds,
  // as libcurl counts them), however long it has run: a large listing over
  // a slow link goes on as long as it moves.
  std::chrono::seconds stall_timeout{60};
  // A limit on the whole request, for the small calls of the credential
  // sources; unset, only the stall time-out ends a slow transfer.
  std::optional<std::chrono::milliseconds> total_timeout;
  // When set, the body of a 2xx reply is handed over piece by piece as it
  // arrives instead of being kept in http_response::body (which stays
  // empty); other replies are kept as usual. What it throws abandons the
  // request and reaches send()'s caller as is. A transport that cannot
  // stream may ignore it and return the body whole.
  std::function<void(std::string_view)> on_body;
  // With on_body: called once before the first piece with the length the
  // reply announces (Content-Length), when it announces one.
  std::function<void(std::uint64_t)> on_body_length;
  // When set, used for this request instead of the transport's own check
  // (a change that must not be abandoned at the first Ctrl-C).
  std::function<void()> check_interrupt;
  // On a connection of its own: libcurl sends a request again, unasked,
  // when a reused connection dies before any reply, and a change without a
  // client token must not go out twice.
  bool fresh_connection = false;
};

struct http_response {
  int status = 0;
  header_list headers;  // as received; names keep their case
  std::string body;
  // How often the request went out. libcurl sends it again on a fresh
  // connection when a reused one dies before any reply, so an attempt that
  // was carried out may be followed, unseen, by a second one.
  int sends = 1;

  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct http_transport {
  virtual ~http_transport() = default;
  // Throws transport_error when no HTTP answer arrives (refused, reset,
  // time-out, TLS failure), or whatever the interrupt check throws.
  virtual http_response send(const http_request& request) = 0;
};

struct curl_transport_options {
  // Called many times a second while a request is in flight; throwing
  // abandons the request and the exception reaches send()'s caller as is.
  std::function<void()> check_interrupt;
  // A PEM file of CA certificates used instead of the system store. Left
  // empty, AWS_CA_BUNDLE is used when set.
  std::optional<std::string> ca_bundle;
  // Longest reply body accepted; a longer one ends the request with
  // reply_too_large instead of filling memory.
  std::size_t max_body_bytes = std::size_t{1} << 30;
};

std::unique_ptr<http_transport> make_curl_transport(curl_transport_options options = {});

}  // namespace cloud
