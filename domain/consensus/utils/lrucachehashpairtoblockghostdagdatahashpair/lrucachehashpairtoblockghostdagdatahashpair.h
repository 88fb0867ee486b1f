#pragma once

// The DAA window store's cache: keyed by block hash and a window index.

#include <cstdint>

#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/utils/lrucache/hash_pair_cache.h"

namespace domain::consensus::utils::lrucachehashpairtoblockghostdagdatahashpair {

using LRUCache =
    lrucache::HashPairCache<std::uint64_t, model::externalapi::BlockGHOSTDAGDataHashPair>;

inline LRUCache New(std::int64_t capacity, bool preallocate,
                    std::uint64_t seed = lrucache::RandomSeed()) {
  return LRUCache(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::lrucachehashpairtoblockghostdagdatahashpair
