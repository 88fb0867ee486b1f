/*
 * Keeps UTXO entries by outpoint up to a capacity, passing every operation straight to a
 * RandomEvictionMap. That map decides what is evicted; nothing here tracks how recently an entry
 * was used. No lock is taken at this level either.
 */
#pragma once

// The virtual UTXO set's cache: keyed by outpoint.

#include <cstdint>
#include <optional>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/utils/lrucache/random_eviction_map.h"

namespace domain::consensus::utils::utxolrucache {

class LRUCache {
 public:
  using Value = model::externalapi::UTXOEntryPtr;

  LRUCache(std::int64_t capacity, bool preallocate, std::uint64_t seed)
      : map_(capacity, preallocate, seed) {}

  void Add(const model::externalapi::DomainOutpoint& key, Value value) {
    map_.Add(key, std::move(value));
  }
  std::optional<Value> Get(const model::externalapi::DomainOutpoint& key) const {
    return map_.Get(key);
  }
  bool Has(const model::externalapi::DomainOutpoint& key) const { return map_.Has(key); }
  void Remove(const model::externalapi::DomainOutpoint& key) { map_.Remove(key); }
  // Removes every entry; the capacity stays.
  void Clear() { map_.Clear(); }
  size_t Len() const { return map_.Len(); }
  std::int64_t Capacity() const { return map_.Capacity(); }

 private:
  lrucache::RandomEvictionMap<model::externalapi::DomainOutpoint, Value> map_;
};

// The default seed is drawn anew on every call that leaves it out, so caches do not share one by
// default. Passing a fixed seed gives the map the same seed on each run.
inline LRUCache New(std::int64_t capacity, bool preallocate,
                    std::uint64_t seed = lrucache::RandomSeed()) {
  return LRUCache(capacity, preallocate, seed);
}

}  // namespace domain::consensus::utils::utxolrucache
