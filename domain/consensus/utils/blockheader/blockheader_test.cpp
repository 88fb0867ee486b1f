/*
 * Checks how a header caches its block level, how copies stay apart from their source and what
 * equality compares. The tests build headers through one helper that varies nonce, parents and
 * blue work over otherwise constant values, and hold BlockLevel against known numbers or against
 * pow::BlockLevel run directly. A level is asked for before a setter or another maximum is tried,
 * because a stale cache can show only after it has been filled.
 */
#include "domain/consensus/utils/blockheader/blockheader.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "domain/consensus/utils/pow/pow.h"

namespace domain::consensus::utils::blockheader {
namespace {

using model::externalapi::HashArray;
using util::bigint::BigInt;

DomainHash filledHash(std::uint8_t value) {
  HashArray a;
  a.fill(value);
  return DomainHash(a);
}

constexpr int kMaxBlockLevel = 255;

// With nonce 0 the proof-of-work value has 254 bits (level 1 of 255); with
// nonce 1 it has 256 bits (level 0).
std::shared_ptr<const BlockHeader> header(
    std::uint64_t nonce,
    std::vector<BlockLevelParents> parents = {BlockLevelParents{filledHash(0x11), filledHash(0x22)},
                                              BlockLevelParents{filledHash(0x33)}},
    BigInt blueWork = BigInt(0x123456789)) {
  return NewImmutableBlockHeader(1, std::move(parents), filledHash(0x44), filledHash(0x55),
                                 filledHash(0x66), 1700000000123, 0x207fffff, nonce, 1234, 1200,
                                 std::move(blueWork), filledHash(0x77));
}

TEST(BlockHeaderTest, NoParentLevels) {
  auto genesis = header(0, {});
  EXPECT_TRUE(genesis->DirectParents().empty());
  EXPECT_EQ(genesis->BlockLevel(kMaxBlockLevel), kMaxBlockLevel);
}

// One header object can meet two networks' parameters in one process (a
// test harness, a tool); each must get a level within its own maximum.
TEST(BlockHeaderTest, BlockLevelFollowsTheMaximumItIsAskedFor) {
  auto genesis = header(0, {});
  EXPECT_EQ(genesis->BlockLevel(kMaxBlockLevel), kMaxBlockLevel);
  // The cache now holds 255 << 32 | 256. The stored maximum 255 does not match 10, so the level is
  // computed again and 10 << 32 | 11 replaces it; a cache of the level alone would answer 255
  // here.
  EXPECT_EQ(genesis->BlockLevel(10), 10);
  EXPECT_EQ(genesis->BlockLevel(kMaxBlockLevel), kMaxBlockLevel);

  auto block = header(0);
  // The cache has room for one maximum, so each step of this list forces a new computation, the
  // return to 255 included. A level 0 under maximum 0 packs to 1, which still differs from the
  // empty value 0.
  for (int max : {kMaxBlockLevel, 0, 1, kMaxBlockLevel, 250}) {
    EXPECT_EQ(block->BlockLevel(max), pow::BlockLevel(*header(0), max)) << max;
    EXPECT_LE(block->BlockLevel(max), max);
  }
}

TEST(BlockHeaderTest, BlockLevelIsCachedAndRecomputedAfterSetters) {
  auto source = header(0);
  EXPECT_EQ(source->BlockLevel(kMaxBlockLevel), 1);
  EXPECT_EQ(source->BlockLevel(kMaxBlockLevel), 1);

  auto mutableCopy = source->ToMutable();
  EXPECT_EQ(mutableCopy->BlockLevel(kMaxBlockLevel), 1);
  mutableCopy->SetNonce(1);
  EXPECT_EQ(mutableCopy->BlockLevel(kMaxBlockLevel), 0);
  EXPECT_EQ(mutableCopy->BlockLevel(kMaxBlockLevel), pow::BlockLevel(*header(1), kMaxBlockLevel));

  // The source keeps its nonce and its cached level.
  EXPECT_EQ(source->Nonce(), 0u);
  EXPECT_EQ(source->BlockLevel(kMaxBlockLevel), 1);

  // An immutable copy computes its own level.
  auto immutableCopy = mutableCopy->ToImmutable();
  EXPECT_EQ(immutableCopy->Nonce(), 1u);
  EXPECT_EQ(immutableCopy->BlockLevel(kMaxBlockLevel), 0);

  // The other setters clear the cache too.
  mutableCopy->SetNonce(0);
  // This call refills the cache, so that the time setter has a cached level to clear.
  EXPECT_EQ(mutableCopy->BlockLevel(kMaxBlockLevel), 1);
  mutableCopy->SetTimeInMilliseconds(1);
  // The expected level comes straight from pow::BlockLevel, which does not read the header's
  // cache.
  EXPECT_EQ(mutableCopy->BlockLevel(kMaxBlockLevel),
            pow::BlockLevel(*mutableCopy->ToImmutable(), kMaxBlockLevel));
  mutableCopy->SetHashMerkleRoot(filledHash(0x99));
  EXPECT_EQ(mutableCopy->BlockLevel(kMaxBlockLevel),
            pow::BlockLevel(*mutableCopy->ToImmutable(), kMaxBlockLevel));
  EXPECT_EQ(mutableCopy->HashMerkleRoot(), filledHash(0x99));
}

TEST(BlockHeaderTest, CopiesAreIndependent) {
  auto source = header(5);
  auto copy = source->ToMutable();
  EXPECT_NE(static_cast<const void*>(copy.get()), static_cast<const void*>(source.get()));
  EXPECT_TRUE(copy->Equal(source.get()));
  EXPECT_NE(&copy->Parents(), &source->Parents());
  copy->SetTimeInMilliseconds(42);
  EXPECT_EQ(source->TimeInMilliseconds(), 1700000000123);
  EXPECT_FALSE(copy->Equal(source.get()));
  auto back = copy->ToImmutable();
  EXPECT_NE(static_cast<const void*>(back.get()), static_cast<const void*>(copy.get()));
  EXPECT_TRUE(back->Equal(copy.get()));
}

TEST(BlockHeaderTest, Equality) {
  auto base = header(0);
  EXPECT_FALSE(base->Equal(nullptr));
  EXPECT_TRUE(base->Equal(header(0).get()));
  EXPECT_FALSE(base->Equal(header(1).get()));

  auto reordered = header(0, {BlockLevelParents{filledHash(0x22), filledHash(0x11)},
                              BlockLevelParents{filledHash(0x33)}});
  // Within one level the parents compare without regard to order.
  EXPECT_TRUE(base->Equal(reordered.get()));

  auto fewerLevels = header(0, {BlockLevelParents{filledHash(0x11), filledHash(0x22)}});
  EXPECT_FALSE(base->Equal(fewerLevels.get()));

  // 0x12345678 << 4 is 0x123456780, and adding 9 gives the default 0x123456789, so equality has to
  // go by value and not by how the number was built.
  BigInt sameWork = (BigInt(0x12345678) << 4) + BigInt(9);
  EXPECT_TRUE(base->Equal(header(0, base->Parents(), sameWork).get()));
  EXPECT_FALSE(base->Equal(header(0, base->Parents(), BigInt(0x12345678A)).get()));

  // A cached level takes no part.
  auto cached = header(0);
  (void)cached->BlockLevel(kMaxBlockLevel);
  EXPECT_TRUE(cached->Equal(header(0).get()));
}

TEST(BlockHeaderTest, ConcurrentFirstBlockLevel) {
  auto shared = header(0);
  // No level is -1, so a slot that no thread wrote fails the check. Each thread writes its own
  // element, which leaves the header's atomic cache as the one thing they contend for.
  std::vector<int> levels(8, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < levels.size(); ++i) {
    threads.emplace_back([&, i] { levels[i] = shared->BlockLevel(kMaxBlockLevel); });
  }
  for (auto& t : threads) t.join();
  for (int level : levels) EXPECT_EQ(level, 1);
}

}  // namespace
}  // namespace domain::consensus::utils::blockheader
