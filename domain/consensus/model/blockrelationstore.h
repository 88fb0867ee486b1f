#pragma once

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

// The parents and children of every block in the DAG of one block level.
// Relations are never deleted. The lists handed in and out are copies of
// their own.
class BlockRelationStore {
 public:
  virtual ~BlockRelationStore() = default;
  // A not-found error when the block has no relations.
  virtual util::errors::Result<BlockRelations> BlockRelation(DBReader& dbContext,
                                                             StagingArea& stagingArea,
                                                             const DomainHash& blockHash) = 0;
  // Staged in this area, cached or stored.
  virtual util::errors::Result<bool> Has(DBReader& dbContext, StagingArea& stagingArea,
                                         const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void StageBlockRelation(StagingArea& stagingArea, const DomainHash& blockHash,
                                  const BlockRelations& blockRelations) = 0;
  // Forgets everything staged in this area.
  virtual void UnstageAll(StagingArea& stagingArea) = 0;
};

}  // namespace domain::consensus::model
