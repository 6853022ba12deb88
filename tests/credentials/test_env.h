// A clean AWS environment per test: a temporary HOME holding the shared
// files, every AWS variable the chain reads cleared (and restored after),
// proxies off, and the instance metadata service disabled unless a test
// points it at the loopback fake.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "cloud/ec2_client.h"

namespace credtest {

// Isolates each test from the process environment and the user's home folder. SetUp saves and
// clears the listed variables, then makes a temporary home; TearDown puts the variables back and
// deletes the folder. A derived fixture with its own SetUp has to call this one before it uses set
// or write, since both the clearing and home_ come from it.
class aws_env_test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* v = std::getenv(name);
      // An unset variable is kept apart from one set to an empty string, so each comes back as it
      // was. The value is copied before unsetenv, which may invalidate the pointer from getenv.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ostrel-creds-XXXXXX";
    // On failure this leaves SetUp, but TearDown still runs. The variables are already saved by
    // then, and home_ is still empty.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    set("HOME", home_.string());
    set("NO_PROXY", "*");
    set("AWS_EC2_METADATA_DISABLED", "true");
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // With an error_code, a folder that can't be removed doesn't throw and doesn't fail the test.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Only names in kVariables are restored, so any other variable set here outlives the test.
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

  // Writes `text` to HOME-relative `path`, making folders as needed.
  std::string write(const std::string& path, const std::string& text) {
    // The path must be relative: joining an absolute one would discard home_ and write outside the
    // temporary folder.
    const auto full = home_ / path;
    std::filesystem::create_directories(full.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is returned. Existing content is replaced.
    std::ofstream(full, std::ios::binary) << text;
    return full.string();
  }
  std::string write_credentials(const std::string& text) { return write(".aws/credentials", text); }
  std::string write_config(const std::string& text) { return write(".aws/config", text); }

  std::filesystem::path home_;

  // Code that asks a question through these hooks gets an exception at once instead of waiting for
  // input.
  static cloud::client_hooks no_terminal_hooks() {
    cloud::client_hooks hooks;
    hooks.ask = [](const std::string&) -> std::string { throw std::runtime_error("no terminal"); };
    return hooks;
  }

 private:
  // This one list drives saving, clearing and restoring. Proxy names appear in both cases because
  // environment names are case-sensitive.
  static constexpr const char* kVariables[] = {"HOME",
                                               "AWS_PROFILE",
                                               "AWS_ACCESS_KEY_ID",
                                               "AWS_SECRET_ACCESS_KEY",
                                               "AWS_SESSION_TOKEN",
                                               "AWS_SECURITY_TOKEN",
                                               "AWS_SHARED_CREDENTIALS_FILE",
                                               "AWS_CONFIG_FILE",
                                               "AWS_REGION",
                                               "AWS_DEFAULT_REGION",
                                               "AWS_ENDPOINT_URL",
                                               "AWS_ENDPOINT_URL_STS",
                                               "AWS_ENDPOINT_URL_SSO",
                                               "AWS_ENDPOINT_URL_EC2",
                                               "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
                                               "AWS_WEB_IDENTITY_TOKEN_FILE",
                                               "AWS_ROLE_ARN",
                                               "AWS_ROLE_SESSION_NAME",
                                               "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                               "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                               "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                                               "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                                               "AWS_EC2_METADATA_DISABLED",
                                               "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                                               "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                                               "AWS_CA_BUNDLE",
                                               "http_proxy",
                                               "HTTP_PROXY",
                                               "https_proxy",
                                               "HTTPS_PROXY",
                                               "all_proxy",
                                               "ALL_PROXY",
                                               "NO_PROXY",
                                               "no_proxy"};
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace credtest
