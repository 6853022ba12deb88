// The shared AWS files: ~/.aws/credentials (sections `[name]`) and
// ~/.aws/config (sections `[profile name]`, `[default]`, `[sso-session name]`,
// `[services name]`), found through AWS_SHARED_CREDENTIALS_FILE and
// AWS_CONFIG_FILE. Read once per attempt; nothing is ever written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cloud {

// One section's keys, lower-cased, in the file's own spelling of the values.
// Nested blocks (`ec2 =` followed by indented lines) appear as "ec2.key".
using ini_section = std::map<std::string, std::string>;

struct aws_shared_files {
  std::map<std::string, ini_section> credentials;   // by profile name
  std::map<std::string, ini_section> profiles;      // config: by profile name
  std::map<std::string, ini_section> sso_sessions;  // config: [sso-session NAME]
  std::map<std::string, ini_section> services;      // config: [services NAME]
  std::vector<std::string> files_read;              // paths, for messages
};

// Parses one INI text the way the AWS CLI does (comments with # or ;,
// `key = value`, indented continuation/nested lines). Never throws on bad
// input: lines it cannot read are skipped.
std::map<std::string, ini_section> parse_ini(const std::string& text);

// Reads both files from their usual or configured places; a missing file is
// simply not there.
aws_shared_files load_shared_files();

// A value of the profile's config section, e.g. "endpoint_url".
std::optional<std::string> profile_setting(const aws_shared_files& files,
                                           const std::string& profile, const std::string& key);

}  // namespace cloud
