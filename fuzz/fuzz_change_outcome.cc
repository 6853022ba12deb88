// The reader of what EC2 made of a change whose reply was lost: a
// DescribeVolumes reply read for the volumes' states and attachments. It
// returns facts or throws response_error, never crashes or throws anything
// else; a second read agrees; and where the EC2 reply reader accepts the
// same body, both see the same volumes, states and attachments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/change_outcome.h"
#include "cloud/ec2_wire.h"
#include "cloud/errors.h"

namespace {

using cloud::change_outcome::volume_facts;

bool same(const std::vector<volume_facts>& a, const std::vector<volume_facts>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].volume_id != b[i].volume_id || a[i].state != b[i].state ||
        a[i].create_time != b[i].create_time || a[i].attachments.size() != b[i].attachments.size())
      return false;
    for (std::size_t k = 0; k < a[i].attachments.size(); ++k) {
      const auto& x = a[i].attachments[k];
      const auto& y = b[i].attachments[k];
      if (x.instance_id != y.instance_id || x.device != y.device || x.state != y.state)
        return false;
    }
  }
  return true;
}

// The facts agree with the EC2 reply reader's record of the same reply.
bool agrees(const std::vector<volume_facts>& facts, const cloud::describe_volumes_response& r) {
  const std::vector<cloud::volume> volumes = r.Volumes.value_or(std::vector<cloud::volume>{});
  if (volumes.size() != facts.size()) return false;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const cloud::volume& v = volumes[i];
    if (v.VolumeId != facts[i].volume_id || v.State.value_or("") != facts[i].state) return false;
    const auto attachments = v.Attachments.value_or(std::vector<cloud::volume_attachment>{});
    if (attachments.size() != facts[i].attachments.size()) return false;
    for (std::size_t k = 0; k < attachments.size(); ++k) {
      const auto& a = attachments[k];
      const auto& f = facts[i].attachments[k];
      if (a.InstanceId.value_or("") != f.instance_id || a.Device.value_or("") != f.device ||
          a.State.value_or("") != f.state)
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<volume_facts> facts;
  try {
    facts = cloud::change_outcome::read_volume_facts(body);
  } catch (const cloud::response_error&) {
    return 0;
  }
  if (!same(facts, cloud::change_outcome::read_volume_facts(body))) std::abort();
  try {
    if (!agrees(facts, cloud::wire::read_describe_volumes(body).response)) std::abort();
  } catch (const cloud::response_error&) {
    // the EC2 reply reader is stricter about members the facts leave out
  }
  return 0;
}
