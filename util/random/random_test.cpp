#include "util/random/random.h"

#include <gtest/gtest.h>

#include <set>

namespace util::random {
namespace {

TEST(RandomTest, Uint64DrawsDistinctValues) {
  // 32 draws colliding by chance has a probability of about 2^-55.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 32; ++i) {
    auto v = Uint64();
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
}  // namespace util::random
