#pragma once

#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

// The bounded merge depth rule: a block may merge a red only when the red
// has the block's merge depth root in its past, or lies in the past of a
// blue whose selected chain holds that root (a kosherizing blue).
class MergeDepthManager {
 public:
  virtual ~MergeDepthManager() = default;

  // Fails with ErrViolatingBoundedMergeDepth when a red breaks the rule.
  // Stages the block's merge depth root and finality point when missing.
  virtual util::errors::Result<void> CheckBoundedMergeDepth(
      StagingArea& stagingArea, const externalapi::DomainHash& blockHash,
      bool isBlockWithTrustedData) = 0;
  // The kosherizing blues, in merge set order.
  virtual util::errors::Result<std::vector<externalapi::DomainHash>>
  NonBoundedMergeDepthViolatingBlues(StagingArea& stagingArea,
                                     const externalapi::DomainHash& blockHash,
                                     const externalapi::DomainHash& mergeDepthRoot) = 0;
  virtual util::errors::Result<externalapi::DomainHash> VirtualMergeDepthRoot(
      StagingArea& stagingArea) = 0;
  // The stored root, or computed and staged when none is stored.
  virtual util::errors::Result<externalapi::DomainHash> MergeDepthRoot(
      StagingArea& stagingArea, const externalapi::DomainHash& blockHash,
      bool isBlockWithTrustedData) = 0;
};

}  // namespace domain::consensus::model
