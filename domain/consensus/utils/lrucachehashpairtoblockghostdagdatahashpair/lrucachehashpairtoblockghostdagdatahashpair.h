#pragma once

// The DAA window store's cache: keyed by block hash and a window index.

#include <cstdint>
#include <optional>

#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/utils/lrucache/random_eviction_map.h"

namespace domain::consensus::utils::lrucachehashpairtoblockghostdagdatahashpair {

struct lruKey {
  model::externalapi::DomainHash blockHash;
  std::uint64_t index = 0;
  friend bool operator==(const lruKey&, const lruKey&) = default;
};

struct lruKeyHash {
  size_t operator()(const lruKey& k) const noexcept {
    return std::hash<model::externalapi::DomainHash>()(k.blockHash) ^
           (static_cast<size_t>(k.index) * 0x9e3779b97f4a7c15ULL);
  }
};

inline lruKey newKey(const model::externalapi::DomainHash& blockHash, std::uint64_t index) {
  return lruKey{blockHash, index};
}

class LRUCache {
 public:
  using Value = model::externalapi::BlockGHOSTDAGDataHashPair;

  LRUCache(std::int64_t capacity, bool preallocate, std::uint64_t seed)
      : map_(capacity, preallocate, seed) {}

  void Add(const model::externalapi::DomainHash& blockHash, std::uint64_t index, Value value) {
    map_.Add(newKey(blockHash, index), std::move(value));
  }
  std::optional<Value> Get(const model::externalapi::DomainHash& blockHash, std::uint64_t index) const {
    return map_.Get(newKey(blockHash, index));
  }
  bool Has(const model::externalapi::DomainHash& blockHash, std::uint64_t index) const {
    return map_.Has(newKey(blockHash, index));
  }
  void Remove(const model::externalapi::DomainHash& blockHash, std::uint64_t index) {
    map_.Remove(newKey(blockHash, index));
  }
  size_t Len() const { return map_.Len(); }

 private:
  lrucache::RandomEvictionMap<lruKey, Value, lruKeyHash> map_;
};

inline LRUCache New(std::int64_t capacity, bool preallocate,
                    std::uint64_t seed = lrucache::RandomSeed()) {
  return LRUCache(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::lrucachehashpairtoblockghostdagdatahashpair
