// Hashes used by request signing, over OpenSSL's EVP interface.
#pragma once

#include <string>
#include <string_view>

namespace cloud {

// Lower-case hex of `bytes`.
std::string hex_encode(std::string_view bytes);

// SHA-256 of `data`, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// HMAC-SHA256 of `data` under `key`: the 32 raw bytes, not hex, because
// SigV4 feeds each step's raw output in as the next step's key.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace cloud
