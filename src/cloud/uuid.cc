#include "cloud/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <random>

namespace cloud {

std::string new_uuid4() {
  std::array<unsigned char, 16> b{};
  // EC2 answers a call whose token it has seen with the earlier call's
  // result, so a repeat would silently skip a change: the bytes come from
  // the cryptographic generator, the device only when it fails.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace cloud
