#pragma once

// The block window heap slice store's cache: keyed by block hash and window
// size; the value is a shared, immutable window heap slice.

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/windowstores.h"
#include "domain/consensus/utils/lrucache/hash_pair_cache.h"

namespace domain::consensus::utils::lrucachehashandwindowsizetoblockghostdagdatahashpairs {

using LRUCache = lrucache::HashPairCache<std::int64_t, model::BlockWindowHeapSlice>;

using lruKey = LRUCache::Key;
using lruKeyHash = LRUCache::KeyHash;

inline lruKey newKey(const model::externalapi::DomainHash& blockHash, std::int64_t windowSize) {
  return lruKey{blockHash, windowSize};
}

inline LRUCache New(std::int64_t capacity, bool preallocate,
                    std::uint64_t seed = lrucache::RandomSeed()) {
  return LRUCache(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::lrucachehashandwindowsizetoblockghostdagdatahashpairs
