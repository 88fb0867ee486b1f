#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/blockstatus.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::BlockHeaderPtr;
using externalapi::BlockStatus;
using externalapi::DomainBlock;
using externalapi::DomainHash;

// A walk over stored block hashes.
class BlockIterator {
 public:
  virtual ~BlockIterator() = default;
  // REQUIRES: not closed (fatal otherwise).
  virtual bool First() = 0;
  // REQUIRES: not closed (fatal otherwise).
  virtual bool Next() = 0;
  virtual util::errors::Result<DomainHash> Get() = 0;
  virtual util::errors::Result<void> Close() = 0;
};

// Blocks by hash. Every block handed in or out is a copy of its own.
class BlockStore {
 public:
  virtual ~BlockStore() = default;
  // The hashes of the stored blocks (staged ones excluded), ascending.
  virtual util::errors::Result<std::unique_ptr<BlockIterator>> AllBlockHashesIterator(
      DBReader& dbContext) = 0;
  virtual util::errors::Result<std::shared_ptr<DomainBlock>> Block(DBReader& dbContext,
                                                                   StagingArea& stagingArea,
                                                                   const DomainHash& blockHash) = 0;
  virtual util::errors::Result<std::vector<std::shared_ptr<DomainBlock>>> Blocks(
      DBReader& dbContext, StagingArea& stagingArea,
      const std::vector<DomainHash>& blockHashes) = 0;
  // The number of blocks stored once this area is committed.
  virtual util::errors::Result<std::uint64_t> Count(StagingArea& stagingArea) = 0;
  virtual void Delete(StagingArea& stagingArea, const DomainHash& blockHash) = 0;
  virtual util::errors::Result<bool> HasBlock(DBReader& dbContext, StagingArea& stagingArea,
                                              const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
                     const DomainBlock& block) = 0;
};

// Headers by hash. Headers are immutable and shared.
class BlockHeaderStore {
 public:
  virtual ~BlockHeaderStore() = default;
  virtual util::errors::Result<BlockHeaderPtr> BlockHeader(DBReader& dbContext,
                                                           StagingArea& stagingArea,
                                                           const DomainHash& blockHash) = 0;
  virtual util::errors::Result<std::vector<BlockHeaderPtr>> BlockHeaders(
      DBReader& dbContext, StagingArea& stagingArea,
      const std::vector<DomainHash>& blockHashes) = 0;
  // The number of headers stored once this area is committed.
  virtual util::errors::Result<std::uint64_t> Count(StagingArea& stagingArea) = 0;
  virtual void Delete(StagingArea& stagingArea, const DomainHash& blockHash) = 0;
  virtual util::errors::Result<bool> HasBlockHeader(DBReader& dbContext, StagingArea& stagingArea,
                                                    const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
                     BlockHeaderPtr header) = 0;
};

// Block statuses by hash. Statuses are never removed.
class BlockStatusStore {
 public:
  virtual ~BlockStatusStore() = default;
  virtual util::errors::Result<bool> Exists(DBReader& dbContext, StagingArea& stagingArea,
                                            const DomainHash& blockHash) = 0;
  virtual util::errors::Result<BlockStatus> Get(DBReader& dbContext, StagingArea& stagingArea,
                                                const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
                     BlockStatus blockStatus) = 0;
};

}  // namespace domain::consensus::model
