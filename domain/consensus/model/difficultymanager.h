#pragma once

#include <cstdint>

#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

// The DAA score and DAA-added blocks of a block, the compact bits its header
// must carry, and an estimate of the network's hash rate, all from the
// block's DAA window.
//
// Consensus-critical. Runs on the caller's task under the consensus lock and
// keeps nothing between calls. Store and window errors come back unchanged.
class DifficultyManager {
 public:
  virtual ~DifficultyManager() = default;
  // Hashes per second over the window of `windowSize` blocks below
  // `startHash` (the virtual too), in a staging area of its own that is
  // never committed. Fails with "windowSize must be equal to or greater than
  // 1000" below 1000, with "windowSize must not exceed the pruning depth
  // %d" above the pruning depth (the size comes from a remote caller and
  // sizes the window's allocation), and with "min window timestamp is equal
  // to the max window timestamp". 0 for an empty window or one spanning
  // less than a second.
  virtual util::errors::Result<std::uint64_t> EstimateNetworkHashesPerSecond(
      const DomainHash& startHash, int windowSize) = 0;
  // The compact bits required of the block's header; stages nothing.
  virtual util::errors::Result<std::uint32_t> RequiredDifficulty(StagingArea& stagingArea,
                                                                 const DomainHash& blockHash) = 0;
  // Stages the block's DAA score and DAA-added blocks, then returns the
  // required bits. A block with trusted data keeps the DAA score staged for
  // it before. Nothing is staged on an error.
  virtual util::errors::Result<std::uint32_t> StageDAADataAndReturnRequiredDifficulty(
      StagingArea& stagingArea, const DomainHash& blockHash, bool isBlockWithTrustedData) = 0;
};

}  // namespace domain::consensus::model
