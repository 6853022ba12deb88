// The EC2 Query protocol for the thirteen operations: each request record to its
// form parameters (Action, Version, then members in botocore's input-shape
// order), and each reply document to its response record. Pure functions, so
// that tests, the fuzzer and the benchmarks reach them without a network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ec2_types.h"
#include "cloud/query.h"

namespace cloud::wire {

inline constexpr const char* ec2_api_version = "2016-11-15";

// `next_token`, when given, is sent as NextToken (the describes' paging).
query_params to_params(const describe_instances_request& r,
                       const std::optional<std::string>& next_token = std::nullopt);
query_params to_params(const describe_snapshots_request& r,
                       const std::optional<std::string>& next_token = std::nullopt);
query_params to_params(const describe_volumes_request& r,
                       const std::optional<std::string>& next_token = std::nullopt);
query_params to_params(const describe_instance_status_request& r,
                       const std::optional<std::string>& next_token = std::nullopt);
query_params to_params(const describe_fast_snapshot_restores_request& r,
                       const std::optional<std::string>& next_token = std::nullopt);
query_params to_params(const describe_volume_status_request& r,
                       const std::optional<std::string>& next_token = std::nullopt);
query_params to_params(const run_instances_request& r);
query_params to_params(const create_volume_request& r);
query_params to_params(const stop_instances_request& r);
query_params to_params(const start_instances_request& r);
query_params to_params(const detach_volume_request& r);
query_params to_params(const attach_volume_request& r);
query_params to_params(const modify_instance_attribute_request& r);
query_params to_params(const copy_snapshot_request& r);
query_params to_params(const modify_snapshot_attribute_request& r);
query_params to_params(const describe_snapshot_attribute_request& r);

// One page of a describe call: the records plus the service's NextToken
// (kept as sent; an empty <nextToken/> reads as "").
template <typename Response>
struct page {
  Response response;
  std::optional<std::string> NextToken;
};
using describe_instances_page = page<describe_instances_response>;
using describe_snapshots_page = page<describe_snapshots_response>;
using describe_volumes_page = page<describe_volumes_response>;
using describe_instance_status_page = page<describe_instance_status_response>;
using describe_fast_snapshot_restores_page = page<describe_fast_snapshot_restores_response>;
using describe_volume_status_page = page<describe_volume_status_response>;

// Each reader throws response_error, naming the operation, when the body is
// not XML, is truncated, has another root element than `{Action}Response`,
// or holds a value of the wrong form.
describe_instances_page read_describe_instances(std::string_view body);
describe_snapshots_page read_describe_snapshots(std::string_view body);
describe_volumes_page read_describe_volumes(std::string_view body);
describe_instance_status_page read_describe_instance_status(std::string_view body);
describe_fast_snapshot_restores_page read_describe_fast_snapshot_restores(std::string_view body);
describe_volume_status_page read_describe_volume_status(std::string_view body);
run_instances_response read_run_instances(std::string_view body);
create_volume_response read_create_volume(std::string_view body);
copy_snapshot_response read_copy_snapshot(std::string_view body);
describe_snapshot_attribute_response read_describe_snapshot_attribute(std::string_view body);
// The operations whose reply the tool does not read still get their
// document checked, so that a reply from something other than EC2 fails.
void read_acknowledgement(std::string_view operation, std::string_view body);

// The EC2 error envelope, Response/Errors/Error[1]/{Code,Message}, and
// Response/RequestID. nullopt when the body is not such a document.
struct error_document {
  std::string Code;
  std::string Message;
  std::optional<std::string> RequestID;
};
std::optional<error_document> read_error(std::string_view body);

}  // namespace cloud::wire
