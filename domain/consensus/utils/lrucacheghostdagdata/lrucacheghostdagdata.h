#pragma once

// The GHOSTDAG data store's cache: keyed by block hash and whether the data
// came as trusted data; the two flags are independent entries.

#include <cstdint>
#include <optional>

#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/utils/lrucache/random_eviction_map.h"

namespace domain::consensus::utils::lrucacheghostdagdata {

struct lruKey {
  model::externalapi::DomainHash blockHash;
  bool isTrustedData = false;
  friend bool operator==(const lruKey&, const lruKey&) = default;
};

struct lruKeyHash {
  size_t operator()(const lruKey& k) const noexcept {
    return std::hash<model::externalapi::DomainHash>()(k.blockHash) ^ (k.isTrustedData ? 1u : 0u);
  }
};

inline lruKey newKey(const model::externalapi::DomainHash& blockHash, bool isTrustedData) {
  return lruKey{blockHash, isTrustedData};
}

class LRUCache {
 public:
  using Value = model::externalapi::BlockGHOSTDAGDataPtr;

  LRUCache(std::int64_t capacity, bool preallocate, std::uint64_t seed)
      : map_(capacity, preallocate, seed) {}

  void Add(const model::externalapi::DomainHash& blockHash, bool isTrustedData, Value value) {
    map_.Add(newKey(blockHash, isTrustedData), std::move(value));
  }
  std::optional<Value> Get(const model::externalapi::DomainHash& blockHash, bool isTrustedData) const {
    return map_.Get(newKey(blockHash, isTrustedData));
  }
  bool Has(const model::externalapi::DomainHash& blockHash, bool isTrustedData) const {
    return map_.Has(newKey(blockHash, isTrustedData));
  }
  void Remove(const model::externalapi::DomainHash& blockHash, bool isTrustedData) {
    map_.Remove(newKey(blockHash, isTrustedData));
  }
  size_t Len() const { return map_.Len(); }

 private:
  lrucache::RandomEvictionMap<lruKey, Value, lruKeyHash> map_;
};

inline LRUCache New(std::int64_t capacity, bool preallocate,
                    std::uint64_t seed = lrucache::RandomSeed()) {
  return LRUCache(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::lrucacheghostdagdata
