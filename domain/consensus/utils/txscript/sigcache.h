#pragma once

// Caches of verified signatures, one for Schnorr and one for ECDSA. A hit
// lets a signature check skip the elliptic-curve verification of a pair
// that already verified once (for example in the transaction pool).
//
// Safe for concurrent use: the block's script checks run on several threads
// at once. Entries are spread over shards by their signature hash, each
// shard with its own lock, so concurrent checks rarely wait on each other.
//
// An entry holds the serialised signature and key, which for both schemes
// are exactly the bytes a script carries (parsing and serialising give the
// same bytes back). So a lookup by the raw bytes, before anything is
// parsed, finds exactly the pairs that parsed and verified; bytes that do
// not parse never get in.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/utils/txscript/ecc.h"
#include "util/sync/sync.h"

namespace domain::consensus::utils::txscript {

namespace internal {

// One entry per signature hash; a full shard drops one entry at random,
// which costs nothing to maintain and gives an attacker no order to exploit.
template <typename Sig, typename Key>
class randomEvictionCache {
  static constexpr std::size_t kSigLength = sizeof(Sig::serialized);
  static constexpr std::size_t kKeyLength = sizeof(Key::serialized);

 public:
  explicit randomEvictionCache(std::size_t maxEntries) {
    // Small caches keep one shard, so their bound is exactly maxEntries and
    // eviction behaves as one map; large ones split it evenly.
    shardCount_ = maxEntries >= kShardedFrom ? kShards : 1;
    shards_ = std::make_unique<shard[]>(shardCount_);
    for (std::size_t i = 0; i < shardCount_; ++i) {
      shards_[i].maxEntries = maxEntries / shardCount_ + (i < maxEntries % shardCount_ ? 1 : 0);
      shards_[i].entries.reserve(shards_[i].maxEntries);
      shards_[i].keys.reserve(shards_[i].maxEntries);
    }
  }

  // True when the hash holds exactly this pair (compared serialised).
  bool Exists(const model::externalapi::DomainHash& sigHash, const Sig& sig,
              const Key& pubKey) const {
    return Exists(sigHash, std::span<const std::uint8_t, kSigLength>(sig.serialized),
                  std::span<const std::uint8_t, kKeyLength>(pubKey.serialized));
  }

  // The same lookup by the bytes as the script carries them.
  bool Exists(const model::externalapi::DomainHash& sigHash,
              std::span<const std::uint8_t, kSigLength> sig,
              std::span<const std::uint8_t, kKeyLength> pubKey) const {
    const shard& s = shardOf(sigHash);
    if (s.maxEntries == 0) return false;
    util::sync::MutexLock guard(&s.mu);
    auto it = s.entries.find(sigHash);
    return it != s.entries.end() &&
           std::memcmp(it->second.pubKey.data(), pubKey.data(), kKeyLength) == 0 &&
           std::memcmp(it->second.sig.data(), sig.data(), kSigLength) == 0;
  }

  // Records a pair that just verified. A full shard first drops a random
  // entry, even when the new pair only replaces the one under the same hash.
  void Add(const model::externalapi::DomainHash& sigHash, const Sig& sig, const Key& pubKey) {
    shard& s = shardOf(sigHash);
    if (s.maxEntries == 0) return;
    util::sync::MutexLock guard(&s.mu);
    if (s.entries.size() >= s.maxEntries) s.evictRandom();
    auto [it, inserted] =
        s.entries.try_emplace(sigHash, entry{sig.serialized, pubKey.serialized, s.keys.size()});
    if (inserted) {
      s.keys.push_back(sigHash);
    } else {
      it->second.sig = sig.serialized;
      it->second.pubKey = pubKey.serialized;
    }
  }

  std::size_t Len() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
      const shard& s = shards_[i];
      util::sync::MutexLock guard(&s.mu);
      total += s.entries.size();
    }
    return total;
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kShardedFrom = 1024;

  struct entry {
    std::array<std::uint8_t, kSigLength> sig;
    std::array<std::uint8_t, kKeyLength> pubKey;
    std::size_t position;  // index in keys
  };

  struct shard {
    // Guards the shard's map, key list and random source.
    mutable util::sync::Mutex mu;
    std::unordered_map<model::externalapi::DomainHash, entry> entries QEL_GUARDED_BY(mu);
    // Every cached hash once, so that a random one is found in O(1).
    std::vector<model::externalapi::DomainHash> keys QEL_GUARDED_BY(mu);
    std::mt19937_64 rng QEL_GUARDED_BY(mu){std::random_device{}()};
    std::size_t maxEntries = 0;

    void evictRandom() QEL_REQUIRES(mu) {
      std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
      const std::size_t victim = pick(rng);
      entries.erase(keys[victim]);
      if (victim != keys.size() - 1) {
        keys[victim] = keys.back();
        entries.find(keys[victim])->second.position = victim;
      }
      keys.pop_back();
    }
  };

  // Signature hashes are uniform, so two of their bytes pick a shard
  // evenly (the maps bucket by a prime modulus, so the shard's fixed low
  // bits do not crowd their buckets).
  static std::size_t shardIndex(const model::externalapi::DomainHash& sigHash,
                                std::size_t shardCount) {
    const auto bytes = sigHash.Bytes();
    return static_cast<std::size_t>(bytes[0] ^ bytes[model::externalapi::DomainHashSize - 1]) %
           shardCount;
  }
  const shard& shardOf(const model::externalapi::DomainHash& sigHash) const {
    return shards_[shardIndex(sigHash, shardCount_)];
  }
  shard& shardOf(const model::externalapi::DomainHash& sigHash) {
    return shards_[shardIndex(sigHash, shardCount_)];
  }

  std::size_t shardCount_ = 1;
  std::unique_ptr<shard[]> shards_;
};

}  // namespace internal

// Verified Schnorr signatures keyed by their signature hash.
class SigCache : public internal::randomEvictionCache<SchnorrSignature, SchnorrPublicKey> {
 public:
  using randomEvictionCache::randomEvictionCache;
};

// Verified ECDSA signatures keyed by their ECDSA signature hash.
class SigCacheECDSA : public internal::randomEvictionCache<ECDSASignature, ECDSAPublicKey> {
 public:
  using randomEvictionCache::randomEvictionCache;
};

// A cache of at most maxEntries verified pairs; 0 disables it.
std::unique_ptr<SigCache> NewSigCache(std::size_t maxEntries);
std::unique_ptr<SigCacheECDSA> NewSigCacheECDSA(std::size_t maxEntries);

}  // namespace domain::consensus::utils::txscript
