#pragma once

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

// The finality point of every block whose point was computed. A not-found
// answer is the caller's sign to compute and stage it.
class FinalityStore {
 public:
  virtual ~FinalityStore() = default;
  virtual util::errors::Result<DomainHash> FinalityPoint(DBReader& dbContext,
                                                         StagingArea& stagingArea,
                                                         const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void StageFinalityPoint(StagingArea& stagingArea, const DomainHash& blockHash,
                                  const DomainHash& finalityPointHash) = 0;
};

}  // namespace domain::consensus::model
