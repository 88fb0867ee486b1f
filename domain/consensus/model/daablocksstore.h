#pragma once

#include <cstdint>
#include <vector>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

// Two facts of every block: its DAA score and the blocks it added to the
// difficulty adjustment window. Lists handed in and out are copies.
class DAABlocksStore {
 public:
  virtual ~DAABlocksStore() = default;
  virtual util::errors::Result<std::vector<DomainHash>> DAAAddedBlocks(
      DBReader& dbContext, StagingArea& stagingArea, const DomainHash& blockHash) = 0;
  virtual util::errors::Result<std::uint64_t> DAAScore(DBReader& dbContext,
                                                       StagingArea& stagingArea,
                                                       const DomainHash& blockHash) = 0;
  // Removes both facts of the block when the area is committed.
  virtual void Delete(StagingArea& stagingArea, const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void StageBlockDAAAddedBlocks(StagingArea& stagingArea, const DomainHash& blockHash,
                                        const std::vector<DomainHash>& addedBlocks) = 0;
  virtual void StageDAAScore(StagingArea& stagingArea, const DomainHash& blockHash,
                             std::uint64_t daaScore) = 0;
};

}  // namespace domain::consensus::model
