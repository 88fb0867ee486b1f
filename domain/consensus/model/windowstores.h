#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::BlockGHOSTDAGDataHashPair;
using externalapi::DomainHash;

// The DAA windows that came with blocks received with trusted data: entry i
// of block B's window, by (B, i).
class BlocksWithTrustedDataDAAWindowStore {
 public:
  virtual ~BlocksWithTrustedDataDAAWindowStore() = default;
  // A missing entry fails with an error wrapping the database's not-found
  // error.
  virtual util::errors::Result<BlockGHOSTDAGDataHashPair> DAAWindowBlock(
      DBReader& dbContext, StagingArea& stagingArea, const DomainHash& blockHash,
      std::uint64_t index) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // Stages the pair under (block, index) unless one is already staged there
  // in the area: the first pair staged for a position stays, since a window
  // entry is fixed once it is written.
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash, std::uint64_t index,
                     const BlockGHOSTDAGDataHashPair& pair) = 0;
};

// The window contents last computed per (block, window size); memory only.
using BlockGHOSTDAGDataHashPairs = std::shared_ptr<const std::vector<BlockGHOSTDAGDataHashPair>>;

class WindowHeapSliceStore {
 public:
  virtual ~WindowHeapSliceStore() = default;
  // The list itself, shared: a caller copies it before changing anything.
  // A missing slice fails with "Window heap slice not found", which wraps the
  // database's not-found error.
  virtual util::errors::Result<BlockGHOSTDAGDataHashPairs> Get(StagingArea& stagingArea,
                                                               const DomainHash& blockHash,
                                                               std::int64_t windowSize) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // Replaces a list staged before under the same key in the area.
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash, std::int64_t windowSize,
                     BlockGHOSTDAGDataHashPairs pairs) = 0;
};

}  // namespace domain::consensus::model
