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

// One block of a window with what the difficulty and the past median time
// take from its header, so that a window's users need no header reads: the
// block's GHOSTDAG data (regular form, or the trusted form its trusted window
// carried) orders it in the heap; time and bits are its header's.
struct BlockWindowEntry {
  DomainHash Hash;
  externalapi::BlockGHOSTDAGDataPtr GHOSTDAGData;
  std::int64_t TimeInMilliseconds = 0;
  std::uint32_t Bits = 0;
};

// The heap array of a finished window, least block first; memory only.
// Shared and never changed once made: a reader that pushes into it copies
// it first, and a holder may keep it as long as it likes.
using BlockWindowHeapSlice = std::shared_ptr<const std::vector<BlockWindowEntry>>;

class WindowHeapSliceStore {
 public:
  virtual ~WindowHeapSliceStore() = default;
  // The window itself, shared: a caller copies it before changing anything.
  // A missing slice fails with "Window heap slice not found", which wraps the
  // database's not-found error.
  virtual util::errors::Result<BlockWindowHeapSlice> Get(StagingArea& stagingArea,
                                                         const DomainHash& blockHash,
                                                         std::int64_t windowSize) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // Replaces a list staged before under the same key in the area.
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash, std::int64_t windowSize,
                     BlockWindowHeapSlice slice) = 0;
};

}  // namespace domain::consensus::model
