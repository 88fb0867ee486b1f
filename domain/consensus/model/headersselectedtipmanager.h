#pragma once

#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

// Keeps the headers selected tip, the greatest block by `Less` of all blocks
// with a header, and the index of its selected chain.
//
// Consensus-critical. Runs on the caller's task under the consensus lock and
// keeps nothing between calls.
class HeadersSelectedTipManager {
 public:
  virtual ~HeadersSelectedTipManager() = default;
  // Makes the block the tip when it is greater than the current one (or
  // when there is none) and stages the chain change from the old tip to it.
  // REQUIRES: the block's GHOSTDAG data is staged. Called at most once per
  // staging area (the chain store takes one change per area). Store,
  // GHOSTDAG and path errors come back unchanged.
  virtual util::errors::Result<void> AddHeaderTip(StagingArea& stagingArea,
                                                  const DomainHash& blockHash) = 0;
};

}  // namespace domain::consensus::model
