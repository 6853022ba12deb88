#include "base/url.h"

#include "base/text.h"

namespace base {

std::optional<url_pieces> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  url_pieces out;
  out.scheme = to_lower(url.substr(0, sep));
  const std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  // Without a delimiter, end is npos and substr takes all that is left.
  out.authority = std::string(rest.substr(0, end));
  std::string_view path = "/";
  if (end != std::string_view::npos && rest[end] == '/') {
    path = rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
  }
  out.path = std::string(path);
  return out;
}

}  // namespace base
