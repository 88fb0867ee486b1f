/*
 * Answers how the blocks of a DAG relate to each other, picking a source for each kind of
 * question. Direct parent and child links come from the block relation store, while ancestry and
 * selected-chain membership come from the reachability manager. The virtual block is the special
 * case in chain questions: its selected parent is read from its GHOSTDAG data and stands in for
 * it. SetParents is the one method that writes, and it stages changes to the relation store only,
 * so neither reachability nor GHOSTDAG data is updated by it.
 */
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace domain::consensus::processes::dagtopologymanager {

namespace {

using model::BlockRelations;
using model::DomainHash;
using model::StagingArea;
using util::errors::Error;
using util::errors::Result;

// A linear scan comparing by value; an empty list gives false.
bool isHashInSlice(const DomainHash& hash, const std::vector<DomainHash>& hashes) {
  return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

// Keeps nothing between calls: each method works on the staging area it is handed, and a failed
// store read ends the call with that error.
class dagTopologyManager final : public model::DAGTopologyManager {
 public:
  dagTopologyManager(std::shared_ptr<model::ReachabilityManager> reachabilityManager,
                     std::shared_ptr<model::BlockRelationStore> blockRelationStore,
                     std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore,
                     std::shared_ptr<model::DBReader> databaseContext)
      : reachabilityManager_(std::move(reachabilityManager)),
        blockRelationStore_(std::move(blockRelationStore)),
        ghostdagStore_(std::move(ghostdagStore)),
        databaseContext_(std::move(databaseContext)) {}

  // Finds the block just above lowHash on the selected chain that leads down from highHash. With a
  // chain G <- A <- B, low G and high B give A. Equal hashes pass the chain check, since a block
  // lies on its own chain, and it is FindNextAncestor that then reports the error.
  Result<DomainHash> ChildInSelectedParentChainOf(StagingArea& stagingArea,
                                                  const DomainHash& lowHash,
                                                  const DomainHash& highHash) override {
    DomainHash chainHigh = highHash;
    if (highHash == model::VirtualBlockHash()) {
      QEL_ASSIGN_OR_RETURN(auto virtualData,
                           ghostdagStore_->Get(*databaseContext_, stagingArea, highHash, false));
      // The virtual has no reachability record: its chain child of its own
      // selected parent is the virtual itself.
      if (virtualData->SelectedParent() == lowHash) return highHash;
      // An empty selected parent merely compares unequal in the test above, so it has to be ruled
      // out here before the dereference below.
      if (!virtualData->SelectedParent()) return noSelectedParent(highHash);
      chainHigh = *virtualData->SelectedParent();
    }
    // Takes chainHigh rather than highHash, so the virtual's data is not looked up a second time.
    // Checking first lets the error name the two hashes the caller passed in.
    QEL_ASSIGN_OR_RETURN(bool inChain, IsInSelectedParentChainOf(stagingArea, lowHash, chainHigh));
    if (!inChain) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "Claimed chain ancestor (%s) is not in the selected-parent-chain of "
                         "highHash (%s)",
                         lowHash.String(), highHash.String());
    }
    return reachabilityManager_->FindNextAncestor(stagingArea, chainHigh, lowHash);
  }

  Result<std::vector<DomainHash>> Children(StagingArea& stagingArea,
                                           const DomainHash& blockHash) override {
    QEL_ASSIGN_OR_RETURN(auto relations, blockRelationStore_->BlockRelation(
                                             *databaseContext_, stagingArea, blockHash));
    // The record is a local of this call, so its list can be moved out instead of copied.
    return std::move(relations.Children);
  }

  // The relation includes the block itself: asking about the same hash twice gives true.
  Result<bool> IsAncestorOf(StagingArea& stagingArea, const DomainHash& blockHashA,
                            const DomainHash& blockHashB) override {
    return reachabilityManager_->IsDAGAncestorOf(stagingArea, blockHashA, blockHashB);
  }

  // Asks one descendant at a time and stops at the first hit or the first error, so an error
  // behind a hit goes unseen, and a hit behind an error does not count. An empty list gives false.
  Result<bool> IsAncestorOfAny(StagingArea& stagingArea, const DomainHash& blockHash,
                               const std::vector<DomainHash>& potentialDescendants) override {
    for (const auto& descendant : potentialDescendants) {
      QEL_ASSIGN_OR_RETURN(bool isAncestor, IsAncestorOf(stagingArea, blockHash, descendant));
      if (isAncestor) return true;
    }
    return false;
  }

  // The mirror of IsAncestorOfAny, with the same early stop and the same answer for an empty list.
  Result<bool> IsAnyAncestorOf(StagingArea& stagingArea,
                               const std::vector<DomainHash>& potentialAncestors,
                               const DomainHash& blockHash) override {
    for (const auto& ancestor : potentialAncestors) {
      QEL_ASSIGN_OR_RETURN(bool isAncestor, IsAncestorOf(stagingArea, ancestor, blockHash));
      if (isAncestor) return true;
    }
    return false;
  }

  // Reads the record of blockHashB only. An unknown blockHashA therefore gives false, while an
  // unknown blockHashB gives an error.
  Result<bool> IsChildOf(StagingArea& stagingArea, const DomainHash& blockHashA,
                         const DomainHash& blockHashB) override {
    QEL_ASSIGN_OR_RETURN(auto relations, blockRelationStore_->BlockRelation(
                                             *databaseContext_, stagingArea, blockHashB));
    return isHashInSlice(blockHashA, relations.Children);
  }

  // A block is on its own chain. For the virtual the walk starts at its selected parent, so the
  // virtual itself is not looked up in the reachability tree.
  Result<bool> IsInSelectedParentChainOf(StagingArea& stagingArea, const DomainHash& blockHashA,
                                         const DomainHash& blockHashB) override {
    DomainHash chainTip = blockHashB;
    if (blockHashB == model::VirtualBlockHash()) {
      QEL_ASSIGN_OR_RETURN(auto virtualData,
                           ghostdagStore_->Get(*databaseContext_, stagingArea, blockHashB, false));
      if (!virtualData->SelectedParent()) return noSelectedParent(blockHashB);
      chainTip = *virtualData->SelectedParent();
    }
    // The reachability tree is the tree of selected parents, so tree ancestry
    // is lying on the selected chain.
    return reachabilityManager_->IsReachabilityTreeAncestorOf(stagingArea, blockHashA, chainTip);
  }

  // As in IsChildOf, only blockHashB needs to have relations.
  Result<bool> IsParentOf(StagingArea& stagingArea, const DomainHash& blockHashA,
                          const DomainHash& blockHashB) override {
    QEL_ASSIGN_OR_RETURN(auto relations, blockRelationStore_->BlockRelation(
                                             *databaseContext_, stagingArea, blockHashB));
    return isHashInSlice(blockHashA, relations.Parents);
  }

  Result<std::vector<DomainHash>> Parents(StagingArea& stagingArea,
                                          const DomainHash& blockHash) override {
    QEL_ASSIGN_OR_RETURN(auto relations, blockRelationStore_->BlockRelation(
                                             *databaseContext_, stagingArea, blockHash));
    return std::move(relations.Parents);
  }

  // Replaces the parents of a block and keeps both directions of the links in step: the block
  // leaves the child lists of its old parents, then joins those of the new ones. Each new parent
  // must already have a relation record. An error on the way returns with the earlier changes
  // still staged.
  Result<void> SetParents(StagingArea& stagingArea, const DomainHash& blockHash,
                          const std::vector<DomainHash>& parentHashes) override {
    QEL_ASSIGN_OR_RETURN(bool hasRelations,
                         blockRelationStore_->Has(*databaseContext_, stagingArea, blockHash));
    // A block seen for the first time has no old parents to be unlinked from.
    if (hasRelations) {
      QEL_ASSIGN_OR_RETURN(auto current, blockRelationStore_->BlockRelation(
                                             *databaseContext_, stagingArea, blockHash));
      for (const auto& oldParent : current.Parents) {
        QEL_ASSIGN_OR_RETURN(auto parentRelations, blockRelationStore_->BlockRelation(
                                                       *databaseContext_, stagingArea, oldParent));
        auto& children = parentRelations.Children;
        auto found = std::find(children.begin(), children.end(), blockHash);
        if (found == children.end()) continue;
        children.erase(found);
        blockRelationStore_->StageBlockRelation(stagingArea, oldParent, parentRelations);
      }
    }
    // Runs after the unlinking, so a parent that is in both the old and the new list loses the
    // block and gets it back at the end: children {V, X} become {X, V}.
    for (const auto& parent : parentHashes) {
      QEL_ASSIGN_OR_RETURN(auto parentRelations, blockRelationStore_->BlockRelation(
                                                     *databaseContext_, stagingArea, parent));
      // A parent named twice in parentHashes still lists the block once, because the second round
      // reads the relation staged by the first.
      if (isHashInSlice(blockHash, parentRelations.Children)) continue;
      parentRelations.Children.push_back(blockHash);
      blockRelationStore_->StageBlockRelation(stagingArea, parent, parentRelations);
    }
    // The record is written whole with an empty child list; children recorded for this block
    // earlier are not carried over.
    blockRelationStore_->StageBlockRelation(stagingArea, blockHash,
                                            BlockRelations{parentHashes, {}});
    return util::errors::Ok();
  }

 private:
  // Only inconsistent stored data gives the virtual no selected parent.
  static Error noSelectedParent(const DomainHash& blockHash) {
    return Error::Newf(util::errors::SourceLocation::current(), "block %s has no selected parent",
                       blockHash.String());
  }

  std::shared_ptr<model::ReachabilityManager> reachabilityManager_;
  std::shared_ptr<model::BlockRelationStore> blockRelationStore_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore_;
  std::shared_ptr<model::DBReader> databaseContext_;
};

}  // namespace

// The database context comes first here but last in the constructor.
std::unique_ptr<model::DAGTopologyManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::ReachabilityManager> reachabilityManager,
    std::shared_ptr<model::BlockRelationStore> blockRelationStore,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore) {
  return std::make_unique<dagTopologyManager>(std::move(reachabilityManager),
                                              std::move(blockRelationStore),
                                              std::move(ghostdagStore), std::move(databaseContext));
}

}  // namespace domain::consensus::processes::dagtopologymanager
