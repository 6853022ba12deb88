// The shared-file reader takes whatever an operator's editor left behind:
// it must never crash, hang or throw, and what it returns must keep the
// reader's own promises (lower-case keys, no line breaks in names). The
// sections then serve as profiles and SSO sessions at once, so that the
// readers of profile settings and SSO settings see every shape too.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cloud/aws_config.h"
#include "cloud/sso_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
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

  cloud::aws_shared_files files;
  files.profiles = sections;
  files.sso_sessions = sections;
  for (const auto& [name, section] : sections) {
    for (const auto& [key, value] : section) {
      // Keys are stored lower-case, and are looked up without case.
      std::string upper = key;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (cloud::profile_setting(files, name, upper) != value) std::abort();
    }
    try {
      if (const auto sso = cloud::detail::read_sso_settings(files, name)) {
        if (sso->start_url.empty() || sso->region.empty() || sso->account_id.empty() ||
            sso->role_name.empty())
          std::abort();
      }
    } catch (const std::runtime_error&) {
      // an SSO profile with something missing: named in the message
    }
  }
  return 0;
}
