#include "cloud/transport.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/env.h"
#include "base/errors.h"
#include "base/text.h"
#include "cloud/errors.h"

namespace cloud {
namespace {

// libcurl resolves names on threads it starts inside curl_multi_perform; a
// thread inherits its creator's signal mask, so the operator's signals are
// blocked for that call and stay with the program thread. One that arrives
// meanwhile is taken as soon as the call returns.
CURLMcode perform_with_signals_blocked(CURLM* multi, int* running) {
  sigset_t blocked;
  sigset_t saved;
  sigemptyset(&blocked);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  const CURLMcode mc = curl_multi_perform(multi, running);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return mc;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How long one wait for socket activity may last before the interrupt check
// runs again; short enough that Ctrl-C feels immediate.
constexpr int poll_interval_ms = 50;

constexpr long stream_buffer_bytes = 256 * 1024;

class curl_transport final : public http_transport {
 public:
  explicit curl_transport(curl_transport_options options) : options_(std::move(options)) {
    global_init();
    if (!options_.ca_bundle) {
      options_.ca_bundle = base::env_value("AWS_CA_BUNDLE");
    }
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) {
      cleanup();
      throw transport_error("could not initialise libcurl");
    }
  }

  ~curl_transport() override { cleanup(); }

  curl_transport(const curl_transport&) = delete;
  curl_transport& operator=(const curl_transport&) = delete;

  http_response send(const http_request& request) override {
    const std::function<void()>& check =
        request.check_interrupt ? request.check_interrupt : options_.check_interrupt;
    try {
      if (check) check();
    } catch (base::interrupted& e) {
      e.request_sent = false;
      throw;
    }

    // curl_easy_reset keeps the connection cache, which lives in the multi
    // handle; only the options of the previous request are dropped.
    curl_easy_reset(easy_);
    exchange ex;
    ex.self = this;
    ex.check = &check;
    configure(request, ex);
    const curl_headers headers(request.headers);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.list);
    try {
      const CURLcode result = perform(ex, check);
      return outcome(request, ex, result);
    } catch (base::interrupted& e) {
      e.request_sent = ex.header_blocks_out > 0;
      throw;
    } catch (transport_error& e) {
      e.request_sent = ex.header_blocks_out > 0;
      throw;
    }
  }

 private:
  struct exchange {
    curl_transport* self = nullptr;
    http_response response;
    const std::function<void()>* check = nullptr;
    std::exception_ptr interrupt;
    bool too_large = false;
    // Counts the times the request went out: libcurl reports the request's
    // header (CURLINFO_HEADER_OUT to the debug callback) only once its bytes
    // were handed to the connection, so before the first count nothing can
    // have reached the service (no connection, refused, TLS failed), and
    // from then on the service may have acted. Upload progress would come
    // later still, after the body, and miss a request cut off mid-way.
    int header_blocks_out = 0;
    char error[CURL_ERROR_SIZE] = {};
    const std::function<void(std::string_view)>* sink = nullptr;
    const std::function<void(std::uint64_t)>* sink_length = nullptr;
    int sink_status = 0;  // 0 until the first piece of the body: then 1 (stream) or -1 (keep)
    std::exception_ptr sink_failure;
    std::size_t received = 0;  // body bytes so far, kept or streamed
  };

  // The request's headers as libcurl takes them, for as long as the
  // transfer lasts.
  struct curl_headers {
    explicit curl_headers(const header_list& headers) {
      for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
      }
      // No "Expect: 100-continue" round trip for larger bodies, and no
      // default content type other than the one the caller signed.
      list = curl_slist_append(list, "Expect:");
    }
    ~curl_headers() { curl_slist_free_all(list); }
    curl_headers(const curl_headers&) = delete;
    curl_headers& operator=(const curl_headers&) = delete;
    curl_slist* list = nullptr;
  };

  // Runs the transfer to its end, looking for an interrupt between waits
  // for the socket; libcurl's result for it.
  CURLcode perform(exchange& ex, const std::function<void()>& check) {
    curl_multi_add_handle(multi_, easy_);
    struct attach_guard {
      CURLM* multi;
      CURL* easy;
      ~attach_guard() { curl_multi_remove_handle(multi, easy); }
    } attached{multi_, easy_};
    for (;;) {
      int running = 0;
      CURLMcode mc = perform_with_signals_blocked(multi_, &running);
      if (ex.interrupt) std::rethrow_exception(ex.interrupt);
      if (mc != CURLM_OK) throw multi_failure(mc);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
      }
      if (check) check();
      mc = curl_multi_poll(multi_, nullptr, 0, poll_interval_ms, nullptr);
      if (mc != CURLM_OK) throw multi_failure(mc);
    }
  }

  static transport_error multi_failure(CURLMcode mc) {
    return transport_error(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
  }

  // The response, or what ended the transfer, thrown: an interrupt, a
  // reply over the limit, what the body's reader threw, libcurl's error.
  http_response outcome(const http_request& request, exchange& ex, CURLcode result) {
    if (ex.interrupt) std::rethrow_exception(ex.interrupt);
    if (ex.too_large) {
      throw reply_too_large("the reply from " + request.url + " is longer than the limit of " +
                            std::to_string(options_.max_body_bytes) + " bytes");
    }
    if (ex.sink_failure) std::rethrow_exception(ex.sink_failure);
    if (result != CURLE_OK) {
      std::string detail = ex.error[0] ? ex.error : curl_easy_strerror(result);
      std::string message = detail + " (" + request.url + ")";
      if (result == CURLE_OPERATION_TIMEDOUT) throw transport_timeout(message);
      throw transport_error(message);
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = static_cast<int>(status);
    ex.response.sends = std::max(1, ex.header_blocks_out);
    return std::move(ex.response);
  }

  void configure(const http_request& request, exchange& ex) {
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, ex.error);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_bundle) curl_easy_setopt(easy_, CURLOPT_CAINFO, options_.ca_bundle->c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    // Below one byte a second for the stall time-out: nothing moved at all.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, request.stall_timeout.count())));
    if (request.total_timeout)
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(request.total_timeout->count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);

    if (request.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (!request.body.empty()) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
      }
    }

    if (request.on_body) {
      ex.sink = &request.on_body;
      ex.sink_length = &request.on_body_length;
      // Larger reads mean fewer, longer runs of the parser per reply.
      curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, stream_buffer_bytes);
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &ex);
    // The debug callback is the one place that sees each time the request
    // goes out; nothing is printed.
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &on_debug);
    curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, &ex);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
  }

  static int on_debug(CURL*, curl_infotype type, char*, size_t, void* user) {
    if (type == CURLINFO_HEADER_OUT) ++static_cast<exchange*>(user)->header_blocks_out;
    return 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<exchange*>(user);
    const std::size_t n = size * count;
    if (n > ex->self->options_.max_body_bytes - ex->received) {
      ex->too_large = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    ex->received += n;
    if (ex->sink && ex->sink_status == 0) {
      long status = 0;
      curl_easy_getinfo(ex->self->easy_, CURLINFO_RESPONSE_CODE, &status);
      ex->sink_status = status >= 200 && status < 300 ? 1 : -1;
      curl_off_t length = -1;
      if (ex->sink_status == 1 && *ex->sink_length &&
          curl_easy_getinfo(ex->self->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length >= 0) {
        try {
          (*ex->sink_length)(static_cast<std::uint64_t>(length));
        } catch (...) {
          ex->sink_failure = std::current_exception();
          return 0;
        }
      }
    }
    if (ex->sink_status != 1) {
      ex->response.body.append(data, n);
      return n;
    }
    // As with the interrupt check: keep what the reader throws, stop the
    // transfer, rethrow once libcurl has returned.
    try {
      (*ex->sink)(std::string_view(data, n));
    } catch (...) {
      ex->sink_failure = std::current_exception();
      return 0;
    }
    return size * count;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<exchange*>(user);
    std::string_view line(data, size * count);
    // A new status line (after a 100 Continue or a proxy CONNECT) starts the
    // header block again.
    if (line.substr(0, 5) == "HTTP/") {
      ex->response.headers.clear();
      return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      ex->response.headers.emplace_back(std::string(name), std::string(value));
    }
    return size * count;
  }

  // libcurl must not see an exception pass through it: keep it, stop the
  // transfer, and rethrow once libcurl has returned.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<exchange*>(user);
    if (ex->interrupt || !ex->check || !*ex->check) return ex->interrupt ? 1 : 0;
    try {
      (*ex->check)();
    } catch (...) {
      ex->interrupt = std::current_exception();
      return 1;
    }
    return 0;
  }

  void cleanup() {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
  }

  curl_transport_options options_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

}  // namespace

std::optional<std::string> http_response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::unique_ptr<http_transport> make_curl_transport(curl_transport_options options) {
  return std::make_unique<curl_transport>(std::move(options));
}

}  // namespace cloud
