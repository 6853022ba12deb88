// Every EC2 reply reader on arbitrary bytes: each must either return a record
// or throw response_error, never crash or throw anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/ec2_api.h"
#include "cloud/ec2_wire.h"
#include "cloud/snapshot_stream_reader.h"

namespace {

template <class F>
void guarded(F&& read) {
  try {
    read();
  } catch (const cloud::response_error&) {
  }
}

// The snapshot reader as the transport drives it: the body in pieces whose
// sizes (1 to 64 bytes) are drawn from the input itself, so that every cut
// through names, entities and UTF-8 sequences gets tried, and batches of the
// list's members small enough that most inputs are split into several.
void read_snapshots_in_pieces(std::string_view body) {
  std::size_t batch = body.empty() ? 1 : 1 + static_cast<unsigned char>(body.back()) % 256;
  cloud::wire::snapshot_stream_reader reader(batch);
  std::size_t at = 0;
  std::size_t i = 0;
  while (at < body.size()) {
    std::size_t size = 1 + static_cast<unsigned char>(body[i++ % body.size()]) % 64;
    reader.feed(body.substr(at, size));
    at += size;
  }
  reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace cloud::wire;
  guarded([&] { read_describe_instances(body); });
  guarded([&] { read_describe_snapshots(body); });
  guarded([&] { read_snapshots_in_pieces(body); });
  guarded([&] { read_describe_volumes(body); });
  guarded([&] { read_run_instances(body); });
  guarded([&] { read_create_volume(body); });
  guarded([&] { read_acknowledgement("StopInstances", body); });
  (void)read_error(body);
  return 0;
}
