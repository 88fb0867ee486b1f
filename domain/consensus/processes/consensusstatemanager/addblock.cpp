// Adding a block with a body to the tips and moving the virtual onto them.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::processes::consensusstatemanager {

using util::errors::Result;

// Joins the hashes with single spaces inside square brackets for log lines: two hashes a and b
// give "[a b]", and an empty list gives "[]".
std::string hashesString(const std::vector<DomainHash>& hashes) {
  std::string text = "[";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i != 0) text += ' ';
    text += hashes[i].String();
  }
  return text + "]";
}

// The status of the block is resolved first, then the tips are staged, and the virtual is moved
// last, because each later step reads what the earlier ones put in the staging area. With
// updateVirtual false only the tips change: the block's status is not resolved here and the
// virtual keeps its parents. An error from a step is returned at once, leaving whatever was
// already staged in the staging area.
Result<model::AddBlockResult> consensusStateManager::AddBlock(StagingArea& stagingArea,
                                                              const DomainHash& blockHash,
                                                              bool updateVirtual) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "csm.AddBlock");

  // Filled only when the block is a candidate and does not violate finality; on the other paths
  // the caller receives an empty optional.
  std::optional<UTXODiffReversalData> reversalData;
  if (updateVirtual) {
    QEL_ASSIGN_OR_RETURN(bool isCandidate,
                         isCandidateToBeNextVirtualSelectedParent(stagingArea, blockHash));
    if (isCandidate) {
      QEL_ASSIGN_OR_RETURN(auto violation, isViolatingFinality(stagingArea, blockHash));
      if (violation.ShouldSendNotification) {
        log().Warnf("Finality Violation Detected! Block %s violates finality!", blockHash.String());
      }
      // Tested apart from ShouldSendNotification, since warning and skipping are separate
      // decisions. A violating block is not resolved here, yet execution carries on and it still
      // becomes a tip below.
      if (!violation.IsViolatingFinality) {
        QEL_ASSIGN_OR_RETURN(auto resolved, resolveBlockStatus(stagingArea, blockHash, true));
        reversalData = std::move(resolved.ReversalData);
        log().Debugf("Block %s resolved to status `%s`", blockHash.String(),
                     model::externalapi::String(resolved.Status));
      }
    } else {
      log().Debugf(
          "Block %s is not the next virtual selected parent, therefore its status remains `%s`",
          blockHash.String(),
          model::externalapi::String(BlockStatus::StatusUTXOPendingVerification));
    }
  }

  // Runs for each block that gets this far, candidate or not, and must come before the virtual
  // moves because the virtual's parents are picked from this list.
  QEL_ASSIGN_OR_RETURN(auto newTips, addTip(stagingArea, blockHash));

  // Returns an empty path object and a fresh diff rather than null pointers, so callers that
  // postpone the virtual update can still read both.
  if (!updateVirtual) {
    return model::AddBlockResult{std::make_shared<model::SelectedChainPath>(),
                                 utils::utxo::NewUTXODiff(), std::nullopt};
  }
  // The explicit this-> is required: the bool parameter has the same name as the method and hides
  // it.
  QEL_ASSIGN_OR_RETURN(auto update, this->updateVirtual(stagingArea, blockHash, newTips));
  return model::AddBlockResult{std::move(update.ChainChanges), std::move(update.VirtualUTXODiff),
                               std::move(reversalData)};
}

// Lets the GHOSTDAG manager choose between the virtual's current selected parent and the new
// block; the block is a candidate exactly when it wins that choice. Nothing is staged by this
// method itself.
Result<bool> consensusStateManager::isCandidateToBeNextVirtualSelectedParent(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  log().Tracef("isCandidateToBeNextVirtualSelectedParent start for block %s", blockHash.String());
  // Logging from a destructor covers each way out, including the early returns hidden in the error
  // macros. It keeps only a reference, which is fine because the hash belongs to the caller and
  // outlives this scope.
  struct endLine {
    const DomainHash& hash;
    ~endLine() {
      log().Tracef("isCandidateToBeNextVirtualSelectedParent end for block %s", hash.String());
    }
  } end{blockHash};

  // Genesis is answered before the lookup below, which fails when the virtual has no selected
  // parent to compare with.
  if (blockHash == deps_.genesisHash) return true;
  QEL_ASSIGN_OR_RETURN(DomainHash current, virtualSelectedParent(stagingArea));
  QEL_ASSIGN_OR_RETURN(DomainHash chosen, deps_.ghostdagManager->ChooseSelectedParent(
                                              stagingArea, {current, blockHash}));
  return chosen == blockHash;
}

// Stages the new tip set and also returns it, so that AddBlock can hand the same list to
// updateVirtual without reading the store again.
Result<std::vector<DomainHash>> consensusStateManager::addTip(StagingArea& stagingArea,
                                                              const DomainHash& newTipHash) {
  log().Tracef("addTip start for new tip %s", newTipHash.String());
  QEL_ASSIGN_OR_RETURN(auto newTips, calculateNewTips(stagingArea, newTipHash));
  deps_.consensusStateStore->StageTips(stagingArea, newTips);
  log().Tracef("addTip end for new tip %s", newTipHash.String());
  return newTips;
}

// The new block replaces those of its parents that were tips, and other tips survive in their old
// order behind it. For example, with tips A, B, C and a new block N whose parents are A and B, the
// result is N, C. A parent that was not a tip has no effect.
Result<std::vector<DomainHash>> consensusStateManager::calculateNewTips(
    StagingArea& stagingArea, const DomainHash& newTipHash) {
  log().Tracef("calculateNewTips start for new tip %s", newTipHash.String());
  // Genesis becomes the sole tip without the stored tips or its parents being read.
  if (newTipHash == deps_.genesisHash) {
    log().Tracef("calculateNewTips end for new tip %s", newTipHash.String());
    return std::vector<DomainHash>{newTipHash};
  }
  QEL_ASSIGN_OR_RETURN(auto currentTips, deps_.consensusStateStore->Tips(stagingArea, db()));
  QEL_ASSIGN_OR_RETURN(auto parents, deps_.dagTopologyManager->Parents(stagingArea, newTipHash));
  std::vector<DomainHash> newTips{newTipHash};
  for (const auto& tip : currentTips) {
    if (std::find(parents.begin(), parents.end(), tip) == parents.end()) newTips.push_back(tip);
  }
  log().Tracef("calculateNewTips end for new tip %s", newTipHash.String());
  return newTips;
}

// Moves the virtual onto parents picked from the tips and reports the change as a chain path plus
// the virtual's UTXO diff. The path comes from comparing the selected parent before and after the
// move.
Result<consensusStateManager::VirtualUpdate> consensusStateManager::updateVirtual(
    StagingArea& stagingArea, const DomainHash& newBlockHash, const std::vector<DomainHash>& tips) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "updateVirtual");
  const bool isGenesis = newBlockHash == deps_.genesisHash;

  // Must be read before updateVirtualWithParents, which recomputes the virtual's GHOSTDAG data and
  // with it the selected parent. For genesis there is no earlier one to read, so this stays empty.
  std::optional<DomainHash> oldVirtualSelectedParent;
  if (!isGenesis) {
    QEL_ASSIGN_OR_RETURN(oldVirtualSelectedParent, virtualSelectedParent(stagingArea));
  }
  QEL_ASSIGN_OR_RETURN(auto virtualParents, pickVirtualParents(stagingArea, tips));
  log().Debugf("Picked virtual parents: %s", hashesString(virtualParents));

  QEL_ASSIGN_OR_RETURN(auto virtualUTXODiff, updateVirtualWithParents(stagingArea, virtualParents));

  // ChainChanges starts as null and stays null for genesis, so a caller must test it before use.
  VirtualUpdate update{nullptr, std::move(virtualUTXODiff)};
  if (!isGenesis) {
    // The same lookup as above, now answered from the GHOSTDAG data staged for the new parents.
    QEL_ASSIGN_OR_RETURN(DomainHash newVirtualSelectedParent, virtualSelectedParent(stagingArea));
    QEL_ASSIGN_OR_RETURN(auto path,
                         deps_.dagTraversalManager->CalculateChainPath(
                             stagingArea, *oldVirtualSelectedParent, newVirtualSelectedParent));
    log().Debugf("Selected parent chain changes: %d blocks were removed and %d blocks were added",
                 path.Removed.size(), path.Added.size());
    update.ChainChanges = std::make_shared<model::SelectedChainPath>(std::move(path));
  }
  return update;
}

// The steps depend on their order: GHOSTDAG works from the parents just set, and the later
// calculations build on the virtual's new GHOSTDAG data. The returned diff is the same shared
// object that was staged, so it should not be modified.
Result<UTXODiffPtr> consensusStateManager::updateVirtualWithParents(
    StagingArea& stagingArea, const std::vector<DomainHash>& virtualParents) {
  const DomainHash& virtualHash = model::VirtualBlockHash();
  QEL_RETURN_IF_ERROR(
      deps_.dagTopologyManager->SetParents(stagingArea, virtualHash, virtualParents));
  QEL_RETURN_IF_ERROR(deps_.ghostdagManager->GHOSTDAG(stagingArea, virtualHash));
  // Called for the DAA data it stages; the difficulty it returns is dropped and only an error
  // matters.
  QEL_RETURN_IF_ERROR(deps_.difficultyManager->StageDAADataAndReturnRequiredDifficulty(
      stagingArea, virtualHash, false));

  QEL_ASSIGN_OR_RETURN(auto past, CalculatePastUTXOAndAcceptanceData(stagingArea, virtualHash));
  log().Debugf(
      "Calculated the past UTXO of the new virtual. Diff toAdd length: %d, toRemove length: %d",
      past.PastUTXODiff->ToAdd().Len(), past.PastUTXODiff->ToRemove().Len());

  deps_.acceptanceDataStore->Stage(stagingArea, virtualHash, past.Acceptance);
  deps_.multisetStore->Stage(stagingArea, virtualHash, *past.Multiset);
  deps_.consensusStateStore->StageVirtualUTXODiff(stagingArea, past.PastUTXODiff);

  // Comes after GHOSTDAG because it looks up the selected parent of the virtual, which has to be
  // the new one.
  QEL_RETURN_IF_ERROR(updateSelectedTipUTXODiff(stagingArea, past.PastUTXODiff));
  return past.PastUTXODiff;
}

// Re-bases the selected tip's diff on the new virtual. The tip's current diff and the virtual's
// diff are combined by DiffFrom, and the result replaces the tip's entry with no diff child.
Result<void> consensusStateManager::updateSelectedTipUTXODiff(StagingArea& stagingArea,
                                                              const UTXODiffPtr& virtualUTXODiff) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "updateSelectedTipUTXODiff");
  QEL_ASSIGN_OR_RETURN(DomainHash selectedTip, virtualSelectedParent(stagingArea));

  // Staging a diff without a child keeps a stored child, which would then
  // pair the re-based diff with the wrong base. Whatever made this block the
  // selected tip has already unlinked it.
  QEL_ASSIGN_OR_RETURN(bool hasChild,
                       deps_.utxoDiffStore->HasUTXODiffChild(db(), stagingArea, selectedTip));
  QEL_CHECK(!hasChild, "the virtual's selected tip %s still has a UTXO diff child",
            selectedTip.String());

  QEL_ASSIGN_OR_RETURN(auto selectedTipDiff,
                       deps_.utxoDiffStore->UTXODiff(db(), stagingArea, selectedTip));
  QEL_ASSIGN_OR_RETURN(auto newDiff, virtualUTXODiff->DiffFrom(*selectedTipDiff));
  stageDiff(stagingArea, selectedTip, std::move(newDiff), std::nullopt);
  return util::errors::Ok();
}

// Gives the chain changes that lead from the given block to the virtual's current selected parent.
// It fails if the virtual has no selected parent, and stages nothing itself.
Result<model::SelectedChainPath> consensusStateManager::GetVirtualSelectedParentChainFromBlock(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(DomainHash selectedParent, virtualSelectedParent(stagingArea));
  return deps_.dagTraversalManager->CalculateChainPath(stagingArea, blockHash, selectedParent);
}

}  // namespace domain::consensus::processes::consensusstatemanager
