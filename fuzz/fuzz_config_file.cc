// The shared-file reader takes whatever an operator's editor left behind:
// it must never crash, hang or throw, and what it returns must keep the
// reader's own promises (lower-case keys, no line breaks in names).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/aws_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto sections = cloud::parse_ini(text);
  for (const auto& [name, section] : sections) {
    if (name.find('\n') != std::string::npos) std::abort();
    for (const auto& [key, value] : section) {
      if (key.empty() || key.find('\n') != std::string::npos) std::abort();
      for (char c : key) {
        if (std::isupper(static_cast<unsigned char>(c))) std::abort();
      }
      (void)value;
    }
  }
  return 0;
}
