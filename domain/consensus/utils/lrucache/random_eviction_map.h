#pragma once

// The bounded map behind every store cache: when an addition takes it past its
// capacity, one entry picked at random (the new one included) goes. No order
// of use is recorded, so reads never write.
//
// Entries live in a dense vector, values inline, with a flat hash map from
// key to position (no node per entry to allocate or chase), so that the
// random pick is one index draw and the removal a swap with the last entry:
// every operation is O(1).
//
// Not synchronised: a cache is used only by its store, under the consensus
// lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace domain::consensus::utils::lrucache {

template <typename K, typename V, typename Hash = std::hash<K>>
class RandomEvictionMap {
 public:
  // `preallocate` makes room for capacity + 1 entries up front (an addition
  // briefly holds one too many). `seed` fixes the eviction order, for tests.
  RandomEvictionMap(std::int64_t capacity, bool preallocate, std::uint64_t seed)
      : capacity_(capacity), rng_(seed) {
    if (preallocate && capacity >= 0) {
      const auto room = static_cast<size_t>(capacity) + 1;
      entries_.reserve(room);
      index_.reserve(room);
    }
  }

  // Stores `value` under `key`, replacing an earlier value; then, when the
  // entries exceed the capacity, evicts exactly one.
  void Add(const K& key, V value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (!inserted) {
      entries_[it->second].second = std::move(value);
      return;
    }
    entries_.emplace_back(key, std::move(value));
    if (static_cast<std::int64_t>(entries_.size()) > capacity_) evictRandom();
  }

  // A copy of the cached value.
  std::optional<V> Get(const K& key) const {
    const V* found = Find(key);
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  // The cached value itself, or null, for a caller that does not keep it:
  // valid only until the next Add, Remove or Clear of this map (any of them
  // may move the entries), so it is read at once, under the same lock.
  const V* Find(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    return &entries_[it->second].second;
  }

  bool Has(const K& key) const { return index_.find(key) != index_.end(); }

  // Removing a key that is not cached does nothing.
  void Remove(const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) removeAt(it->second);
  }

  // Removes every entry; the capacity stays.
  void Clear() {
    entries_.clear();
    index_.clear();
  }

  size_t Len() const { return entries_.size(); }
  std::int64_t Capacity() const { return capacity_; }

 private:
  void evictRandom() {
    std::uniform_int_distribution<size_t> pick(0, entries_.size() - 1);
    removeAt(pick(rng_));
  }

  void removeAt(size_t position) {
    index_.erase(entries_[position].first);
    if (position + 1 != entries_.size()) {
      entries_[position] = std::move(entries_.back());
      index_[entries_[position].first] = position;
    }
    entries_.pop_back();
  }

  std::int64_t capacity_;
  std::vector<std::pair<K, V>> entries_;
  absl::flat_hash_map<K, size_t, Hash> index_;
  std::mt19937_64 rng_;
};

// A seed for caches whose eviction order need not repeat.
inline std::uint64_t RandomSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace domain::consensus::utils::lrucache
