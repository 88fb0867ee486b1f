#pragma once

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/acceptancedata.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

using externalapi::AcceptanceData;

// The acceptance data of every chain block. Acceptance data handed in and
// out is a deep copy of its own.
class AcceptanceDataStore {
 public:
  virtual ~AcceptanceDataStore() = default;
  virtual void Delete(StagingArea& stagingArea, const DomainHash& blockHash) = 0;
  virtual util::errors::Result<AcceptanceData> Get(DBReader& dbContext, StagingArea& stagingArea,
                                                   const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
                     const AcceptanceData& acceptanceData) = 0;
};

}  // namespace domain::consensus::model
