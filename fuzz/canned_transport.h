// An HTTP transport for the fuzz targets that answers each request with the
// next canned reply, and fails like a dead connection once they run out.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "cloud/transport.h"

namespace fuzzing {

struct canned_transport : cloud::http_transport {
  std::vector<cloud::http_response> replies;
  std::size_t next = 0;

  cloud::http_response send(const cloud::http_request&) override {
    if (next == replies.size()) throw cloud::transport_error("no more canned replies");
    return replies[next++];
  }
};

}  // namespace fuzzing
