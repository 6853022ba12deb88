// volumes_data: the restore plan of one attempt. Discovery starts it, every
// later phase reads or adds to it, and the driver hands the same record from
// phase to phase. No phase removes or reorders entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace restore {

// One volume of the plan. Which fields are present depends on how it arose:
// a current volume of the source (discovery), a snapshot chosen for it
// (selection), the settings and device planned for it, the created volume.
struct volume_entry {
  std::optional<std::string> current_volume_id;
  std::optional<std::string> device_name;
  std::optional<bool> DeleteOnTermination;
  std::optional<bool> IsRootVolume;
  std::optional<std::string> snapshot_id;
  std::optional<std::int64_t> size;  // GiB
  std::optional<std::string> original_volume_id;
  std::optional<std::string> vol_type;
  std::optional<std::int64_t> Iops;
  std::optional<std::int64_t> Throughput;  // MiB/s
  std::optional<std::string> new_vol_id;
};

// Entries are shared: a matched entry in to_create is the same object as in
// current_volumes, so a change through one is seen through the other.
using volume_ref = std::shared_ptr<volume_entry>;

struct volumes_data {
  std::optional<std::string> az;
  std::optional<std::vector<volume_ref>> current_volumes;
  std::optional<std::vector<volume_ref>> to_create;

  // True when the source instance was not found: no field is present.
  bool empty() const { return !az && !current_volumes && !to_create; }
};

// A field of the plan that an earlier phase fills was not filled: the phases
// ran out of order, or an entry arose in a way no phase foresees. Fields
// taken from a reply are never the cause; the readers guarantee those.
struct incomplete_plan : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The field, which the phase that reads it needs: "Volume plan entry has no
// NAME" when it is absent.
template <typename T>
const T& planned(const std::optional<T>& field, std::string_view name) {
  if (!field) throw incomplete_plan("Volume plan entry has no " + std::string(name));
  return *field;
}

// The zone of the target, which provisioning fills before any volume is
// made there.
const std::string& planned_zone(const volumes_data& plan);

// Whether a new volume of this type (any case) takes Iops and Throughput:
// gp3, io1 and io2; EC2 refuses them for the others.
bool takes_performance_settings(std::string_view vol_type);

}  // namespace restore
