// Every EC2 reply reader on arbitrary bytes: each must either return a record
// or throw response_error, never crash or throw anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/ec2_api.h"
#include "cloud/ec2_wire.h"

namespace {

template <class F>
void guarded(F&& read) {
  try {
    read();
  } catch (const cloud::response_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace cloud::wire;
  guarded([&] { read_describe_instances(body); });
  guarded([&] { read_describe_snapshots(body); });
  guarded([&] { read_describe_volumes(body); });
  guarded([&] { read_run_instances(body); });
  guarded([&] { read_create_volume(body); });
  guarded([&] { read_acknowledgement("StopInstances", body); });
  (void)read_error(body);
  return 0;
}
