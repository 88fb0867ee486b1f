#pragma once

// The store cache keyed by a block hash and one more value (a flag, an
// index, a window size): one template behind the packages that name each
// kind.

#include <cstdint>
#include <functional>
#include <optional>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/utils/lrucache/random_eviction_map.h"

namespace domain::consensus::utils::lrucache {

template <typename Second, typename V>
class HashPairCache {
 public:
  using Value = V;

  // The key, for stores that keep staged values under the same pairs.
  struct Key {
    model::externalapi::DomainHash blockHash;
    Second second;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<model::externalapi::DomainHash>()(k.blockHash) ^
             (static_cast<size_t>(k.second) * 0x9e3779b97f4a7c15ULL);
    }
  };

  HashPairCache(std::int64_t capacity, bool preallocate, std::uint64_t seed)
      : map_(capacity, preallocate, seed) {}

  void Add(const model::externalapi::DomainHash& blockHash, Second second, V value) {
    map_.Add(Key{blockHash, second}, std::move(value));
  }
  std::optional<V> Get(const model::externalapi::DomainHash& blockHash, Second second) const {
    return map_.Get(Key{blockHash, second});
  }
  // The cached value itself, or null: valid only until the next Add or
  // Remove of this cache.
  const V* Find(const model::externalapi::DomainHash& blockHash, Second second) const {
    return map_.Find(Key{blockHash, second});
  }

  bool Has(const model::externalapi::DomainHash& blockHash, Second second) const {
    return map_.Has(Key{blockHash, second});
  }
  void Remove(const model::externalapi::DomainHash& blockHash, Second second) {
    map_.Remove(Key{blockHash, second});
  }
  size_t Len() const { return map_.Len(); }

 private:
  RandomEvictionMap<Key, V, KeyHash> map_;
};

}  // namespace domain::consensus::utils::lrucache
