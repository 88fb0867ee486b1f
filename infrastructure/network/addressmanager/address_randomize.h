#pragma once

// The weighted draw of addresses to dial: an address that failed fewer
// times is far more likely to be drawn (64 times per failure fewer).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "infrastructure/network/addressmanager/address_store.h"
#include "util/sync/sync.h"

namespace infrastructure::network::addressmanager {

class addressRandomizer {
 public:
  virtual ~addressRandomizer() = default;
  // Up to `count` of the records' addresses, each at most once, in the order
  // drawn.
  virtual std::vector<NetAddress> RandomAddresses(const std::vector<address>& records,
                                                  std::size_t count) = 0;
};

class AddressRandomize final : public addressRandomizer {
 public:
  AddressRandomize(std::uint64_t maxFailedCount, std::uint64_t seed);

  // Record i weighs 64^(maxFailedCount - failures), computed in double and
  // held as a 32-bit float (failures 0..3: 16777216, 262144, 4096, 64).
  // Safe from any task: the generator has a lock of its own.
  std::vector<NetAddress> RandomAddresses(const std::vector<address>& records,
                                          std::size_t count) override QEL_EXCLUDES(mutex_);

  // The index of one draw over `weights`: the first index at which the
  // running sum of weight / total (in 32-bit floats) reaches a uniform r in
  // [0, 1). An index of weight 0 is never chosen. REQUIRES: some weight
  // above 0.
  std::size_t weightedRand(std::span<const float> weights) QEL_EXCLUDES(mutex_);

 private:
  // A uniform float in [0, 1) with 24 random bits.
  float nextFloat() QEL_EXCLUDES(mutex_);

  const std::uint64_t maxFailedCount_;
  // Guards the generator; never held with another lock.
  util::sync::Mutex mutex_;
  std::mt19937_64 random_ QEL_GUARDED_BY(mutex_);
};

std::unique_ptr<AddressRandomize> NewAddressRandomize(std::uint64_t maxFailedCount,
                                                      std::uint64_t seed);

}  // namespace infrastructure::network::addressmanager
