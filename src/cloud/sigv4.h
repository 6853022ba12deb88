// AWS Signature Version 4 for one HTTP request. Pure functions: the caller
// passes the time, so signatures are reproducible, and a server can use the
// same pieces to recompute the signature of a request it received.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/query.h"

namespace cloud {

// Header name and value pairs, in the order they are sent.
using header_list = std::vector<std::pair<std::string, std::string>>;

// "YYYYMMDDTHHMMSSZ" in UTC, the form of X-Amz-Date.
std::string amz_date(std::chrono::system_clock::time_point when);

struct canonical_request_parts {
  std::string canonical_request;
  std::string signed_headers;  // "content-type;host;x-amz-date"
};

// The canonical request over every header in `headers` (names compared
// without case, repeated headers joined with ",", values trimmed with inner
// runs of spaces collapsed). `canonical_query` is already encoded and sorted
// (see cloud::canonical_query_string); `payload_hash` is sha256_hex(body).
canonical_request_parts make_canonical_request(std::string_view method, std::string_view path,
                                               std::string_view canonical_query,
                                               const header_list& headers,
                                               std::string_view payload_hash);

// "YYYYMMDD/region/service/aws4_request".
std::string credential_scope(std::string_view date8, std::string_view region,
                             std::string_view service);

std::string make_string_to_sign(std::string_view amz_date, std::string_view scope,
                                std::string_view canonical_request);

// kSigning, raw bytes.
std::string derive_signing_key(std::string_view secret_access_key, std::string_view date8,
                               std::string_view region, std::string_view service);

// Hex signature of `string_to_sign` under the key derived for the scope.
std::string compute_signature(std::string_view secret_access_key, std::string_view amz_date,
                              std::string_view region, std::string_view service,
                              std::string_view string_to_sign);

struct sigv4_request {
  std::string_view method;           // "POST"
  std::string_view path;             // "/"
  std::string_view canonical_query;  // "" for a form POST
  const header_list& headers;        // Host, Content-Type, ...: all are signed
  std::string_view body;
};

// The headers to add to the request: X-Amz-Date, X-Amz-Security-Token when
// the credentials carry a session token, and Authorization, in that order.
header_list sign_request(const sigv4_request& request, std::string_view region,
                         std::string_view service, const aws_credentials& credentials,
                         std::chrono::system_clock::time_point now);

// A presigned GET URL for `url_base` (scheme://host[:port]/path, with
// `host` its Host header): `params` plus X-Amz-Algorithm, -Credential,
// -Date, -Expires, -SignedHeaders ("host") and, with a session token,
// -Security-Token, then X-Amz-Signature over them. EC2's CopySnapshot of an
// encrypted snapshot carries one made for the source region.
std::string presign_url(std::string_view url_base, std::string_view host, std::string_view path,
                        query_params params, std::string_view region, std::string_view service,
                        const aws_credentials& credentials,
                        std::chrono::system_clock::time_point now,
                        std::chrono::seconds expires = std::chrono::seconds(3600));

// The parts of an "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=...,
// Signature=..." header, for a server checking a request.
struct sigv4_authorization {
  std::string access_key_id;
  std::string date8;
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;  // lower-case, as listed
  std::string signature;
};
std::optional<sigv4_authorization> parse_authorization(std::string_view header_value);

}  // namespace cloud
