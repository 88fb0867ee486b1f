/*
 * A thin class that forwards each call to a random-eviction map, its only member, so capacity,
 * preallocation and the use of the seed are settled there and not here.
 */
#pragma once

// The cache from an index (a chain position, a pruning point number) to a
// block hash.

#include <cstdint>
#include <optional>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/utils/lrucache/random_eviction_map.h"

namespace domain::consensus::utils::lrucacheuint64tohash {

class LRUCache {
 public:
  using Value = model::externalapi::DomainHash;

  LRUCache(std::int64_t capacity, bool preallocate, std::uint64_t seed)
      : map_(capacity, preallocate, seed) {}

  void Add(std::uint64_t key, const Value& value) { map_.Add(key, value); }
  // Returns the hash by value, or nullopt, so a result stays usable after a later Add or Remove
  // changes the map.
  std::optional<Value> Get(std::uint64_t key) const { return map_.Get(key); }
  bool Has(std::uint64_t key) const { return map_.Has(key); }
  void Remove(std::uint64_t key) { map_.Remove(key); }
  size_t Len() const { return map_.Len(); }

 private:
  lrucache::RandomEvictionMap<std::uint64_t, Value> map_;
};

inline LRUCache New(std::int64_t capacity, bool preallocate,
                    std::uint64_t seed = lrucache::RandomSeed()) {
  return LRUCache(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::lrucacheuint64tohash
