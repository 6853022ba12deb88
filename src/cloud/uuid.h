// Random version 4 UUIDs, the form botocore gives an omitted ClientToken, so
// that the tokens the client and the change ledger make look alike.
#pragma once

#include <string>

namespace cloud {

// Lower-case, hyphenated; safe to call from any thread.
std::string new_uuid4();

}  // namespace cloud
