// credential_process: a profile names a command that prints the keys as JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/ec2_client.h"

namespace cloud::detail {

// Splits a command line the way the AWS CLI does (POSIX shell words: single
// and double quotes, backslash escapes, no expansion). Throws
// std::runtime_error on an unclosed quote.
std::vector<std::string> split_command_line(const std::string& command);

// Runs the command without a shell and reads its JSON (Version 1,
// AccessKeyId, SecretAccessKey, optional SessionToken and Expiration).
// Failures name the profile and show the command's standard error, never
// its standard output, which may hold keys. `selected_profile`, when given,
// is the profile the program runs with: the command finds it in its own
// AWS_PROFILE, as it would under the AWS CLI.
aws_credentials run_credential_process(
    const std::string& command, const std::string& profile, const client_hooks& hooks,
    const std::optional<std::string>& selected_profile = std::nullopt);

// The JSON part of run_credential_process: `output` is what `program`
// printed.
aws_credentials read_credential_process_output(const std::string& output,
                                               const std::string& profile,
                                               const std::string& program);

}  // namespace cloud::detail
