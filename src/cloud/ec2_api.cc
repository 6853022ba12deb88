/*
 * Words a service error's text and keeps its parts for callers to test.
 */
#include "cloud/ec2_api.h"

#include <utility>

namespace cloud {

// The base is initialised first, so its text is built before the strings are moved from.
service_error::service_error(std::string code_, std::string message_, std::string operation_,
                             int http_status_)
    : std::runtime_error("An error occurred (" + code_ + ") when calling the " + operation_ +
                         " operation: " + message_),
      code(std::move(code_)),
      message(std::move(message_)),
      operation(std::move(operation_)),
      http_status(http_status_) {}

}  // namespace cloud
