#include "util/random/random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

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

TEST(RandomTest, BytesFillsBuffersOfEverySize) {
  // Sizes around the source's single-read limits and the empty buffer.
  for (size_t size : {size_t{0}, size_t{1}, size_t{32}, size_t{64}, size_t{300}, size_t{4096}}) {
    std::vector<std::uint8_t> a(size, 0);
    std::vector<std::uint8_t> b(size, 0);
    ASSERT_TRUE(Bytes(a).has_value());
    ASSERT_TRUE(Bytes(b).has_value());
    if (size >= 32) {
      EXPECT_NE(a, b) << size;
      EXPECT_NE(a, std::vector<std::uint8_t>(size, 0)) << size;
    }
  }
}

}  // namespace
}  // namespace util::random
