#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"
#include "domain/consensus/model/windowstores.h"

namespace domain::consensus::model {

using externalapi::SelectedChainPath;

// A binary heap of blocks in GHOSTDAG order, reading the GHOSTDAG data of
// pushed blocks through the staging area it was made with. Used on one task.
class BlockHeap {
 public:
  virtual ~BlockHeap() = default;
  virtual int Len() const = 0;
  // Removes the top block and returns its hash. REQUIRES: not empty (fatal
  // otherwise).
  virtual DomainHash Pop() = 0;
  // Reads the block's GHOSTDAG data (regular form) and inserts it; on a store
  // error nothing is inserted.
  virtual util::errors::Result<void> Push(const DomainHash& blockHash) = 0;
  // Pushes in order and stops at the first error, keeping what was pushed.
  virtual util::errors::Result<void> PushSlice(const std::vector<DomainHash>& blockHashes) = 0;
  // Pops everything: the hashes in pop order, the heap left empty.
  virtual std::vector<DomainHash> ToSlice() = 0;
};

// The walks of one block level's DAG: anticones, chain paths, the selected
// child and an iterator up a selected chain, and heaps in GHOSTDAG order.
//
// Consensus-critical. Runs on the caller's task under the consensus lock,
// writes nothing and keeps nothing between calls. Store and reachability
// errors come back unchanged unless said otherwise.
class DAGTraversalManager {
 public:
  virtual ~DAGTraversalManager() = default;

  // The blocks reachable downwards from `tips` that are neither ancestors
  // nor descendants of `blockHash`, in breadth-first visiting order. Every
  // visited block outside the block's past counts towards
  // `maxTraversalAllowed` (0: no limit), its descendants included; passing
  // it fails with "Passed max allowed traversal (%d > %d)" wrapping
  // ErrReachedMaxTraversalAllowed.
  virtual util::errors::Result<std::vector<DomainHash>> AnticoneFromBlocks(
      StagingArea& stagingArea, const std::vector<DomainHash>& tips, const DomainHash& blockHash,
      std::uint64_t maxTraversalAllowed) = 0;

  // AnticoneFromBlocks from the virtual's parents, without a limit.
  virtual util::errors::Result<std::vector<DomainHash>> AnticoneFromVirtualPOV(
      StagingArea& stagingArea, const DomainHash& blockHash) = 0;

  // The window of `highHash`: the `windowSize` greatest blocks of its past
  // by `Less`, least first, otherwise in no defined order. Never holds the
  // block itself, the genesis or the blocks merged by the genesis's chain
  // child; a block with a trusted DAA window takes the greatest entries of
  // that window alone. Built from the selected parent's cached window plus
  // the merge set where it can; the result is staged in the window heap
  // slice store for the block (never for the virtual). REQUIRES:
  // `windowSize` >= 0 (fatal otherwise).
  virtual util::errors::Result<std::vector<DomainHash>> BlockWindow(StagingArea& stagingArea,
                                                                    const DomainHash& highHash,
                                                                    int windowSize) = 0;

  // The same window as BlockWindow, in the same order, as the shared heap
  // slice itself: each entry with its GHOSTDAG data and its header's time
  // and bits, read once when the block entered a window. The slice is
  // immutable and stays valid for as long as the caller holds it. Stages
  // like BlockWindow; a header missing for a block that enters the window
  // is the header store's error. REQUIRES: `windowSize` >= 0 (fatal
  // otherwise).
  virtual util::errors::Result<BlockWindowHeapSlice> BlockWindowEntries(StagingArea& stagingArea,
                                                                        const DomainHash& highHash,
                                                                        int windowSize) = 0;

  // BlockWindow with the difficulty adjustment window size.
  virtual util::errors::Result<std::vector<DomainHash>> DAABlockWindow(
      StagingArea& stagingArea, const DomainHash& highHash) = 0;

  // The change from the selected chain of `fromBlockHash` to that of
  // `toBlockHash`: Removed from `fromBlockHash` down to (not including) the
  // block where the chains meet, Added from above it up to `toBlockHash`.
  virtual util::errors::Result<SelectedChainPath> CalculateChainPath(
      StagingArea& stagingArea, const DomainHash& fromBlockHash, const DomainHash& toBlockHash) = 0;

  // The lowest block of `highHash`'s selected chain whose blue score is at
  // least `blueScore`. Fails with "the given blue score %d is higher than
  // block %s blue score of %d" when `highHash` itself is below it.
  virtual util::errors::Result<DomainHash> LowestChainBlockAboveOrEqualToBlueScore(
      StagingArea& stagingArea, const DomainHash& highHash, std::uint64_t blueScore) = 0;

  // An empty heap that pops the greatest block first. The staging area must
  // outlive it.
  virtual std::unique_ptr<BlockHeap> NewDownHeap(StagingArea& stagingArea) = 0;
  // An empty heap that pops the least block first. The staging area must
  // outlive it.
  virtual std::unique_ptr<BlockHeap> NewUpHeap(StagingArea& stagingArea) = 0;

  // The block of `highHash`'s selected chain whose selected parent is
  // `lowHash`. Every failure, `lowHash` equal to `highHash` or off its chain
  // included, is "no selected child for %s from the point of view of %s"
  // wrapping the manager's no-selected-child sentinel.
  virtual util::errors::Result<DomainHash> SelectedChild(StagingArea& stagingArea,
                                                         const DomainHash& highHash,
                                                         const DomainHash& lowHash) = 0;

  // An iterator up the selected chain of `highHash` from `lowHash`
  // (included only with `includeLowHash`) to `highHash`. Fails with "%s is
  // not in the selected parent chain of %s" when `lowHash` is not on that
  // chain. The staging area and this manager must outlive the iterator;
  // First and Next after Close are fatal.
  virtual util::errors::Result<std::unique_ptr<BlockIterator>> SelectedChildIterator(
      StagingArea& stagingArea, const DomainHash& highHash, const DomainHash& lowHash,
      bool includeLowHash) = 0;
};

}  // namespace domain::consensus::model
