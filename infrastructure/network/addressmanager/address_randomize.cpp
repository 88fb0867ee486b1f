#include "infrastructure/network/addressmanager/address_randomize.h"

#include <algorithm>
#include <cmath>

#include "util/errors/errors.h"

namespace infrastructure::network::addressmanager {

AddressRandomize::AddressRandomize(std::uint64_t maxFailedCount, std::uint64_t seed)
    : maxFailedCount_(maxFailedCount), random_(seed) {}

float AddressRandomize::nextFloat() {
  util::sync::MutexLock lock(&mutex_);
  return static_cast<float>(random_() >> 40) / 16777216.0f;
}

std::size_t AddressRandomize::weightedRand(std::span<const float> weights) {
  float sum = 0;
  for (float w : weights) sum += w;
  const float r = nextFloat();
  float total = 0;
  std::size_t last = weights.size();
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // A weight of 0 is an address already drawn; with r = 0 or a sum that
    // rounds short of 1, the plain walk would hand it out again.
    if (weights[i] == 0) continue;
    last = i;
    total += weights[i] / sum;
    if (total >= r) return i;
  }
  if (last == weights.size()) util::errors::Fatal("weighted draw over no positive weight");
  return last;
}

std::vector<NetAddress> AddressRandomize::RandomAddresses(const std::vector<address>& records,
                                                          std::size_t count) {
  // One weight per failure count, computed once per draw rather than per
  // record. The book never holds more failures than the limit; a record
  // read from a damaged database might, and weighs as little as the scale
  // allows.
  std::vector<float> weightOf(maxFailedCount_ + 1);
  for (std::uint64_t failures = 0; failures <= maxFailedCount_; ++failures) {
    weightOf[failures] =
        static_cast<float>(std::pow(64.0, static_cast<double>(maxFailedCount_ - failures)));
  }
  std::vector<float> weights(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    weights[i] = weightOf[std::min(records[i].connectionFailedCount, maxFailedCount_)];
  }
  const std::size_t n = std::min(count, records.size());
  std::vector<NetAddress> out;
  out.reserve(n);
  for (std::size_t drawn = 0; drawn < n; ++drawn) {
    const std::size_t i = weightedRand(weights);
    out.push_back(records[i].netAddress);
    weights[i] = 0;
  }
  return out;
}

std::unique_ptr<AddressRandomize> NewAddressRandomize(std::uint64_t maxFailedCount,
                                                      std::uint64_t seed) {
  return std::make_unique<AddressRandomize>(maxFailedCount, seed);
}

}  // namespace infrastructure::network::addressmanager
