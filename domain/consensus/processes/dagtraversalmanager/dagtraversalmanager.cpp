/*
 * Answers questions about the shape of the block DAG: the anticone of a block, the chain path
 * between two blocks, the lowest chain block at a blue score, the child on a selected chain. The
 * walks follow parents through the topology manager or selected parents through the GHOSTDAG
 * store, and pass the caller's staging area to those reads. Block windows, heaps and the child
 * iterator are delegated to helpers that receive this manager's collaborators by reference. The
 * manager itself changes nothing between calls, so its methods can be called in any order.
 */
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/consensus/processes/dagtraversalmanager/blockheap.h"
#include "domain/consensus/processes/dagtraversalmanager/blockwindow.h"
#include "domain/consensus/processes/dagtraversalmanager/selectedchilditerator.h"

namespace domain::consensus::processes::dagtraversalmanager {

namespace {

using model::DomainHash;
using model::SelectedChainPath;
using model::StagingArea;
using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

// Reports a walk that ran off the bottom of a chain. The source location is taken here, so it
// points at this helper and not at the walk that failed.
Error noSelectedParent(const DomainHash& blockHash) {
  return Error::Newf(SourceLocation::current(), "block %s has no selected parent",
                     blockHash.String());
}

// Holds shared ownership of its collaborators plus two fixed values, the genesis hash and the DAA
// window size. Whatever varies from call to call lives in the staging area or in locals.
class dagTraversalManager final : public model::DAGTraversalManager {
 public:
  dagTraversalManager(std::shared_ptr<model::DBReader> databaseContext,
                      std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                      std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
                      std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                      std::shared_ptr<model::ReachabilityManager> reachabilityManager,
                      std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore> daaWindowStore,
                      DomainHash genesisHash, int difficultyAdjustmentWindowSize,
                      std::shared_ptr<model::WindowHeapSliceStore> windowHeapSliceStore,
                      std::shared_ptr<model::BlockHeaderStore> blockHeaderStore)
      : databaseContext_(std::move(databaseContext)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        ghostdagManager_(std::move(ghostdagManager)),
        ghostdagDataStore_(std::move(ghostdagDataStore)),
        reachabilityManager_(std::move(reachabilityManager)),
        daaWindowStore_(std::move(daaWindowStore)),
        genesisHash_(genesisHash),
        difficultyAdjustmentWindowSize_(difficultyAdjustmentWindowSize),
        windowHeapSliceStore_(std::move(windowHeapSliceStore)),
        blockHeaderStore_(std::move(blockHeaderStore)) {}

  // Walks breadth first from the tips towards the parents and collects the blocks that are neither
  // ancestors nor descendants of `blockHash`. The result is in visiting order, not in GHOSTDAG
  // order. Only blocks reachable from `tips` can be found, and an error discards what was
  // collected so far.
  Result<std::vector<DomainHash>> AnticoneFromBlocks(StagingArea& stagingArea,
                                                     const std::vector<DomainHash>& tips,
                                                     const DomainHash& blockHash,
                                                     std::uint64_t maxTraversalAllowed) override {
    std::deque<DomainHash> queue(tips.begin(), tips.end());
    std::unordered_set<DomainHash> visited;
    std::vector<DomainHash> anticone;
    std::uint64_t traversalCounter = 0;
    while (!queue.empty()) {
      const DomainHash current = queue.front();
      queue.pop_front();
      // A block with several children is queued once for each of them that is walked. Dropping the
      // repeats here keeps it from being counted or reported twice.
      if (!visited.insert(current).second) continue;
      QEL_ASSIGN_OR_RETURN(bool inPast,
                           dagTopologyManager_->IsAncestorOf(stagingArea, current, blockHash));
      // Ancestors of an ancestor are in the past as well, so nothing below this block can be in
      // the anticone and its parents are not queued. This is what keeps the walk from going down
      // to the genesis.
      if (inPast) continue;
      QEL_ASSIGN_OR_RETURN(bool inFuture,
                           dagTopologyManager_->IsAncestorOf(stagingArea, blockHash, current));
      // The block's future is walked through too, so that anticone blocks
      // below its descendants are found; it costs traversal all the same.
      ++traversalCounter;
      // Zero means no limit. With a limit of 3, three blocks outside the past are accepted and the
      // fourth fails the call with "4 > 3".
      if (maxTraversalAllowed != 0 && traversalCounter > maxTraversalAllowed) {
        return model::ErrReachedMaxTraversalAllowed().Wrapf(
            SourceLocation::current(), "Passed max allowed traversal (%d > %d)", traversalCounter,
            maxTraversalAllowed);
      }
      if (!inFuture) anticone.push_back(current);
      QEL_ASSIGN_OR_RETURN(auto parents, dagTopologyManager_->Parents(stagingArea, current));
      queue.insert(queue.end(), parents.begin(), parents.end());
    }
    return anticone;
  }

  // Starts from the virtual's parents and not from the virtual, so the virtual itself is never a
  // candidate. The walk has no traversal limit.
  Result<std::vector<DomainHash>> AnticoneFromVirtualPOV(StagingArea& stagingArea,
                                                         const DomainHash& blockHash) override {
    QEL_ASSIGN_OR_RETURN(auto virtualParents,
                         dagTopologyManager_->Parents(stagingArea, model::VirtualBlockHash()));
    return AnticoneFromBlocks(stagingArea, virtualParents, blockHash, 0);
  }

  // Takes the same path as BlockWindowEntries and drops the time and bits, keeping the hashes in
  // heap order with the least block first.
  Result<std::vector<DomainHash>> BlockWindow(StagingArea& stagingArea, const DomainHash& highHash,
                                              int windowSize) override {
    QEL_ASSIGN_OR_RETURN(auto slice, BlockWindowEntries(stagingArea, highHash, windowSize));
    return HashesOf(*slice);
  }

  Result<model::BlockWindowHeapSlice> BlockWindowEntries(StagingArea& stagingArea,
                                                         const DomainHash& highHash,
                                                         int windowSize) override {
    // The fields are filled by position and must follow the order in which windowSources declares
    // them. It holds references into this object, which is enough because it is used only during
    // the call.
    const windowSources sources{
        *ghostdagManager_,  *ghostdagDataStore_, *daaWindowStore_, *windowHeapSliceStore_,
        *blockHeaderStore_, *databaseContext_,   genesisHash_};
    return blockWindow(sources, stagingArea, highHash, windowSize);
  }

  Result<std::vector<DomainHash>> DAABlockWindow(StagingArea& stagingArea,
                                                 const DomainHash& highHash) override {
    return BlockWindow(stagingArea, highHash, difficultyAdjustmentWindowSize_);
  }

  // Goes down from `fromBlockHash` until it meets the selected chain of `toBlockHash`, then down
  // from `toBlockHash` to that meeting point. The meeting block is in neither list. Removed runs
  // from the top down, Added from the bottom up, so the two can be applied in sequence.
  Result<SelectedChainPath> CalculateChainPath(StagingArea& stagingArea,
                                               const DomainHash& fromBlockHash,
                                               const DomainHash& toBlockHash) override {
    SelectedChainPath path;
    DomainHash current = fromBlockHash;
    while (true) {
      QEL_ASSIGN_OR_RETURN(bool onChain, dagTopologyManager_->IsInSelectedParentChainOf(
                                             stagingArea, current, toBlockHash));
      if (onChain) break;
      path.Removed.push_back(current);
      // If the two chains never meet, the walk reaches a block without a selected parent and fails
      // here instead of looping.
      QEL_ASSIGN_OR_RETURN(current, selectedParentOf(stagingArea, current));
    }
    DomainHash up = toBlockHash;
    // This ends because `current` was just found on the chain of `toBlockHash`. When `toBlockHash`
    // is itself the meeting block, nothing is added.
    while (up != current) {
      path.Added.push_back(up);
      QEL_ASSIGN_OR_RETURN(up, selectedParentOf(stagingArea, up));
    }
    std::reverse(path.Added.begin(), path.Added.end());
    return path;
  }

  // Walks down the selected chain of `highHash` as long as the next block still has the required
  // blue score. With chain scores 1, 2, 3 and 5, a request for 4 returns the block with 5.
  Result<DomainHash> LowestChainBlockAboveOrEqualToBlueScore(StagingArea& stagingArea,
                                                             const DomainHash& highHash,
                                                             std::uint64_t blueScore) override {
    QEL_ASSIGN_OR_RETURN(auto currentData, data(stagingArea, highHash));
    if (currentData->BlueScore() < blueScore) {
      return Error::Newf(SourceLocation::current(),
                         "the given blue score %d is higher than block %s blue score of %d",
                         blueScore, highHash.String(), currentData->BlueScore());
    }
    // From here on `currentData` belongs to `current`, whose blue score is at least `blueScore`.
    // Both are advanced together below to keep that true.
    DomainHash current = highHash;
    // A chain without the genesis (its bottom pruned away) ends at the block
    // without a selected parent.
    while (current != genesisHash_ && currentData->SelectedParent()) {
      const DomainHash selectedParent = *currentData->SelectedParent();
      QEL_ASSIGN_OR_RETURN(auto selectedParentData, data(stagingArea, selectedParent));
      if (selectedParentData->BlueScore() < blueScore) break;
      current = selectedParent;
      currentData = std::move(selectedParentData);
    }
    return current;
  }

  // Pops the greatest block by GHOSTDAG order first. The heap reads through the given staging
  // area, so it sees blocks staged there.
  std::unique_ptr<model::BlockHeap> NewDownHeap(StagingArea& stagingArea) override {
    return newBlockHeap(heapDirection::kDown, *ghostdagManager_, *ghostdagDataStore_,
                        *databaseContext_, stagingArea);
  }

  // The mirror image of NewDownHeap: the least block comes out first.
  std::unique_ptr<model::BlockHeap> NewUpHeap(StagingArea& stagingArea) override {
    return newBlockHeap(heapDirection::kUp, *ghostdagManager_, *ghostdagDataStore_,
                        *databaseContext_, stagingArea);
  }

  // Finds the block directly above `lowHash` on the way to `highHash` by asking the reachability
  // tree, without walking the chain down from the top.
  Result<DomainHash> SelectedChild(StagingArea& stagingArea, const DomainHash& highHash,
                                   const DomainHash& lowHash) override {
    // Only the tree's answer ends a walk: the high block itself, or a block
    // off its chain. A failed read is returned as it is, so that a walk
    // cut short by the database is not taken for the chain's end.
    bool onChain = false;
    // Equal hashes skip the query and leave `onChain` false, so asking for a child of the high
    // block itself gives ErrNoSelectedChild.
    if (lowHash != highHash) {
      QEL_ASSIGN_OR_RETURN(onChain, reachabilityManager_->IsReachabilityTreeAncestorOf(
                                        stagingArea, lowHash, highHash));
    }
    if (!onChain) {
      return ErrNoSelectedChild().Wrapf(SourceLocation::current(),
                                        "no selected child for %s from the point of view of %s",
                                        lowHash.String(), highHash.String());
    }
    // The high block comes first in this call, the reverse of the ancestry query above. The tree
    // ancestry and the inequality of the two blocks must already be established.
    return reachabilityManager_->FindNextAncestor(stagingArea, highHash, lowHash);
  }

  Result<std::unique_ptr<model::BlockIterator>> SelectedChildIterator(
      StagingArea& stagingArea, const DomainHash& highHash, const DomainHash& lowHash,
      bool includeLowHash) override {
    // Checked before the walk starts, because SelectedChild answers ErrNoSelectedChild for a block
    // off the chain too, and the walk would then look like one that had simply ended.
    QEL_ASSIGN_OR_RETURN(bool onChain, dagTopologyManager_->IsInSelectedParentChainOf(
                                           stagingArea, lowHash, highHash));
    if (!onChain) {
      return Error::Newf(SourceLocation::current(), "%s is not in the selected parent chain of %s",
                         lowHash.String(), highHash.String());
    }
    return newSelectedChildIterator(*this, stagingArea, highHash, lowHash, includeLowHash);
  }

 private:
  Result<model::BlockGHOSTDAGDataPtr> data(StagingArea& stagingArea, const DomainHash& blockHash) {
    return ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false);
  }

  // Turns an absent selected parent into an error, for walks that must not run past the bottom of
  // a chain. LowestChainBlockAboveOrEqualToBlueScore reads the data directly because there the
  // bottom is a valid answer.
  Result<DomainHash> selectedParentOf(StagingArea& stagingArea, const DomainHash& blockHash) {
    QEL_ASSIGN_OR_RETURN(auto blockData, data(stagingArea, blockHash));
    if (!blockData->SelectedParent()) return noSelectedParent(blockHash);
    return *blockData->SelectedParent();
  }

  std::shared_ptr<model::DBReader> databaseContext_;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::GHOSTDAGManager> ghostdagManager_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  std::shared_ptr<model::ReachabilityManager> reachabilityManager_;
  // The block windows' own.
  std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore> daaWindowStore_;
  // Lent by reference to the window computation, and the point where the blue score walk stops.
  DomainHash genesisHash_;
  // The window size of DAABlockWindow. It must not be negative, as blockWindow requires.
  int difficultyAdjustmentWindowSize_;
  std::shared_ptr<model::WindowHeapSliceStore> windowHeapSliceStore_;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore_;
};

}  // namespace

// The error is created on the first call and the same object is returned from then on, so callers
// can compare wrapped errors against it with Error::Is.
const util::errors::Error& ErrNoSelectedChild() {
  static const Error err = Error::New("errNoSelectedChild");
  return err;
}

// The constructor takes the GHOSTDAG manager, the genesis hash and the window stores in a
// different order than this function, so the arguments are rearranged below.
std::unique_ptr<model::DAGTraversalManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::ReachabilityManager> reachabilityManager,
    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
    std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore> daaWindowStore,
    std::shared_ptr<model::WindowHeapSliceStore> windowHeapSliceStore,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore, DomainHash genesisHash,
    int difficultyAdjustmentWindowSize) {
  return std::make_unique<dagTraversalManager>(
      std::move(databaseContext), std::move(dagTopologyManager), std::move(ghostdagManager),
      std::move(ghostdagDataStore), std::move(reachabilityManager), std::move(daaWindowStore),
      genesisHash, difficultyAdjustmentWindowSize, std::move(windowHeapSliceStore),
      std::move(blockHeaderStore));
}

}  // namespace domain::consensus::processes::dagtraversalmanager
