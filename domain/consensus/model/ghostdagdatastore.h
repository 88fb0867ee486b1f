#pragma once

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

using externalapi::BlockGHOSTDAGDataPtr;

// The GHOSTDAG data of every block at one block level, in two separate name
// spaces chosen by `isTrustedData`: the data computed here, and the data that
// came as trusted data with the pruning point's anticone. The data is
// immutable and shared, never copied.
class GHOSTDAGDataStore {
 public:
  virtual ~GHOSTDAGDataStore() = default;
  // A not-found error when the block has no data in the chosen name space.
  virtual util::errors::Result<BlockGHOSTDAGDataPtr> Get(DBReader& dbContext,
                                                         StagingArea& stagingArea,
                                                         const DomainHash& blockHash,
                                                         bool isTrustedData) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
                     BlockGHOSTDAGDataPtr blockGHOSTDAGData, bool isTrustedData) = 0;
  // Forgets everything staged in this area, in both name spaces.
  virtual void UnstageAll(StagingArea& stagingArea) = 0;
};

}  // namespace domain::consensus::model
