#include "sandbox/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "cloud/digest.h"
#include "cloud/query.h"
#include "cloud/sigv4.h"
#include "sandbox/operations.h"

namespace sandbox {

namespace {

constexpr const char* auth_failure_message =
    "AWS was not able to validate the provided access credentials";

struct auth_refusal {
  std::string code;
  std::string message;
  int status;
};

// The differences of all byte pairs are gathered in diff before the result is known, so the time
// taken does not tell where the first mismatch lies.
bool same_bytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Taken from the request target as it was sent, because the signature covers the query string and
// must be recomputed from it.
std::string raw_query(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::string raw_path(const httplib::Request& req) {
  auto q = req.target.find('?');
  // Without a "?" q is npos, and substr then takes the whole target.
  std::string path = req.target.substr(0, q);
  return path.empty() ? "/" : path;
}

std::optional<std::chrono::system_clock::time_point> parse_amz_date(const std::string& s) {
  std::tm tm{};
  // Fixes the layout before sscanf, which by itself would accept shorter numbers: eight digits,
  // "T" at position 8, six digits, "Z" at position 15.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  if (std::sscanf(s.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  // The tm fields count years from 1900 and months from 0, so 2030 becomes 130 and January 0.
  // timegm reads them as UTC, where mktime would apply the machine's time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Recomputes the request's signature with the configured secret.
std::optional<auth_refusal> check_signature(const httplib::Request& req, const server_options& opt,
                                            const std::string& service = "ec2") {
  // The same answer serves for a missing header, an unknown key and a wrong signature, so the
  // caller does not learn which one it was. An empty optional means the request is accepted.
  auth_refusal refused{"AuthFailure", auth_failure_message, 401};
  if (!req.has_header("Authorization")) return refused;
  auto auth = cloud::parse_authorization(req.get_header_value("Authorization"));
  if (!auth) return refused;
  std::string secret;
  if (auth->access_key_id == opt.access_key) {
    secret = opt.secret_key;
  } else if (auto extra = opt.extra_keys.find(auth->access_key_id); extra != opt.extra_keys.end()) {
    secret = extra->second;
  } else {
    return refused;
  }
  // The expected service is a parameter because handle_sts accepts signatures scoped to "sts"
  // while EC2 calls need "ec2".
  if (auth->service != service)
    return auth_refusal{"AuthFailure",
                        "Credential should be scoped to correct service: '" + service + "'.", 401};
  std::string date = req.get_header_value("X-Amz-Date");
  auto when = parse_amz_date(date);
  // A date that parsed has 16 characters, so the slice exists. Its day must be the one in the
  // credential scope, as the signing key is derived from that day.
  if (!when || date.substr(0, 8) != auth->date8) return refused;
  bool signs_host = false;
  bool signs_date = false;
  cloud::header_list headers;
  for (const std::string& name : auth->signed_headers) {
    signs_host = signs_host || name == "host";
    signs_date = signs_date || name == "x-amz-date";
    // Header names compare without regard to case in httplib's map, so the signed "x-amz-date"
    // finds "X-Amz-Date". A header that is listed as signed but was not sent cannot be rebuilt and
    // is refused.
    auto range = req.headers.equal_range(name);
    if (range.first == range.second) return refused;
    std::string value;
    // Repeated headers are joined with commas into one value, as the canonical request wants: "a"
    // and "b" become "a,b".
    for (auto it = range.first; it != range.second; ++it)
      value += (value.empty() ? "" : ",") + it->second;
    headers.emplace_back(name, value);
  }
  if (!signs_host || !signs_date) return refused;

  std::string canonical_query = cloud::canonical_query_string(cloud::parse_form(raw_query(req)));
  // The body's hash is computed here from the bytes received, so a changed body gives another
  // signature.
  auto parts = cloud::make_canonical_request(req.method, raw_path(req), canonical_query, headers,
                                             cloud::sha256_hex(req.body));
  std::string scope = cloud::credential_scope(auth->date8, auth->region, auth->service);
  std::string to_sign = cloud::make_string_to_sign(date, scope, parts.canonical_request);
  std::string expected =
      cloud::compute_signature(secret, date, auth->region, auth->service, to_sign);
  if (!same_bytes(expected, auth->signature)) return refused;

  // Comes after the signature, so a wrongly signed old request is reported as AuthFailure rather
  // than RequestExpired. The test works both ways: a clock 16 minutes behind or ahead is refused,
  // one of exactly 15 minutes is not.
  if (opt.check_clock) {
    auto skew = std::chrono::system_clock::now() - *when;
    if (skew > std::chrono::minutes(15) || skew < -std::chrono::minutes(15))
      return auth_refusal{"RequestExpired", "Request has expired.", 400};
  }
  return std::nullopt;
}

// A CopySnapshot's PresignedUrl carries a signature of its own, made for
// the source region with the same keys: it is recomputed as EC2 does. Only
// a URL that signs the host header alone can be checked here; others pass.
std::optional<auth_refusal> check_presigned_url(const params& form, const server_options& opt) {
  auto url = form.find("PresignedUrl");
  if (url == form.end() || url->second.empty()) return std::nullopt;
  const auth_refusal refused{"AuthFailure", "The signature of the PresignedUrl does not match.",
                             400};
  const std::string& text = url->second;
  const auto scheme = text.find("://");
  const auto query_at = text.find('?');
  if (scheme == std::string::npos || query_at == std::string::npos) return refused;
  // Cuts out what lies between "://" and "?". With "https" scheme is 5, so the address starts at
  // 8.
  const std::string address = text.substr(scheme + 3, query_at - scheme - 3);
  const auto slash = address.find('/');
  const std::string host = address.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : address.substr(slash);
  cloud::query_params query = cloud::parse_form(std::string_view(text).substr(query_at + 1));
  std::string signature, credential, date, signed_headers;
  cloud::query_params signed_part;
  for (auto& [k, v] : query) {
    if (k == "X-Amz-Signature") {
      // The signature cannot cover itself, so it is kept out of signed_part; the other parameters
      // were signed and must stay in.
      signature = v;
      continue;
    }
    if (k == "X-Amz-Credential") credential = v;
    if (k == "X-Amz-Date") date = v;
    if (k == "X-Amz-SignedHeaders") signed_headers = v;
    signed_part.emplace_back(k, v);
  }
  if (signed_headers != "host") return std::nullopt;
  // AKID/date8/region/service/aws4_request
  std::vector<std::string> scope;
  for (std::size_t at = 0;;) {
    const auto next = credential.find('/', at);
    // In the last round next is npos, so the count is huge and substr takes the rest. An empty
    // credential still yields one empty part, which the size test below refuses.
    scope.push_back(credential.substr(at, next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  if (scope.size() != 5 || date.size() < 8) return refused;
  std::string secret;
  if (scope[0] == opt.access_key)
    secret = opt.secret_key;
  else if (auto extra = opt.extra_keys.find(scope[0]); extra != opt.extra_keys.end())
    secret = extra->second;
  else
    return refused;
  // A presigned URL stands for a GET with an empty body, so that method and the hash of "" are
  // used, whatever method carried the CopySnapshot call itself.
  const auto parts =
      cloud::make_canonical_request("GET", path, cloud::canonical_query_string(signed_part),
                                    {{"host", host}}, cloud::sha256_hex(""));
  const std::string to_sign = cloud::make_string_to_sign(
      date, cloud::credential_scope(scope[1], scope[2], scope[3]), parts.canonical_request);
  if (!same_bytes(cloud::compute_signature(secret, date, scope[2], scope[3], to_sign), signature))
    return refused;
  return std::nullopt;
}

// Drops the client's connection from inside a handler, before any byte of
// an answer. The socket to reset is the accepted connection, not the
// listening one (which has no peer and is never matched here), and
// cpp-httplib 0.11 keeps it to itself: a handler is given only the two
// ports, the per-connection hook is a private virtual, and the one socket
// callback sees the listening socket alone. So ours is found by its ports.
void drop_connection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    // Descriptors that are not sockets, such as open files or the directory being read, fail this
    // call and are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
      continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Both ports must match in this direction. If the client runs in the same process, its end of
    // the connection has the two ports swapped and is left alone.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      linger l{1, 0};  // reset, as a dying front end would
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // The descriptor is shut down but not closed, because httplib still owns it and closes it
      // later. Closing it here could hand its number to another thread's file in the meantime.
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(dir);
}

// Reads the key the request names without verifying it, so refused calls are logged with it too;
// it is empty when the Authorization header is missing or unreadable.
std::string signing_key(const httplib::Request& req) {
  auto auth = cloud::parse_authorization(req.get_header_value("Authorization"));
  return auth ? auth->access_key_id : std::string();
}

// The region the caller signed for is the region it called: EC2 has one
// endpoint per region, the sandbox one for all.
std::string signing_region(const httplib::Request& req) {
  auto auth = cloud::parse_authorization(req.get_header_value("Authorization"));
  return auth ? auth->region : std::string();
}

// Recorded requests may hold any bytes; the dump must stay JSON.
std::string dump_json(const nlohmann::json& j, int indent = -1) {
  // Bytes that are not valid UTF-8 become the replacement character, where the default handler
  // would throw. An indent of -1 keeps the text on one line, which the log file relies on.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

server::server(world initial, std::vector<fault> faults, server_options options)
    : http_(std::make_unique<httplib::Server>()),
      options_(std::move(options)),
      world_(std::move(initial)),
      faults_(std::move(faults)) {
  // A listing is written as the client reads it: a client that pauses (a
  // loaded machine, a debugger) gets the rest when it reads on.
  http_->set_write_timeout(60, 0);
  // The handlers capture this, so the server object must stay in place for as long as requests can
  // arrive.
  http_->Post(
      "/", [this](const httplib::Request& req, httplib::Response& res) { handle_ec2(req, res); });
  http_->Get("/",
             [this](const httplib::Request& req, httplib::Response& res) { handle_ec2(req, res); });
  http_->Get("/_sandbox/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(dump_json(state_json(), 2), "application/json");
  });
  http_->Post("/_sandbox/release", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      // Counting releases rather than setting a flag lets go just the calls held at this moment; a
      // call held later waits for the next release.
      ++release_generation_;
    }
    released_.notify_all();
    res.set_content("{}", "application/json");
  });
  http_->Post("/_sandbox/faults", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      // The body is parsed in full before the lock is taken and the list touched, so malformed
      // JSON answers 400 and adds nothing. The reply shows the whole list, earlier faults
      // included.
      auto added = faults_from_json(nlohmann::json::parse(req.body));
      std::lock_guard lock(mutex_);
      faults_.insert(faults_.end(), added.begin(), added.end());
      res.set_content(faults_to_json(faults_).dump(), "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(nlohmann::json{{"error", e.what()}}.dump(), "application/json");
    }
  });
  http_->Delete("/_sandbox/faults", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    faults_.clear();
    res.set_content("[]", "application/json");
  });
}

// Defined where httplib::Server is a complete type, which destroying http_ requires.
server::~server() = default;

int server::bind() {
  // Port 0 asks the system for a free port, so the caller must use the returned number. With a
  // fixed port the result is that port, or -1 on failure, which becomes the exception below.
  int port = options_.port == 0
                 ? http_->bind_to_any_port("127.0.0.1")
                 : (http_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
  if (port <= 0)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
  return port;
}

// Blocks the calling thread until stop is called, and needs the socket that bind has opened.
void server::run() { http_->listen_after_bind(); }

void server::stop() {
  {
    // The flag is set under the mutex so that a waiter cannot test it, miss the change and then
    // sleep through the notification. Held calls are woken before http_ stops, since run cannot
    // finish while a handler is still waiting.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  http_->stop();
}

void server::wait_for_release() {
  std::unique_lock lock(mutex_);
  // The generation is read under the lock before waiting: a call that sees 4 sleeps until it is 5
  // or more. The wait has no time limit and gives up mutex_ meanwhile, so other calls go on. held_
  // lets a test see through the state route that the call has arrived.
  const std::uint64_t generation = release_generation_;
  ++held_;
  released_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
  --held_;
}

nlohmann::json server::state_json() {
  // A shared lock is enough for reading, so the state can be read beside a listing that is still
  // being sent. world_mutex_ comes before mutex_, the order perform_and_answer uses; reversing it
  // could deadlock the two.
  std::shared_lock reading(world_mutex_);
  std::lock_guard lock(mutex_);
  nlohmann::json j = world_to_json(world_);
  j["faults"] = faults_to_json(faults_);
  j["calls"] = calls_;
  j["held"] = held_;
  return j;
}

void server::answer_error(httplib::Response& res, const std::string& code,
                          const std::string& message, int status, const std::string& request_id) {
  res.status = status;
  res.set_content(error_xml(code, message, request_id), "text/xml;charset=UTF-8");
}

// Takes no lock itself, so the caller must hold mutex_, which guards calls_ and keeps lines in the
// log file from mixing. The time is that of logging, after any hold or delay, not that of arrival.
void server::record(const std::string& action, const nlohmann::json& params, int status,
                    const std::string& code, const std::string& request_id,
                    const std::string& access_key, const std::string& region) {
  nlohmann::json entry = {{"action", action},         {"params", params},
                          {"status", status},         {"code", code},
                          {"request_id", request_id}, {"time", now_timestamp()},
                          {"access_key", access_key}, {"region", region}};
  calls_.push_back(entry);
  if (!options_.log_file.empty()) {
    // Opened for appending on each call and closed at the end of the block, so the line is flushed
    // before the caller goes on.
    std::ofstream log(options_.log_file, std::ios::app);
    log << dump_json(entry) << "\n";
  }
}

server::incoming server::read_request(const httplib::Request& req) {
  incoming in;
  {
    std::lock_guard lock(mutex_);
    char buf[48];
    // The counter fills the last group as at least 12 hex digits: 26 ends the ID in 00000000001a.
    // The usual length is 36 characters, and even a counter of 16 digits fits the buffer.
    std::snprintf(buf, sizeof buf, "5a0d1b00-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(++request_counter_));
    in.request_id = buf;
  }
  // The query is read first, so a body member of the same name replaces it; within one form the
  // last value wins.
  for (auto& [k, v] : cloud::parse_form(raw_query(req))) in.form[k] = v;
  if (req.method == "POST")
    for (auto& [k, v] : cloud::parse_form(req.body)) in.form[k] = v;
  in.action = in.form.count("Action") ? in.form["Action"] : "";
  // Makes a call without parameters log as {} instead of null.
  in.logged = nlohmann::json::object();
  for (const auto& [k, v] : in.form) in.logged[k] = v;
  in.signer = signing_key(req);
  in.region = signing_region(req);
  return in;
}

// Takes mutex_ itself, so it must be called without it; perform_and_answer calls it while holding
// the world locks, which fits the lock order.
void server::refuse(httplib::Response& res, const incoming& in, int status, const std::string& code,
                    const std::string& message) {
  std::lock_guard lock(mutex_);
  record(in.action, in.logged, status, code, in.request_id, in.signer, in.region);
  answer_error(res, code, message, status, in.request_id);
}

// STS's GetCallerIdentity, on the same endpoint: the account of the key
// that signed it (signed for service "sts").
void server::handle_sts(const httplib::Request& req, httplib::Response& res, const incoming& in) {
  const auto sts_error = [&](int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content(
        "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
        "<Type>Sender</Type><Code>" +
            code + "</Code><Message>" + message + "</Message></Error><RequestId>" + in.request_id +
            "</RequestId></ErrorResponse>",
        "text/xml");
    std::lock_guard lock(mutex_);
    record(in.action, in.logged, status, code, in.request_id, in.signer, in.region);
  };
  if (auto refused = check_signature(req, options_, "sts")) {
    // Renames EC2's general refusal to the code STS uses. Other codes, such as RequestExpired,
    // keep their name but are sent with 403 too.
    sts_error(403, refused->code == "AuthFailure" ? "SignatureDoesNotMatch" : refused->code,
              refused->message);
    return;
  }
  std::string account;
  {
    std::shared_lock reading(world_mutex_);
    // A signer listed in the world's accounts gets that account, and others the world's default
    // one. The ID is copied out, so the lock ends before the reply is built.
    auto other = world_.accounts.find(in.signer);
    account = other == world_.accounts.end() ? world_.account_id : other->second.account_id;
  }
  res.status = 200;
  res.set_content(
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<GetCallerIdentityResult><Arn>arn:aws:iam::" +
          account + ":user/sandbox</Arn><UserId>" + in.signer + "</UserId><Account>" + account +
          "</Account></GetCallerIdentityResult><ResponseMetadata><RequestId>" + in.request_id +
          "</RequestId></ResponseMetadata></GetCallerIdentityResponse>",
      "text/xml");
  std::lock_guard lock(mutex_);
  record(in.action, in.logged, 200, "", in.request_id, in.signer, in.region);
}

void server::handle_ec2(const httplib::Request& req, httplib::Response& res) {
  const incoming in = read_request(req);
  res.set_header("x-amzn-RequestId", in.request_id);
  // Branches off before the EC2 checks, because this call is signed for another service; it also
  // bypasses the injected faults.
  if (in.action == "GetCallerIdentity") {
    handle_sts(req, res, in);
    return;
  }

  if (auto refused = check_signature(req, options_)) {
    refuse(res, in, refused->status, refused->code, refused->message);
    return;
  }
  if (auto refused = check_presigned_url(in.form, options_)) {
    refuse(res, in, refused->status, refused->code, refused->message);
    return;
  }
  fault_outcome fault;
  {
    std::lock_guard lock(mutex_);
    // Asked after both signature checks, so a refused call does not reach the fault list. The lock
    // covers next_outcome because it works on the shared list.
    fault = next_outcome(faults_, in.action);
  }
  // No lock is held while waiting or sleeping, so other calls proceed and may change the world
  // first. A fault with both settings waits for the release and then sleeps as well.
  if (fault.hold) wait_for_release();
  if (fault.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  if (fault.apply_first) {
    apply_and_lose_reply(req, res, in, fault);
  } else if (fault.close) {
    std::lock_guard lock(mutex_);
    // Logged with status 0, as no HTTP status is meant to reach the client.
    record(in.action, in.logged, 0, "connection closed", in.request_id, in.signer, in.region);
    drop_connection(req);
    res.status = 500;
  } else if (fault.code) {
    refuse(res, in, fault.status, *fault.code, fault.message);
  } else {
    perform_and_answer(res, in);
  }
}

void server::apply_and_lose_reply(const httplib::Request& req, httplib::Response& res,
                                  const incoming& in, const fault_outcome& fault) {
  // The call takes effect; only its reply is lost.
  std::lock_guard changing(change_mutex_);
  // Exclusive access waits for listings still being sent under the shared lock.
  std::lock_guard writing(world_mutex_);
  std::string outcome = "applied";
  try {
    // The returned reply is discarded. An error from the operation is not sent either; its code
    // goes into the log, as in "reply lost after InvalidVolume.NotFound".
    perform_in_region(world_, in.region, in.form, in.request_id, in.signer);
  } catch (const ec2_error& e) {
    outcome = e.code;
  } catch (const std::exception&) {
    outcome = "InternalError";
  }
  std::lock_guard lock(mutex_);
  record(in.action, in.logged, fault.close ? 0 : fault.status,
         (fault.close ? "connection closed after " : "reply lost after ") + outcome, in.request_id,
         in.signer, in.region);
  if (fault.close) {
    drop_connection(req);
    res.status = 500;
  } else {
    // Without close the fault must carry a code, since it is dereferenced here.
    answer_error(res, *fault.code, fault.message, fault.status, in.request_id);
  }
}

void server::perform_and_answer(httplib::Response& res, const incoming& in) {
  // Taken before world_mutex_ by both functions that change the world, so that holding it keeps
  // other writers out even while world_mutex_ is briefly free.
  std::unique_lock changing(change_mutex_);
  std::unique_lock writing(world_mutex_);
  reply body;
  try {
    body = perform_in_region(world_, in.region, in.form, in.request_id, in.signer);
  } catch (const ec2_error& e) {
    refuse(res, in, e.status, e.code, e.what());
    return;
  } catch (const std::exception& e) {
    refuse(res, in, 500, "InternalError",
           std::string("An internal error has occurred: ") + e.what());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    record(in.action, in.logged, 200, "", in.request_id, in.signer, in.region);
  }
  // The exclusive lock cannot be turned into a shared one in a single step, so it is released and
  // taken again as shared. change_mutex_ is still held across the gap, so no other call can alter
  // the world before the reply reads it. It is freed once the shared lock is in place.
  writing.unlock();
  std::shared_lock reading(world_mutex_);
  changing.unlock();
  answer(res, std::move(body), std::move(reading));
}

void server::answer(httplib::Response& res, reply body,
                    std::shared_lock<std::shared_mutex> reading) {
  res.status = 200;
  if (body.count == 0) {
    // A reply without list items is complete in head and tail, and the shared lock ends when this
    // function returns.
    body.head += body.tail;
    res.set_content(body.head, "text/xml;charset=UTF-8");
    return;
  }
  // The list is written in pieces as the client takes them, from the world
  // as this call left it: the shared lock is kept until the last piece is
  // written or the connection is gone. The length is known beforehand, so
  // the reply has the same headers as one sent whole.
  struct sending {
    reply body;
    std::shared_lock<std::shared_mutex> reading;
    std::size_t next_item = 0;
    bool head_sent = false;
    bool tail_sent = false;
    std::string piece;
  };
  // Shared ownership is needed because both callbacks use this state after the function has
  // returned, and std::function needs callables that can be copied, which a captured lock could
  // not be.
  auto out = std::make_shared<sending>();
  out->body = std::move(body);
  out->reading = std::move(reading);
  // Becomes the Content-Length, so it must equal the bytes of the head, the items and the tail
  // exactly; otherwise the client waits for more or is cut short.
  const std::size_t length = out->body.size();
  res.set_content_provider(
      length, "text/xml;charset=UTF-8",
      [out](std::size_t, std::size_t, httplib::DataSink& sink) {
        constexpr std::size_t piece_bytes = 256 * 1024;
        out->piece.clear();
        if (!out->head_sent) {
          out->piece += out->body.head;
          out->head_sent = true;
        }
        // The size is tested before an item is added, so a piece can pass 262144 bytes by part of
        // one item, and no item is split.
        while (out->next_item < out->body.count && out->piece.size() < piece_bytes)
          out->body.write_item(out->next_item++, out->piece);
        if (out->next_item == out->body.count && !out->tail_sent) {
          out->piece += out->body.tail;
          // From here on piece holds its own copy of the text, so a client slow to take the last
          // piece no longer holds up changes. A short listing frees the world before its first
          // write.
          out->tail_sent = true;
          // Everything is read from the world: other calls may change it.
          out->reading.unlock();
        }
        return sink.write(out->piece.data(), out->piece.size());
      },
      [out](bool) {
        // Covers a connection that ends midway; after a full reply the lock is already gone, and
        // unlocking it twice would throw.
        if (out->reading.owns_lock()) out->reading.unlock();
      });
}

}  // namespace sandbox
