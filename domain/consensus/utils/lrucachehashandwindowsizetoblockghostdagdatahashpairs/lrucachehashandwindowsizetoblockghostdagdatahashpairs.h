#pragma once

// The block window heap slice store's cache: keyed by block hash and window
// size; the value is a shared, immutable list.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/utils/lrucache/random_eviction_map.h"

namespace domain::consensus::utils::lrucachehashandwindowsizetoblockghostdagdatahashpairs {

struct lruKey {
  model::externalapi::DomainHash blockHash;
  std::int64_t windowSize = 0;
  friend bool operator==(const lruKey&, const lruKey&) = default;
};

struct lruKeyHash {
  size_t operator()(const lruKey& k) const noexcept {
    return std::hash<model::externalapi::DomainHash>()(k.blockHash) ^
           (static_cast<size_t>(k.windowSize) * 0x9e3779b97f4a7c15ULL);
  }
};

inline lruKey newKey(const model::externalapi::DomainHash& blockHash, std::int64_t windowSize) {
  return lruKey{blockHash, windowSize};
}

class LRUCache {
 public:
  using Value = std::shared_ptr<const std::vector<model::externalapi::BlockGHOSTDAGDataHashPair>>;

  LRUCache(std::int64_t capacity, bool preallocate, std::uint64_t seed)
      : map_(capacity, preallocate, seed) {}

  void Add(const model::externalapi::DomainHash& blockHash, std::int64_t windowSize, Value value) {
    map_.Add(newKey(blockHash, windowSize), std::move(value));
  }
  std::optional<Value> Get(const model::externalapi::DomainHash& blockHash, std::int64_t windowSize) const {
    return map_.Get(newKey(blockHash, windowSize));
  }
  bool Has(const model::externalapi::DomainHash& blockHash, std::int64_t windowSize) const {
    return map_.Has(newKey(blockHash, windowSize));
  }
  void Remove(const model::externalapi::DomainHash& blockHash, std::int64_t windowSize) {
    map_.Remove(newKey(blockHash, windowSize));
  }
  size_t Len() const { return map_.Len(); }

 private:
  lrucache::RandomEvictionMap<lruKey, Value, lruKeyHash> map_;
};

inline LRUCache New(std::int64_t capacity, bool preallocate,
                    std::uint64_t seed = lrucache::RandomSeed()) {
  return LRUCache(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::lrucachehashandwindowsizetoblockghostdagdatahashpairs
