#include "cloud/uuid.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cloud {
namespace {

// Enough draws that a version or variant nibble left random, or a generator
// that repeats itself, shows up every run rather than now and then.
TEST(new_uuid4, every_draw_is_a_fresh_version_4_uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    const std::string id = new_uuid4();
    EXPECT_THAT(id, testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace cloud
