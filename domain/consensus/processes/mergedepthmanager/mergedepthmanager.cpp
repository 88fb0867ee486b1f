/*
 * Computes each block's merge depth root, a block deep in its selected parent chain, and rejects a
 * block that merges reds which neither have that root in their past nor are vouched for by a
 * suitable blue. The check reads the block's GHOSTDAG data, gets the root, then tests each red
 * against it. Roots are staged per block, and a new root is found by walking upward from the
 * selected parent's stored one. Blocks are therefore best handled parents first, each staging area
 * being committed or reused before its children are checked.
 */
#include "domain/consensus/processes/mergedepthmanager/mergedepthmanager.h"

#include <utility>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::mergedepthmanager {

namespace {

using model::StagingArea;
using model::externalapi::DomainHash;
using util::errors::Result;

// The static reference is bound on the first call, so registration happens once and does not
// depend on the initialization order of other translation units.
infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("MDMN");
  return logger;
}

// Keeps no per-block state of its own. Whatever varies between calls comes from the stores, read
// through the caller's staging area.
class mergeDepthManager final : public model::MergeDepthManager {
 public:
  mergeDepthManager(std::shared_ptr<model::DBReader> databaseContext,
                    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                    std::shared_ptr<model::FinalityManager> finalityManager,
                    const DomainHash& genesisHash, std::uint64_t mergeDepth,
                    std::shared_ptr<model::PruningStore> pruningStore,
                    std::shared_ptr<model::MergeDepthRootStore> mergeDepthRootStore,
                    std::shared_ptr<model::FinalityStore> finalityStore)
      : databaseContext_(std::move(databaseContext)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        ghostdagDataStore_(std::move(ghostdagDataStore)),
        finalityManager_(std::move(finalityManager)),
        genesisHash_(genesisHash),
        mergeDepth_(mergeDepth),
        pruningStore_(std::move(pruningStore)),
        mergeDepthRootStore_(std::move(mergeDepthRootStore)),
        finalityStore_(std::move(finalityStore)) {}

  // The GHOSTDAG data of the block must already be staged or stored. The root and the finality
  // point are obtained before any red is judged, so both are staged even when the block is then
  // rejected, and a caller that commits after a failure keeps them.
  Result<void> CheckBoundedMergeDepth(StagingArea& stagingArea, const DomainHash& blockHash,
                                      bool isBlockWithTrustedData) override {
    QEL_ASSIGN_OR_RETURN(auto data,
                         ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false));
    // A block without a selected parent merges nothing, so it passes with no root or finality
    // point staged for it.
    if (!data->SelectedParent().has_value()) return {};

    QEL_ASSIGN_OR_RETURN(DomainHash mergeDepthRoot,
                         MergeDepthRoot(stagingArea, blockHash, isBlockWithTrustedData));
    // Asked for its side effect: later blocks start their finality walk at
    // this block's stored finality point.
    QEL_RETURN_IF_ERROR(
        finalityManager_->FinalityPoint(stagingArea, blockHash, isBlockWithTrustedData));

    // The root is the same for every red, so the blues that can excuse one are gathered once.
    QEL_ASSIGN_OR_RETURN(auto kosherizingBlues, NonBoundedMergeDepthViolatingBlues(
                                                    stagingArea, blockHash, mergeDepthRoot));
    // One red failing both tests rejects the block. A red passes if the root is its ancestor, or
    // if it is itself an ancestor of a kosherizing blue.
    for (const DomainHash& red : data->MergeSetReds()) {
      QEL_ASSIGN_OR_RETURN(bool rootBelowRed,
                           dagTopologyManager_->IsAncestorOf(stagingArea, mergeDepthRoot, red));
      if (rootBelowRed) continue;
      QEL_ASSIGN_OR_RETURN(bool kosherized, dagTopologyManager_->IsAncestorOfAny(stagingArea, red,
                                                                                 kosherizingBlues));
      if (kosherized) continue;
      return ruleerrors::ErrViolatingBoundedMergeDepth().Wrap(
          "block is violating bounded merge depth");
    }
    return {};
  }

  // Returns the merge set blues that have the given root in their selected parent chain, in merge
  // set order. Being a mere descendant of the root is not enough. The list can be empty, and then
  // no red below the root can be excused.
  Result<std::vector<DomainHash>> NonBoundedMergeDepthViolatingBlues(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const DomainHash& mergeDepthRoot) override {
    QEL_ASSIGN_OR_RETURN(auto data,
                         ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false));
    std::vector<DomainHash> kosherizing;
    for (const DomainHash& blue : data->MergeSetBlues()) {
      QEL_ASSIGN_OR_RETURN(bool inChain, dagTopologyManager_->IsInSelectedParentChainOf(
                                             stagingArea, mergeDepthRoot, blue));
      if (inChain) kosherizing.push_back(blue);
    }
    return kosherizing;
  }

  // Computed afresh on each call, without reading or writing the root store. The virtual block's
  // hash is a constant, so a root stored under it would keep being returned after the data behind
  // that hash had changed.
  Result<DomainHash> VirtualMergeDepthRoot(StagingArea& stagingArea) override {
    infrastructure::logger::ScopedTrace trace(log(), "VirtualMergeDepthRoot start",
                                              "VirtualMergeDepthRoot end");
    QEL_ASSIGN_OR_RETURN(DomainHash root,
                         calculateMergeDepthRoot(stagingArea, model::VirtualBlockHash(), false));
    log().Debugf("The current virtual merge depth root is: %s", root.String());
    return root;
  }

  // A stored root wins over everything else, so the trusted data flag matters only the first time
  // a block is asked about.
  Result<DomainHash> MergeDepthRoot(StagingArea& stagingArea, const DomainHash& blockHash,
                                    bool isBlockWithTrustedData) override {
    infrastructure::logger::ScopedTrace trace(log(), "MergeDepthRoot start", "MergeDepthRoot end");
    if (blockHash == model::VirtualBlockHash()) return VirtualMergeDepthRoot(stagingArea);
    auto stored = mergeDepthRootStore_->MergeDepthRoot(*databaseContext_, stagingArea, blockHash);
    if (stored.has_value()) return stored;
    log().Debugf("%s merge depth root not found in store - calculating", blockHash.String());
    // Only a missing entry leads to a calculation; any other store error goes back to the caller
    // rather than being hidden by a new value.
    if (!database::IsNotFoundError(stored.error())) return stored;
    QEL_ASSIGN_OR_RETURN(DomainHash root,
                         calculateMergeDepthRoot(stagingArea, blockHash, isBlockWithTrustedData));
    // Only staged here; it becomes durable when the caller commits the staging area.
    mergeDepthRootStore_->StageMergeDepthRoot(stagingArea, blockHash, root);
    return root;
  }

 private:
  // Settles the cases that need no walk first, and their order matters: each one guarantees
  // something the walk below relies on.
  Result<DomainHash> calculateMergeDepthRoot(StagingArea& stagingArea, const DomainHash& blockHash,
                                             bool isBlockWithTrustedData) {
    infrastructure::logger::ScopedTrace trace(log(), "calculateMergeDepthRoot start",
                                              "calculateMergeDepthRoot end");
    if (isBlockWithTrustedData) return model::VirtualGenesisBlockHash();

    QEL_ASSIGN_OR_RETURN(auto data,
                         ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false));
    const std::uint64_t blueScore = data->BlueScore();
    // Also keeps the later subtraction from wrapping around. With a depth of 5, a block of blue
    // score 4 gets the genesis.
    if (blueScore < mergeDepth_) {
      log().Debugf("%s blue score lower then merge depth - returning genesis as merge depth root",
                   blockHash.String());
      return genesisHash_;
    }

    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                         pruningStore_->PruningPoint(*databaseContext_, stagingArea));
    QEL_ASSIGN_OR_RETURN(
        auto pruningPointData,
        ghostdagDataStore_->Get(*databaseContext_, stagingArea, pruningPoint, false));
    // With a pruning point of blue score 8 and a depth of 5, a block of score 12 stops here, while
    // one of score 13 goes on.
    if (blueScore < pruningPointData->BlueScore() + mergeDepth_) {
      log().Debugf(
          "%s blue score less than merge depth over pruning point - returning virtual genesis as "
          "merge depth root",
          blockHash.String());
      return model::VirtualGenesisBlockHash();
    }
    QEL_ASSIGN_OR_RETURN(bool pruningPointInChain, dagTopologyManager_->IsInSelectedParentChainOf(
                                                       stagingArea, pruningPoint, blockHash));
    // The walk may start at the pruning point and climb by chain children towards the block, which
    // works only if the pruning point is on that chain.
    if (!pruningPointInChain) {
      log().Debugf(
          "pruning point not in selected chain of %s - returning virtual genesis as merge depth "
          "root",
          blockHash.String());
      return model::VirtualGenesisBlockHash();
    }

    // Only damaged stored data leaves such a block without one; the other
    // managers report that as an error, not as a broken invariant.
    if (!data->SelectedParent().has_value()) {
      return util::errors::Error::Newf("block %s has no selected parent", blockHash.String());
    }
    const DomainHash& selectedParent = *data->SelectedParent();
    // A child of the genesis is answered directly, so no stored root is needed for the genesis
    // itself.
    if (selectedParent == genesisHash_) return genesisHash_;

    // The parent's root is a valid start because blue scores grow along the chain, so this block's
    // root cannot lie below it.
    auto parentRoot =
        mergeDepthRootStore_->MergeDepthRoot(*databaseContext_, stagingArea, selectedParent);
    DomainHash current;
    if (parentRoot.has_value()) {
      current = *parentRoot;
    } else if (database::IsNotFoundError(parentRoot.error())) {
      // Blocks stored before merge depth roots were kept have only their
      // finality point, which lies on the same chain below the root.
      log().Debugf("merge point root not in store for %s, falling back to finality point",
                   selectedParent.String());
      // Starting lower only lengthens the walk. If the finality point is missing too, that error
      // ends the calculation.
      QEL_ASSIGN_OR_RETURN(
          current, finalityStore_->FinalityPoint(*databaseContext_, stagingArea, selectedParent));
    } else {
      return parentRoot.error();
    }
    // The virtual genesis marks a parent that had no real root, so the walk begins at the pruning
    // point, already shown to be on this chain.
    if (current == model::VirtualGenesisBlockHash()) current = pruningPoint;

    // Cannot wrap, since the blue score is at least the merge depth by now.
    const std::uint64_t requiredBlueScore = blueScore - mergeDepth_;
    log().Debugf("%s's merge depth root is the one having the highest blue score lower then %d",
                 blockHash.String(), requiredBlueScore);
    // Climbs while the next chain block is still below the required score. For a block of score 14
    // and depth 5 the requirement is 9: a chain block of score 8 followed by one of score 9 makes
    // the former the root. The loop ends at the block itself at the latest, whose score meets the
    // requirement. A starting pruning point exactly at the required score is kept.
    for (;;) {
      QEL_ASSIGN_OR_RETURN(DomainHash next, dagTopologyManager_->ChildInSelectedParentChainOf(
                                                stagingArea, current, blockHash));
      QEL_ASSIGN_OR_RETURN(auto nextData,
                           ghostdagDataStore_->Get(*databaseContext_, stagingArea, next, false));
      if (nextData->BlueScore() >= requiredBlueScore) break;
      current = next;
    }
    log().Debugf("%s's merge depth root is %s", blockHash.String(), current.String());
    return current;
  }

  std::shared_ptr<model::DBReader> databaseContext_;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  std::shared_ptr<model::FinalityManager> finalityManager_;
  DomainHash genesisHash_;
  // Measured as a difference in blue score, not as a number of blocks.
  std::uint64_t mergeDepth_;
  std::shared_ptr<model::PruningStore> pruningStore_;
  std::shared_ptr<model::MergeDepthRootStore> mergeDepthRootStore_;
  // Read only as a fallback, and expected to hold what the finality manager stages during the
  // check.
  std::shared_ptr<model::FinalityStore> finalityStore_;
};

}  // namespace

// Both finality arguments should rest on the same store, or the fallback would not find the points
// staged by the manager.
std::unique_ptr<model::MergeDepthManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::FinalityManager> finalityManager, const DomainHash& genesisHash,
    std::uint64_t mergeDepth, std::shared_ptr<model::PruningStore> pruningStore,
    std::shared_ptr<model::MergeDepthRootStore> mergeDepthRootStore,
    std::shared_ptr<model::FinalityStore> finalityStore) {
  return std::make_unique<mergeDepthManager>(
      std::move(databaseContext), std::move(dagTopologyManager), std::move(ghostdagDataStore),
      std::move(finalityManager), genesisHash, mergeDepth, std::move(pruningStore),
      std::move(mergeDepthRootStore), std::move(finalityStore));
}

}  // namespace domain::consensus::processes::mergedepthmanager
