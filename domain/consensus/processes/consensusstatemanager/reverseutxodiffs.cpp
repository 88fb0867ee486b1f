// Turning the UTXO diffs of a newly resolved chain toward its tip.

#include <optional>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::consensusstatemanager {

using util::errors::Result;

namespace {

// The stored diff child, or none for a block stored relative to the virtual.
Result<std::optional<DomainHash>> diffChildOf(model::UTXODiffStore& store, model::DBReader& db,
                                              StagingArea& area, const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(bool has, store.HasUTXODiffChild(db, area, blockHash));
  if (!has) return std::optional<DomainHash>();
  QEL_ASSIGN_OR_RETURN(DomainHash child, store.UTXODiffChild(db, area, blockHash));
  return std::optional<DomainHash>(child);
}

}  // namespace

Result<void> consensusStateManager::commitUTXODiffInSeparateStagingArea(
    const DomainHash& blockHash, const UTXODiffPtr& utxoDiff, const DomainHash& utxoDiffChild) {
  StagingArea stagingAreaForCurrentBlock;
  deps_.utxoDiffStore->Stage(stagingAreaForCurrentBlock, blockHash, utxoDiff, utxoDiffChild);
  return util::staging::CommitAllChanges(db(), stagingAreaForCurrentBlock);
}

// Each block is rewritten in a transaction of its own, top down: a rewritten
// block points up to the block above it, the others still point down, so
// every past UTXO set stays restorable between two commits. What a failure
// loses is the old diff of the last rewritten block, which the block below it
// needs; a new call finds the rewritten blocks by their children (a block of
// the chain never had the block above it as child before the reversal) and
// recomputes that one diff from the two restored past UTXO sets.
Result<void> consensusStateManager::ReverseUTXODiffs(const DomainHash& tipHash,
                                                     const UTXODiffReversalData& reversalData) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "reverseUTXODiffs");
  log().Debugf("Reversing utxoDiffs");
  StagingArea readStagingArea;
  auto& diffs = *deps_.utxoDiffStore;

  DomainHash above = tipHash;
  DomainHash previousBlock = reversalData.SelectedParentHash;
  bool resumed = false;
  while (true) {
    QEL_ASSIGN_OR_RETURN(auto child, diffChildOf(diffs, db(), readStagingArea, previousBlock));
    if (child != above) break;
    QEL_ASSIGN_OR_RETURN(auto data, ghostdagData(readStagingArea, previousBlock));
    if (!data->SelectedParent().has_value()) return util::errors::Ok();
    above = previousBlock;
    previousBlock = *data->SelectedParent();
    resumed = true;
  }

  UTXODiffPtr firstDiff = reversalData.SelectedParentUTXODiff;
  if (resumed) {
    log().Debugf("Resuming the reversal of UTXO diffs at block %s", previousBlock.String());
    QEL_ASSIGN_OR_RETURN(auto abovePast, restorePastUTXO(readStagingArea, above));
    QEL_ASSIGN_OR_RETURN(auto ownPast, restorePastUTXO(readStagingArea, previousBlock));
    QEL_ASSIGN_OR_RETURN(firstDiff, abovePast->DiffFrom(*ownPast));
  }
  QEL_ASSIGN_OR_RETURN(auto firstOldChild,
                       diffChildOf(diffs, db(), readStagingArea, previousBlock));
  QEL_ASSIGN_OR_RETURN(UTXODiffPtr previousUTXODiff,
                       diffs.UTXODiff(db(), readStagingArea, previousBlock));
  log().Debugf("Reversing UTXO diff for %s", previousBlock.String());
  QEL_RETURN_IF_ERROR(commitUTXODiffInSeparateStagingArea(previousBlock, firstDiff, above));
  std::uint64_t reversed = 1;

  QEL_ASSIGN_OR_RETURN(auto previousGHOSTDAGData, ghostdagData(readStagingArea, previousBlock));
  // A resumed walk may start at the last block to rewrite.
  if (resumed && firstOldChild != previousGHOSTDAGData->SelectedParent()) {
    log().Tracef("Reversed %d UTXO diffs", reversed);
    return util::errors::Ok();
  }
  while (previousGHOSTDAGData->SelectedParent().has_value()) {
    const DomainHash currentBlock = *previousGHOSTDAGData->SelectedParent();
    log().Debugf("Reversing UTXO diff for %s", currentBlock.String());
    QEL_ASSIGN_OR_RETURN(auto currentBlockUTXODiffChild,
                         diffChildOf(diffs, db(), readStagingArea, currentBlock));
    QEL_ASSIGN_OR_RETURN(auto currentBlockGHOSTDAGData,
                         ghostdagData(readStagingArea, currentBlock));

    // The old diff of previousBlock led from currentBlock's past to its own.
    UTXODiffPtr currentUTXODiff = previousUTXODiff->Reversed();
    QEL_ASSIGN_OR_RETURN(previousUTXODiff, diffs.UTXODiff(db(), readStagingArea, currentBlock));
    QEL_RETURN_IF_ERROR(
        commitUTXODiffInSeparateStagingArea(currentBlock, currentUTXODiff, previousBlock));
    ++reversed;

    if (currentBlockUTXODiffChild != currentBlockGHOSTDAGData->SelectedParent()) {
      log().Debugf("Block %s's UTXODiffChild is not it's selected parent - finish reversing",
                   currentBlock.String());
      break;
    }
    previousBlock = currentBlock;
    previousGHOSTDAGData = currentBlockGHOSTDAGData;
  }
  log().Tracef("Reversed %d UTXO diffs", reversed);
  return util::errors::Ok();
}

}  // namespace domain::consensus::processes::consensusstatemanager
