#pragma once

#include <memory>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/reachabilitydata.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using ReachabilityDataPtr = std::shared_ptr<const ReachabilityData>;

// The reachability tree's record of every block and the tree's reindex root.
// Records are shared, never copied: a caller that changes one stages a
// CloneMutable of it. Nothing is ever deleted.
class ReachabilityDataStore {
 public:
  virtual ~ReachabilityDataStore() = default;
  // Remembers a block found absent, as ReachabilityData does.
  virtual util::errors::Result<bool> HasReachabilityData(DBReader& dbContext,
                                                         StagingArea& stagingArea,
                                                         const DomainHash& blockHash) = 0;
  // True when a record or a reindex root is staged.
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // A not-found error for a block without a record: the database's own on
  // the first read, "reachability data not found" once the absence is
  // remembered.
  virtual util::errors::Result<ReachabilityDataPtr> ReachabilityData(
      DBReader& dbContext, StagingArea& stagingArea, const DomainHash& blockHash) = 0;
  // A not-found error while no root was ever stored.
  virtual util::errors::Result<DomainHash> ReachabilityReindexRoot(DBReader& dbContext,
                                                                   StagingArea& stagingArea) = 0;
  // REQUIRES: the record has an interval.
  virtual void StageReachabilityData(StagingArea& stagingArea, const DomainHash& blockHash,
                                     ReachabilityDataPtr reachabilityData) = 0;
  virtual void StageReachabilityReindexRoot(StagingArea& stagingArea,
                                            const DomainHash& reachabilityReindexRoot) = 0;
};

}  // namespace domain::consensus::model
