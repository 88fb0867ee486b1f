#pragma once

#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

// The merge depth rule.
class MergeDepthManager {
 public:
  virtual ~MergeDepthManager() = default;
  // The blues of the block's merge set that have the merge depth root in
  // their selected chain, in merge set order.
  virtual util::errors::Result<std::vector<DomainHash>> NonBoundedMergeDepthViolatingBlues(
      StagingArea& stagingArea, const DomainHash& blockHash, const DomainHash& mergeDepthRoot) = 0;
  // The merge depth root of the virtual as currently staged; not stored.
  virtual util::errors::Result<DomainHash> VirtualMergeDepthRoot(StagingArea& stagingArea) = 0;
};

}  // namespace domain::consensus::model
