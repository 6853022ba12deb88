#include "cloud/aws_config.h"

#include <sys/stat.h>

#include "base/env.h"
#include "base/text.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace cloud {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first `=` or `:` splits a key line, as Python's configparser does.
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view line) {
  const auto pos = line.find_first_of("=:");
  if (pos == std::string_view::npos) return std::nullopt;
  const auto key = trim(line.substr(0, pos));
  if (key.empty()) return std::nullopt;
  return std::pair{base::to_lower(key), std::string(trim(line.substr(pos + 1)))};
}

// A key whose value starts on the next, indented lines holds a nested block
// (`ec2 =` / `  endpoint_url = ...`): each `sub = value` line becomes
// "key.sub". Other continuation lines join the value with newlines.
void finish_key(ini_section& section, const std::string& key, const std::string& first,
                const std::vector<std::string>& continuation) {
  if (key.empty()) return;
  if (first.empty() && !continuation.empty()) {
    for (const auto& line : continuation) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const auto sub = trim(std::string_view(line).substr(0, eq));
      if (sub.empty()) continue;
      section[key + "." + base::to_lower(sub)] =
          std::string(trim(std::string_view(line).substr(eq + 1)));
    }
    section[key] = "";
    return;
  }
  std::string value = first;
  for (const auto& line : continuation) value += "\n" + line;
  section[key] = std::move(value);
}

// Far beyond any real config or credentials file; a bound so that a path
// pointing at a device or a huge file cannot fill memory.
constexpr std::size_t max_shared_file_bytes = std::size_t{16} << 20;

bool is_dev_null(const struct stat& st) {
  struct stat null_st {};
  return ::stat("/dev/null", &null_st) == 0 && st.st_dev == null_st.st_dev &&
         st.st_ino == null_st.st_ino;
}

// A missing file reads as absent and /dev/null as empty (the usual way to
// say "no file"); anything else must be a regular file under the bound.
std::optional<std::string> read_file(const std::string& path, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (is_dev_null(st)) return std::string();
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error(std::string("The ") + what + " file (" + path +
                             ") is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(max_shared_file_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_shared_file_bytes)
    throw std::runtime_error(std::string("The ") + what + " file (" + path +
                             ") is larger than 16 MiB");
  return text;
}

// Splits "profile  name" the way the CLI does (on whitespace), so that
// `[profile dev]` and `[profile   dev]` name the same profile.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void merge_into(ini_section& into, const ini_section& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

}  // namespace

std::map<std::string, ini_section> parse_ini(const std::string& text) {
  std::map<std::string, ini_section> sections;
  ini_section* current = nullptr;
  std::string key;
  std::string first;
  std::vector<std::string> continuation;

  auto flush = [&] {
    if (current != nullptr) finish_key(*current, key, first, continuation);
    key.clear();
    first.clear();
    continuation.clear();
  };

  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw(text.data() + pos, end - pos);
    pos = end + 1;

    const auto line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    const bool indented = is_space(raw.front());
    if (indented && !key.empty()) {
      continuation.emplace_back(line);
      continue;
    }
    flush();
    if (line.front() == '[') {
      const auto close = line.rfind(']');
      if (close == std::string_view::npos || close < 2) {
        current = nullptr;
        continue;
      }
      current = &sections[std::string(trim(line.substr(1, close - 1)))];
      continue;
    }
    if (current == nullptr) continue;  // a key before any section header
    if (auto kv = split_key_value(line)) {
      key = std::move(kv->first);
      first = std::move(kv->second);
    }
  }
  flush();
  return sections;
}

aws_shared_files load_shared_files() {
  aws_shared_files files;
  const auto credentials_path = base::env_path("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials");
  const auto config_path = base::env_path("AWS_CONFIG_FILE", "~/.aws/config");

  if (auto text = read_file(credentials_path, "credentials")) {
    files.files_read.push_back(credentials_path);
    files.credentials = parse_ini(*text);
  }
  if (auto text = read_file(config_path, "config")) {
    files.files_read.push_back(config_path);
    std::map<std::string, ini_section> explicit_profiles;
    for (auto& [name, section] : parse_ini(*text)) {
      const auto parts = words(name);
      if (parts.empty()) continue;
      if (parts.size() == 2 && parts[0] == "profile") {
        explicit_profiles[parts[1]] = std::move(section);
      } else if (parts.size() == 1 && parts[0] == "default") {
        merge_into(files.profiles["default"], section);
      } else if (parts.size() == 2 && parts[0] == "sso-session") {
        files.sso_sessions[parts[1]] = std::move(section);
      } else if (parts.size() == 2 && parts[0] == "services") {
        files.services[parts[1]] = std::move(section);
      }
    }
    // `[profile default]` is the more explicit spelling and wins over `[default]`.
    for (auto& [name, section] : explicit_profiles) merge_into(files.profiles[name], section);
  }
  return files;
}

std::optional<std::string> profile_setting(const aws_shared_files& files,
                                           const std::string& profile, const std::string& key) {
  const auto wanted = base::to_lower(key);
  // As in the CLI, a profile's keys in the credentials file override the
  // same keys in the config file.
  if (auto it = files.credentials.find(profile); it != files.credentials.end()) {
    if (auto v = it->second.find(wanted); v != it->second.end()) return v->second;
  }
  if (auto it = files.profiles.find(profile); it != files.profiles.end()) {
    if (auto v = it->second.find(wanted); v != it->second.end()) return v->second;
  }
  return std::nullopt;
}

}  // namespace cloud
