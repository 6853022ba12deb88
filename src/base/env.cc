/*
 * Reads environment variables and resolves paths that start at the home directory.
 */
#include "base/env.h"

#include <cstdlib>

namespace base {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string expand_home(const std::string& path) {
  // A bare "~" passes this test too and becomes $HOME itself.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  return env_value("HOME").value_or("") + path.substr(1);
}

std::string env_path(const char* name, const char* fallback) {
  // The fallback is expanded as well, so it may start with "~/".
  return expand_home(env_value(name).value_or(fallback));
}

}  // namespace base
