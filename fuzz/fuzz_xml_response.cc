// The EC2 reply readers on arbitrary bytes, the reader picked by the first
// byte so that each one's input grows its own corpus branch. Each reader
// must either return a record or throw response_error, never crash or
// throw anything else; a body one reader accepts is never also taken for an
// error document, and reading is repeatable.
//
// To feed another reader (a streaming one, say), add a row to `readers`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "cloud/ec2_wire.h"
#include "cloud/errors.h"
#include "cloud/snapshot_stream_reader.h"

namespace {

using namespace cloud::wire;

// Reads the body; false when a second read of an accepted body does not
// agree with the first (record counts, paging token).
using reader = bool (*)(std::string_view);

template <class Page>
std::size_t token_size(const Page& page) {
  return page.NextToken ? page.NextToken->size() + 1 : 0;
}

std::size_t instance_count(const describe_instances_page& page) {
  std::size_t n = 0;
  if (page.response.Reservations)
    for (const auto& r : *page.response.Reservations) n += r.Instances ? r.Instances->size() : 0;
  return n;
}

bool instances(std::string_view body) {
  const auto a = read_describe_instances(body);
  const auto b = read_describe_instances(body);
  return instance_count(a) == instance_count(b) && token_size(a) == token_size(b);
}

// The snapshot reader as the transport drives it: the body in pieces whose
// sizes (1 to 64 bytes) are drawn from the body itself, so that every cut
// through names, entities, CDATA ends and UTF-8 sequences gets tried.
describe_snapshots_page read_snapshots_in_pieces(std::string_view body) {
  snapshot_stream_reader reader;
  reader.expect_size(body.size());  // as the transport passes on Content-Length
  std::size_t at = 0;
  std::size_t i = 0;
  while (at < body.size()) {
    const std::size_t size = 1 + static_cast<unsigned char>(body[i++ % body.size()]) % 64;
    reader.feed(body.substr(at, size));
    at += size;
  }
  return reader.finish();
}

bool snapshots(std::string_view body) {
  const auto a = read_describe_snapshots(body);
  const auto b = read_describe_snapshots(body);
  return a.response.Snapshots.has_value() == b.response.Snapshots.has_value() &&
         (!a.response.Snapshots || a.response.Snapshots->size() == b.response.Snapshots->size()) &&
         token_size(a) == token_size(b);
}

// Where the body is cut does not change what is read.
bool snapshots_in_pieces(std::string_view body) {
  const auto whole = read_describe_snapshots(body);
  describe_snapshots_page cut;
  try {
    cut = read_snapshots_in_pieces(body);
  } catch (const cloud::response_error&) {
    return false;  // accepted whole, refused in pieces
  }
  return whole.response.Snapshots == cut.response.Snapshots && whole.NextToken == cut.NextToken;
}

bool volumes(std::string_view body) {
  const auto a = read_describe_volumes(body);
  const auto b = read_describe_volumes(body);
  return a.response.Volumes.has_value() == b.response.Volumes.has_value() &&
         (!a.response.Volumes || a.response.Volumes->size() == b.response.Volumes->size()) &&
         token_size(a) == token_size(b);
}

bool run_instances(std::string_view body) {
  (void)read_run_instances(body);
  return true;
}

bool create_volume(std::string_view body) {
  (void)read_create_volume(body);
  return true;
}

template <const char* operation>
bool acknowledgement(std::string_view body) {
  read_acknowledgement(operation, body);
  return true;
}
constexpr char stop[] = "StopInstances";
constexpr char start[] = "StartInstances";
constexpr char detach[] = "DetachVolume";
constexpr char attach[] = "AttachVolume";
constexpr char modify[] = "ModifyInstanceAttribute";

constexpr reader readers[] = {
    instances,
    snapshots,
    snapshots_in_pieces,
    volumes,
    run_instances,
    create_volume,
    acknowledgement<stop>,
    acknowledgement<start>,
    acknowledgement<detach>,
    acknowledgement<attach>,
    acknowledgement<modify>,
};
constexpr std::size_t reader_count = sizeof readers / sizeof readers[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool accepted = false;
  try {
    accepted = readers[data[0] % reader_count](body);
    if (!accepted) std::abort();
  } catch (const cloud::response_error&) {
  }
  const auto error = read_error(body);
  if (accepted && error) std::abort();
  return 0;
}
