#pragma once

// The GHOSTDAG data store's cache: keyed by block hash and whether the data
// came as trusted data; the two flags are independent entries.

#include <cstdint>

#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/utils/lrucache/hash_pair_cache.h"

namespace domain::consensus::utils::lrucacheghostdagdata {

using LRUCache = lrucache::HashPairCache<bool, model::externalapi::BlockGHOSTDAGDataPtr>;

inline LRUCache New(std::int64_t capacity, bool preallocate,
                    std::uint64_t seed = lrucache::RandomSeed()) {
  return LRUCache(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::lrucacheghostdagdata
