#pragma once

// Caches of verified signatures, one for Schnorr and one for ECDSA. A hit
// lets a signature check skip the elliptic-curve verification of a pair
// that already verified once (for example in the transaction pool).
//
// No lock: the caches are used only by the script engines of one consensus,
// which runs them under its own lock.

#include <cstddef>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/utils/txscript/ecc.h"

namespace domain::consensus::utils::txscript {

namespace internal {

// One entry per signature hash; full caches drop one entry at random, which
// costs nothing to maintain and gives an attacker no order to exploit.
template <typename Sig, typename Key>
class randomEvictionCache {
 public:
  explicit randomEvictionCache(std::size_t maxEntries) : maxEntries_(maxEntries) {
    entries_.reserve(maxEntries);
    keys_.reserve(maxEntries);
  }

  // True when the hash holds exactly this pair (compared serialised).
  bool Exists(const model::externalapi::DomainHash& sigHash, const Sig& sig,
              const Key& pubKey) const {
    auto it = entries_.find(sigHash);
    return it != entries_.end() && it->second.pubKey.serialized == pubKey.serialized &&
           it->second.sig.serialized == sig.serialized;
  }

  // Records a pair that just verified. A full cache first drops a random
  // entry, even when the new pair only replaces the one under the same hash.
  void Add(const model::externalapi::DomainHash& sigHash, const Sig& sig, const Key& pubKey) {
    if (maxEntries_ == 0) return;
    if (entries_.size() >= maxEntries_) evictRandom();
    auto [it, inserted] = entries_.try_emplace(sigHash, entry{sig, pubKey, keys_.size()});
    if (inserted) {
      keys_.push_back(sigHash);
    } else {
      it->second.sig = sig;
      it->second.pubKey = pubKey;
    }
  }

  std::size_t Len() const { return entries_.size(); }

 private:
  struct entry {
    Sig sig;
    Key pubKey;
    std::size_t position;  // index in keys_
  };

  void evictRandom() {
    std::uniform_int_distribution<std::size_t> pick(0, keys_.size() - 1);
    const std::size_t victim = pick(rng_);
    entries_.erase(keys_[victim]);
    if (victim != keys_.size() - 1) {
      keys_[victim] = keys_.back();
      entries_.find(keys_[victim])->second.position = victim;
    }
    keys_.pop_back();
  }

  std::unordered_map<model::externalapi::DomainHash, entry> entries_;
  // Every cached hash once, so that a random one is found in O(1).
  std::vector<model::externalapi::DomainHash> keys_;
  std::size_t maxEntries_;
  std::mt19937_64 rng_{std::random_device{}()};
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
