/*
 * Holds window heap slices by block hash and window size, in memory alone. A slice is staged in an
 * area first and moves to a least-recently-used cache when that area's transaction commits; Get
 * looks in the same two places, in that order. The cache is bounded and starts empty, so a slice
 * committed earlier may be gone and callers have to cope with a miss.
 */
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"

#include <unordered_map>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/storeutil/staged_state.h"
#include "domain/consensus/utils/lrucachehashandwindowsizetoblockghostdagdatahashpairs/lrucachehashandwindowsizetoblockghostdagdatahashpairs.h"

namespace domain::consensus::datastructures::blockwindowheapslicestore {

namespace {

using model::BlockWindowHeapSlice;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace slicecache = utils::lrucachehashandwindowsizetoblockghostdagdatahashpairs;

using shardKey = slicecache::lruKey;
using shardKeyHash = slicecache::lruKeyHash;
using stagedSlices = std::unordered_map<shardKey, BlockWindowHeapSlice, shardKeyHash>;

// The window size is part of the identity: one block with windows of 10 and 20 has two independent
// slices.
shardKey newShardKey(const DomainHash& hash, std::int64_t windowSize) {
  return slicecache::newKey(hash, windowSize);
}

class blockWindowHeapSliceStore final : public model::WindowHeapSliceStore {
 public:
  blockWindowHeapSliceStore(std::int64_t cacheSize, bool preallocate)
      : cache_(slicecache::New(cacheSize, preallocate)),
        toAdd_([this](model::DBTransaction& dbTx, const stagedSlices& slices) {
          // Nothing is written; the cache takes the slices once the area's
          // transaction is, like every other store's.
          if (!slices.empty()) {
            // The slices are captured by value, so the callback does not depend on the area's own
            // map still existing when it runs. It does use this, so the store must outlive the
            // transaction.
            dbTx.OnCommitted([this, slices] {
              for (const auto& [key, slice] : slices) cache_.Add(key.blockHash, key.second, slice);
            });
          }
          return util::errors::Ok();
        }) {}

  Result<BlockWindowHeapSlice> Get(StagingArea& stagingArea, const DomainHash& blockHash,
                                   std::int64_t windowSize) override {
    const auto& staged = toAdd_.Of(stagingArea);
    if (auto it = staged.find(newShardKey(blockHash, windowSize)); it != staged.end()) {
      return it->second;
    }
    // Returned as a copy, because a later Add may evict the entry this pointer leads to.
    if (const auto* cached = cache_.Find(blockHash, windowSize)) return *cached;
    return database::ErrNotFound().Wrap("Window heap slice not found");
  }

  bool IsStaged(StagingArea& stagingArea) override { return !toAdd_.Of(stagingArea).empty(); }

  void Stage(StagingArea& stagingArea, const DomainHash& blockHash, std::int64_t windowSize,
             BlockWindowHeapSlice slice) override {
    // Staging the same hash and window size again replaces the earlier slice, so the last one is
    // committed.
    toAdd_.Of(stagingArea).insert_or_assign(newShardKey(blockHash, windowSize), std::move(slice));
  }

 private:
  slicecache::LRUCache cache_;
  storeutil::StagedState<stagedSlices> toAdd_;
};

}  // namespace

std::unique_ptr<model::WindowHeapSliceStore> New(std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<blockWindowHeapSliceStore>(cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::blockwindowheapslicestore
