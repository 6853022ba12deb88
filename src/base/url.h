// The first cut of an http(s) URL, shared by every reader of endpoint URLs.
// Each caller still decides what it accepts (user information, ports) and
// how it says what is wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

struct url_pieces {
  std::string scheme;     // lower-cased
  std::string authority;  // between "://" and the first '/', '?' or '#'
  std::string path;       // from that '/' up to any query or fragment; "/" at least
};

// Nothing when the text has no "://".
std::optional<url_pieces> split_url(std::string_view url);

}  // namespace base
