#pragma once

#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// The merge depth rule.
class MergeDepthManager {
 public:
  virtual ~MergeDepthManager() = default;

  // A rule error when the block merges a block that violates the bounded
  // merge depth.
  virtual util::errors::Result<void> CheckBoundedMergeDepth(StagingArea& stagingArea,
                                                            const DomainHash& blockHash,
                                                            bool isBlockWithTrustedData) = 0;
};

}  // namespace domain::consensus::model
