// The sandbox's scenario reader on arbitrary JSON text. A scenario is either
// refused with an exception the sandbox reports (and exits on), or read into
// a world whose dump reads back into the same world (the dump is a
// scenario too); the same holds for its scripted faults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/faults.h"
#include "sandbox/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  sandbox::world w;
  std::vector<sandbox::fault> faults;
  try {
    w = sandbox::world_from_json(j);
    if (j.is_object() && j.contains("faults")) faults = sandbox::faults_from_json(j.at("faults"));
  } catch (const std::exception&) {
    return 0;
  }
  const auto dump = sandbox::world_to_json(w);
  const auto fault_dump = sandbox::faults_to_json(faults);
  try {
    if (sandbox::world_to_json(sandbox::world_from_json(dump)) != dump) std::abort();
    if (sandbox::faults_to_json(sandbox::faults_from_json(fault_dump)) != fault_dump) std::abort();
  } catch (const std::exception&) {
    std::abort();  // a dump the reader refuses
  }
  return 0;
}
