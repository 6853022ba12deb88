#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "cloud/change_outcome.h"
#include "cloud/ec2_client_internal.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "cloud/ec2_wire.h"
#include "cloud/sigv4.h"
#include "cloud/snapshot_stream_reader.h"
#include "cloud/credential_util.h"
#include "cloud/sts_client.h"
#include "cloud/uuid.h"

namespace cloud {
namespace {

constexpr const char* form_content_type = "application/x-www-form-urlencoded; charset=utf-8";
constexpr const char* user_agent = "ostrel-ebs-restore-tool";
constexpr auto max_backoff = std::chrono::milliseconds(20'000);
// A listing longer than this, or one whose tokens go round in a circle, is
// a service fault; following it would only use up memory.
constexpr int max_pages = 10'000;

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

// What one call's attempts went through, for the callers that decide after
// a failure whether the work may have been done anyway.
struct call_outcome {
  bool reply_lost = false;                // the last attempt may have reached EC2 unanswered
  bool retried_after_lost_reply = false;  // an earlier attempt may have done the work
  // A change without a client token: once an attempt may have reached EC2,
  // another could do the work twice, so none is made.
  bool send_once = false;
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
    if (!settings_.new_client_token) settings_.new_client_token = new_uuid4;
    if (!settings_.clock) settings_.clock = [] { return std::chrono::system_clock::now(); };
    if (!settings_.hooks.sleep) {
      settings_.hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    }
  }

  describe_instances_response describe_instances(const describe_instances_request& r) override {
    return list_all("DescribeInstances", &describe_instances_response::Reservations,
                    [&](const std::optional<std::string>& token) {
                      return wire::read_describe_instances(
                          call("DescribeInstances", wire::to_params(r, token)));
                    });
  }

  describe_snapshots_response describe_snapshots(const describe_snapshots_request& r) override {
    return list_snapshots(r);
  }

  describe_volumes_response describe_volumes(const describe_volumes_request& r) override {
    return list_all(
        "DescribeVolumes", &describe_volumes_response::Volumes,
        [&](const std::optional<std::string>& token) {
          return wire::read_describe_volumes(call("DescribeVolumes", wire::to_params(r, token)));
        });
  }

  describe_instance_status_response describe_instance_status(
      const describe_instance_status_request& r) override {
    return list_all("DescribeInstanceStatus", &describe_instance_status_response::InstanceStatuses,
                    [&](const std::optional<std::string>& token) {
                      return wire::read_describe_instance_status(
                          call("DescribeInstanceStatus", wire::to_params(r, token)));
                    });
  }

  describe_fast_snapshot_restores_response describe_fast_snapshot_restores(
      const describe_fast_snapshot_restores_request& r) override {
    return list_all("DescribeFastSnapshotRestores",
                    &describe_fast_snapshot_restores_response::FastSnapshotRestores,
                    [&](const std::optional<std::string>& token) {
                      return wire::read_describe_fast_snapshot_restores(
                          call("DescribeFastSnapshotRestores", wire::to_params(r, token)));
                    });
  }

  describe_volume_status_response describe_volume_status(
      const describe_volume_status_request& r) override {
    return list_all("DescribeVolumeStatus", &describe_volume_status_response::VolumeStatuses,
                    [&](const std::optional<std::string>& token) {
                      return wire::read_describe_volume_status(
                          call("DescribeVolumeStatus", wire::to_params(r, token)));
                    });
  }

  run_instances_response run_instances(const run_instances_request& r) override {
    // One token per logical call: every retry below carries the same one.
    const run_instances_request request = with_client_token(r);
    const query_params params = wire::to_params(request);
    call_outcome outcome;
    return explained_if_lost(
        outcome, [&] { return wire::read_run_instances(call("RunInstances", params, &outcome)); },
        [&] { return launched_by_token(*request.ClientToken); });
  }

  create_volume_response create_volume(const create_volume_request& r) override {
    const create_volume_request request = with_client_token(r);
    const query_params params = wire::to_params(request);
    call_outcome outcome;
    const auto started = settings_.clock();
    return explained_if_lost(
        outcome, [&] { return wire::read_create_volume(call("CreateVolume", params, &outcome)); },
        [&] { return volumes_made_since(request, started); });
  }

  copy_snapshot_response copy_snapshot(const copy_snapshot_request& r) override {
    copy_snapshot_request request = r;
    if (request.source_encrypted && !request.PresignedUrl) request.PresignedUrl = presigned_copy(r);
    call_outcome outcome;
    outcome.send_once = true;
    return wire::read_copy_snapshot(call("CopySnapshot", wire::to_params(request), &outcome));
  }

  // Adding or removing a share twice leaves it as once: a retry is safe.
  void modify_snapshot_attribute(const modify_snapshot_attribute_request& r) override {
    acknowledge("ModifySnapshotAttribute", r);
  }
  describe_snapshot_attribute_response describe_snapshot_attribute(
      const describe_snapshot_attribute_request& r) override {
    return wire::read_describe_snapshot_attribute(
        call("DescribeSnapshotAttribute", wire::to_params(r)));
  }

  std::string account_id() override {
    if (!account_.empty() || settings_.sts_url.empty()) return account_;
    LOG_DEBUG("GetCallerIdentity to region {} at {}", settings_.sts_region,
              detail::split_url(settings_.sts_url).host);
    account_ = detail::get_caller_account(*transport_, {settings_.sts_url, settings_.sts_region},
                                          credentials_->get());
    return account_;
  }

  void stop_instances(const stop_instances_request& r) override { acknowledge("StopInstances", r); }
  void start_instances(const start_instances_request& r) override {
    acknowledge("StartInstances", r);
  }
  void detach_volume(const detach_volume_request& r) override {
    acknowledge_unless_echo("DetachVolume", r, change_outcome::detach_refusal_may_be_echo,
                            change_outcome::detach_took_effect,
                            "detaching from the earlier attempt");
  }
  void attach_volume(const attach_volume_request& r) override {
    acknowledge_unless_echo(
        "AttachVolume", r, change_outcome::attach_refusal_may_be_echo,
        change_outcome::attach_took_effect,
        fmt::format("attached to {} as {} from the earlier attempt", r.InstanceId, r.Device));
  }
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
  // that hands back the token it was given, and beyond it against tokens
  // that come round again and against listings without end.
  template <class F>
  void page_through(const char* operation, F&& fetch_page) {
    std::optional<std::string> token;
    std::set<std::string> seen;
    for (int pages = 1;; ++pages) {
      std::optional<std::string> next = fetch_page(token);
      if (!next || next->empty()) return;
      if (token && *next == *token) {
        throw response_error(std::string(operation) +
                             ": the service returned the same NextToken twice in a row");
      }
      if (!seen.insert(*next).second) {
        throw response_error(std::string(operation) +
                             ": the service returned a NextToken it had returned before in the "
                             "same listing");
      }
      if (pages >= max_pages) {
        throw response_error(std::string(operation) + ": the listing goes on beyond " +
                             std::to_string(max_pages) + " pages");
      }
      token = std::move(next);
    }
  }

  describe_snapshots_response list_snapshots(const describe_snapshots_request& r) {
    return list_all(
        "DescribeSnapshots", &describe_snapshots_response::Snapshots,
        [&](const std::optional<std::string>& token) {
          // Read as the body arrives: a listing can be tens of megabytes.
          wire::snapshot_stream_reader reader;
          reader.feed(call("DescribeSnapshots", wire::to_params(r, token), nullptr, &reader));
          return reader.finish();
        });
  }

  // One response with the items (`items`) of every page; `read_page` asks
  // for the page after a token and reads it.
  template <class Response, class Items, class ReadPage>
  Response list_all(const char* operation, Items Response::*items, ReadPage&& read_page) {
    Response all;
    page_through(operation, [&](const std::optional<std::string>& token) {
      auto page = read_page(token);
      append(all.*items, page.response.*items);
      return page.NextToken;
    });
    return all;
  }

  template <class Request>
  void acknowledge(const char* operation, const Request& r, call_outcome* outcome = nullptr) {
    wire::read_acknowledgement(operation, call(operation, wire::to_params(r), outcome));
  }

  template <class Request>
  Request with_client_token(const Request& r) {
    Request request = r;
    if (!request.ClientToken || request.ClientToken->empty()) {
      request.ClientToken = settings_.new_client_token();
    }
    return request;
  }

  // When the reply to a change was lost, its failure says what EC2 shows
  // was done (`explain`), so the operator need not find out by hand.
  template <class Read, class Explain>
  static auto explained_if_lost(const call_outcome& outcome, Read&& read, Explain&& explain)
      -> decltype(read()) {
    try {
      return read();
    } catch (const transport_error& e) {
      if (!outcome.reply_lost) throw;
      transport_error explained(std::string(e.what()) + "; " + asked(explain));
      explained.request_sent = e.request_sent;
      throw explained;
    } catch (const service_error& e) {
      if (!outcome.reply_lost) throw;
      throw service_error(e.code, e.message + "; " + asked(explain), e.operation, e.http_status);
    }
  }

  // The lookup after a lost reply is a call of its own; an interrupt during
  // it still ends the change, whose request went out.
  template <class Explain>
  static auto asked(Explain&& explain) -> decltype(explain()) {
    try {
      return explain();
    } catch (base::interrupted& e) {
      e.request_sent = true;
      throw;
    }
  }

  // A retry's refusal may only say that an earlier attempt, whose reply was
  // lost, already did the work; the volume's state tells (`took_effect`),
  // and the log says what the volume is `already` doing.
  template <class Request, class MayBeEcho, class TookEffect>
  void acknowledge_unless_echo(const char* operation, const Request& r, MayBeEcho&& may_be_echo,
                               TookEffect&& took_effect, const std::string& already) {
    call_outcome outcome;
    try {
      acknowledge(operation, r, &outcome);
    } catch (const service_error& e) {
      if (!outcome.retried_after_lost_reply || !may_be_echo(e.code)) throw;
      if (!asked([&] {
            return volume_shows(r.VolumeId, [&](const auto& v) { return took_effect(r, v); });
          }))
        throw;
      LOG_DEBUG("{}: the retry was refused ({}), but {} is already {}", operation, e.code,
                r.VolumeId, already);
    }
  }

  template <class Test>
  bool volume_shows(const std::string& volume_id, Test&& test) {
    try {
      return test(change_outcome::read_volume_facts(
          call("DescribeVolumes", change_outcome::volume_by_id(volume_id))));
    } catch (const std::runtime_error& e) {  // an interrupt passes
      LOG_DEBUG("DescribeVolumes for {} after a refused retry failed: {}", volume_id, e.what());
      return false;
    }
  }

  // The Query API wants a copy of an encrypted snapshot to carry the same
  // request presigned for the source region, naming the destination.
  std::string presigned_copy(const copy_snapshot_request& r) {
    copy_snapshot_request inner = r;
    inner.DestinationRegion = settings_.region;
    inner.DryRun = false;
    const std::string base = settings_.endpoint_for_region
                                 ? settings_.endpoint_for_region(r.SourceRegion)
                                 : default_ec2_endpoint(r.SourceRegion);
    const endpoint_url source = parse_endpoint_url(base);
    return presign_url(source.url(), source.host_header(), source.path, wire::to_params(inner),
                       r.SourceRegion, "ec2", credentials_->get(), settings_.clock());
  }

  // Names the instance a RunInstances made although its replies were lost.
  std::string launched_by_token(const std::string& token) {
    const std::string finder = change_outcome::finder_command(
        settings_.region, "RunInstances", {{"ClientToken", token}}, settings_.named_profile);
    try {
      std::vector<std::string> ids = change_outcome::read_instance_ids(
          call("DescribeInstances", change_outcome::instances_by_client_token(token)));
      if (ids.empty()) return "EC2 shows no instance launched with client token " + token;
      return "EC2 launched instance " + fmt::format("{}", fmt::join(ids, ", ")) +
             " for this request (client token " + token + ")";
    } catch (const std::runtime_error&) {  // an interrupt passes
      return "whether an instance was launched is unknown; to find out: " + finder;
    }
  }

  // Names the volumes a CreateVolume may have made although its replies were
  // lost: EC2 has no client-token filter for volumes, so those from the same
  // snapshot in the same zone made since the call began.
  std::string volumes_made_since(const create_volume_request& r,
                                 std::chrono::system_clock::time_point started) {
    const std::string snapshot = r.SnapshotId.value_or("");
    const std::string finder = change_outcome::finder_command(
        settings_.region, "CreateVolume",
        {{"SnapshotId", snapshot}, {"AvailabilityZone", r.AvailabilityZone}},
        settings_.named_profile);
    try {
      std::vector<std::string> ids;
      // Clocks differ; a minute of slack keeps a just-made volume in view.
      const auto since = started - std::chrono::minutes(1);
      for (const auto& v : change_outcome::read_volume_facts(
               call("DescribeVolumes",
                    change_outcome::volumes_from_snapshot(snapshot, r.AvailabilityZone)))) {
        if (v.create_time && *v.create_time < since) continue;
        ids.push_back(v.volume_id);
      }
      if (ids.empty())
        return "EC2 shows no new volume from " + snapshot + " in " + r.AvailabilityZone;
      return "EC2 created volume " + fmt::format("{}", fmt::join(ids, ", ")) + " from " + snapshot +
             " for this request";
    } catch (const std::runtime_error&) {  // an interrupt passes
      return "whether a volume was created is unknown; to find out: " + finder;
    }
  }

  // The wait before retry `retry` (1, 2, ...): min(rand * 2^(retry-1), 20 s).
  // The power is capped before it can grow past the limit, and the draw is
  // held to [0, 1], so the conversion to milliseconds always fits.
  std::chrono::milliseconds backoff_delay(int retry) {
    const double limit = std::chrono::duration<double>(max_backoff).count();
    double draw = settings_.random();
    if (!(draw >= 0.0)) draw = 0.0;  // NaN too
    if (draw > 1.0) draw = 1.0;
    const int exponent = std::clamp(retry - 1, 0, 1024);  // ldexp gives inf beyond, never UB
    const double seconds = std::min(limit, draw * std::ldexp(1.0, exponent));
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
  }

  http_request build_request(const std::string& body) {
    http_request request;
    request.method = "POST";
    request.url = url_;
    request.body = body;
    request.connect_timeout = settings_.connect_timeout;
    request.stall_timeout = settings_.stall_timeout;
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
  //
  // A change (change_outcome::is_change) is seen through to its reply on a
  // first interrupt: once its first attempt may have been sent, the client
  // asks hooks.hold_interrupt instead of check_interrupt, which throws only
  // when the operator insists. Then what EC2 did is unknown, and the log
  // says how to find out.
  std::string call(const std::string& operation, const query_params& params,
                   call_outcome* outcome = nullptr,
                   wire::snapshot_stream_reader* stream = nullptr) {
    // With two regions in one run, which one each call went to.
    if (account_.empty())
      LOG_DEBUG("{} to region {} at {}", operation, settings_.region, host_);
    else
      LOG_DEBUG("{} to account {} in region {} at {}", operation, account_, settings_.region,
                host_);
    call_outcome local;
    call_state state{operation,
                     params,
                     outcome ? *outcome : local,
                     stream,
                     form_body(params),
                     change_outcome::is_change(operation)};
    state.hold = [this, &state] {
      try {
        if (settings_.hooks.hold_interrupt)
          settings_.hooks.hold_interrupt(state.operation);
        else if (settings_.hooks.check_interrupt)
          settings_.hooks.check_interrupt();
      } catch (...) {
        state.abandoned = true;
        throw;
      }
    };
    struct hold_end {
      const client_hooks& hooks;
      bool active;
      ~hold_end() {
        if (active && hooks.end_hold) hooks.end_hold();
      }
    } ending{settings_.hooks, state.change};

    // Whatever ends the call says whether its request went out, across all
    // its attempts, so that the change ledger records an unknown outcome
    // only for a call EC2 may have received.
    try {
      for (int attempt = 1;; ++attempt) {
        call_attempt now;
        now.last = attempt >= settings_.max_attempts;
        if (std::optional<http_response> response = send_attempt(state, now)) {
          if (std::optional<std::string> body = accept_reply(state, now, *response))
            return std::move(*body);
        }
        if (state.out.reply_lost) state.out.retried_after_lost_reply = true;

        state.retry_cost_paid += now.cost;
        wait_before_retry(state, attempt, now.failure);
      }
    } catch (base::interrupted& e) {
      e.request_sent = state.went_out;
      throw;
    } catch (transport_error& e) {
      e.request_sent = state.went_out;
      throw;
    }
  }

  // One call across its attempts.
  struct call_state {
    const std::string& operation;
    const query_params& params;
    call_outcome& out;
    wire::snapshot_stream_reader* stream;
    std::string body;
    bool change;             // change_outcome::is_change
    bool abandoned = false;  // the operator insisted while the change was held
    bool sent = false;       // an attempt was handed to the transport
    bool went_out = false;   // an attempt's request began to go out (the transport saw it)
    int retry_cost_paid = 0;
    std::function<void()> hold = {};  // set by call: it marks the call abandoned
  };

  // One attempt of a call.
  struct call_attempt {
    bool last = false;
    int cost = retry_quota::retry_cost;
    std::string failure;  // why this attempt is retried, for the log
  };

  // Sends one attempt; its reply, or none when the transport failed and the
  // attempt is to be retried.
  std::optional<http_response> send_attempt(call_state& state, call_attempt& now) {
    try {
      if (state.change && state.sent)
        state.hold();
      else if (settings_.hooks.check_interrupt)
        settings_.hooks.check_interrupt();
      http_request request = build_request(state.body);
      if (state.change) request.check_interrupt = state.hold;
      request.fresh_connection = state.out.send_once;
      if (wire::snapshot_stream_reader* stream = state.stream) {
        stream->reset();
        request.on_body = [stream](std::string_view piece) { stream->feed(piece); };
        request.on_body_length = [stream](std::uint64_t bytes) { stream->expect_size(bytes); };
      }
      state.sent = true;
      try {
        http_response response = transport_->send(request);
        state.went_out = true;
        return response;
      } catch (base::interrupted& e) {
        state.went_out = state.went_out || e.request_sent;
        throw;
      } catch (const transport_error& e) {
        state.went_out = state.went_out || e.request_sent;
        // A request that never went out has no reply to lose.
        state.out.reply_lost = e.request_sent;
        if (dynamic_cast<const transport_timeout*>(&e)) now.cost = retry_quota::timeout_cost;
        if (now.last || (state.out.send_once && e.request_sent) ||
            dynamic_cast<const reply_too_large*>(&e) || !quota_.acquire(now.cost))
          throw_named(state.operation, e);
        now.failure = e.what();
        return std::nullopt;
      } catch (...) {
        // What else the transport let through (the body's reader, a hook of
        // the caller's own) says nothing of the request: count it as sent.
        state.went_out = true;
        throw;
      }
    } catch (...) {
      if (state.change && state.abandoned && state.went_out)
        warn_abandoned(state.operation, state.params);
      throw;
    }
  }

  // The body of a 2xx reply; none when the error the service answered with
  // is to be retried; throws it otherwise.
  std::optional<std::string> accept_reply(call_state& state, call_attempt& now,
                                          http_response& response) {
    if (response.sends > 1) state.out.retried_after_lost_reply = true;
    if (response.status >= 200 && response.status < 300) {
      quota_.release(state.retry_cost_paid > 0 ? state.retry_cost_paid : 1);
      state.out.reply_lost = false;
      return std::move(response.body);
    }
    service_error error = to_service_error(state.operation, response);
    // A server error may come after the work was done; a throttle or a
    // refusal means nothing happened.
    state.out.reply_lost = response.status >= 500 && !is_throttling_code(error.code);
    if (now.last || (state.out.send_once && state.out.reply_lost) ||
        !is_retryable(error.http_status, error.code) || !quota_.acquire(now.cost))
      throw error;
    now.failure = error.what();
    return std::nullopt;
  }

  void wait_before_retry(call_state& state, int attempt, const std::string& failure) {
    std::chrono::milliseconds delay = backoff_delay(attempt);
    LOG_DEBUG("{} attempt {} of {} failed, retrying in {:.2f} s: {}", state.operation, attempt,
              settings_.max_attempts, static_cast<double>(delay.count()) / 1000.0, failure);
    try {
      settings_.hooks.sleep(delay);
    } catch (...) {
      if (!state.change) throw;
      // The operator pressed Ctrl-C while the change waits for its next
      // attempt: a first press lets it go on at once, a second abandons.
      try {
        state.hold();
      } catch (...) {
        if (state.out.reply_lost) warn_abandoned(state.operation, state.params);
        throw;
      }
    }
  }

  // Connection failures name the operation, as service errors do.
  [[noreturn]] static void throw_named(const std::string& operation, const transport_error& e) {
    std::string message =
        "An error occurred when calling the " + operation + " operation: " + e.what();
    auto named = [&](auto error) {
      error.request_sent = e.request_sent;
      return error;
    };
    if (dynamic_cast<const transport_timeout*>(&e)) throw named(transport_timeout(message));
    if (dynamic_cast<const reply_too_large*>(&e)) throw named(reply_too_large(message));
    throw named(transport_error(message));
  }

  void warn_abandoned(const std::string& operation, const query_params& params) {
    LOG_WARNING(
        "{} was abandoned before EC2 answered: whether EC2 carried it out is unknown. To find "
        "out: {}",
        operation,
        change_outcome::finder_command(settings_.region, operation, params,
                                       settings_.named_profile));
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
  std::string account_;  // from STS, once asked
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

}  // namespace cloud
