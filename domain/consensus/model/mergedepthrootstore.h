#pragma once

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

// The merge depth root of every block whose root was computed. A not-found
// answer is the caller's sign to compute and stage it.
class MergeDepthRootStore {
 public:
  virtual ~MergeDepthRootStore() = default;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual util::errors::Result<DomainHash> MergeDepthRoot(DBReader& dbContext,
                                                          StagingArea& stagingArea,
                                                          const DomainHash& blockHash) = 0;
  virtual void StageMergeDepthRoot(StagingArea& stagingArea, const DomainHash& blockHash,
                                   const DomainHash& root) = 0;
};

}  // namespace domain::consensus::model
