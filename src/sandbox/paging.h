// EC2's paging of the describe calls: MaxResults, and NextToken values that
// are opaque, bound to the query they came from, and rejected otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sandbox/operations.h"
#include "sandbox/state.h"

namespace sandbox {

struct page {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::string> next;
};

// The slice of `total` results to return, with the token for the rest.
// `has_ids`: the request named its resources (then MaxResults is refused,
// naming `set_name`); `cap` is the operation's largest page.
page paginate(const world& w, const params& p, std::size_t total, bool has_ids,
              const std::string& set_name, std::int64_t cap);

}  // namespace sandbox
