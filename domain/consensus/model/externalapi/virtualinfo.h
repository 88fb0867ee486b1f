/*
 * A passive record with no behaviour of its own; a default-constructed one has no parent hashes
 * and zero in every number.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"

namespace domain::consensus::model::externalapi {

struct VirtualInfo {
  std::vector<DomainHash> ParentHashes;
  // Compact target.
  std::uint32_t Bits = 0;
  // Milliseconds.
  std::int64_t PastMedianTime = 0;
  std::uint64_t BlueScore = 0;
  std::uint64_t DAAScore = 0;
};

}  // namespace domain::consensus::model::externalapi
