/*
 * Two counters, of headers and of blocks, that start at zero and are copied and compared together.
 */
#pragma once

#include <cstdint>

namespace domain::consensus::model::externalapi {

struct SyncInfo {
  std::uint64_t HeaderCount = 0;
  std::uint64_t BlockCount = 0;

  SyncInfo Clone() const { return *this; }
  bool Equal(const SyncInfo& other) const {
    return HeaderCount == other.HeaderCount && BlockCount == other.BlockCount;
  }
};

}  // namespace domain::consensus::model::externalapi
