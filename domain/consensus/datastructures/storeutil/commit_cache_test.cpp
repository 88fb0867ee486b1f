// A commit of more additions than a store's cache holds caches only as many
// as fit, and none of the cached values it does not refresh may outlive it.

#include <gtest/gtest.h>

#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"
#include "domain/consensus/datastructures/storeutil/statestore_testing.h"

namespace domain::consensus::datastructures::statetest {
namespace {

using model::StagingArea;

class CommitCacheTest : public StateStoreTest {};

// Each round writes the cached outpoints again with a new entry, without a
// removal that would clear them from the cache first, among many more
// additions than the cache holds. The database takes the new entries, and so
// must every read. Which additions the cache keeps, and what it evicts, is
// random, so the rounds repeat it.
TEST_F(CommitCacheTest, AVirtualSetCommitLargerThanTheCacheLeavesNoStaleEntry) {
  constexpr std::int64_t kCacheSize = 4;
  auto store = consensusstatestore::New(*bucket_, kCacheSize, true);
  const std::vector<DomainOutpoint> cached = {outpoint(1, 0), outpoint(2, 0), outpoint(3, 0)};
  for (std::uint64_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    StagingArea read;
    for (const auto& o : cached) (void)store->UTXOByOutpoint(*manager_, read, o);

    std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>> added;
    for (const auto& o : cached) added.emplace_back(o, entry(100 + round, round));
    for (std::uint8_t tx = 4; tx < 12; ++tx) {
      added.emplace_back(outpoint(tx, static_cast<std::uint32_t>(round)), entry(7, round));
    }
    StagingArea area;
    store->StageVirtualUTXODiff(area, diff(added, {}));
    commit(area);

    StagingArea after;
    for (const auto& o : cached) {
      auto got = store->UTXOByOutpoint(*manager_, after, o);
      ASSERT_TRUE(got.has_value()) << o.String() << ": " << got.error().Message();
      EXPECT_EQ((*got)->Amount(), 100 + round) << o.String();
    }
  }
}

}  // namespace
}  // namespace domain::consensus::datastructures::statetest
