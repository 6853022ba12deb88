/*
 * Builds the exception texts once, at construction, so that what() needs no formatting later.
 */
#include "cloud/errors.h"

#include <utility>

namespace cloud {

// The base class is initialised before the members, so the text is built while the strings are
// still whole; only then are they moved.
service_error::service_error(std::string code_, std::string message_, std::string operation_,
                             int http_status_)
    : std::runtime_error("An error occurred (" + code_ + ") when calling the " + operation_ +
                         " operation: " + message_),
      code(std::move(code_)),
      message(std::move(message_)),
      operation(std::move(operation_)),
      http_status(http_status_) {}

missing_member_error::missing_member_error(std::string_view operation, std::string_view member)
    : response_error("the " + std::string(operation) + " reply has no " + std::string(member) +
                     " for an item") {}

}  // namespace cloud
