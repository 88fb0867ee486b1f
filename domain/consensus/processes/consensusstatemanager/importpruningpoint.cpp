// Taking over a pruning point and its UTXO set received from a peer (or from
// another consensus instance).
//
// The import runs in three commits. The first writes everything staged for
// the new pruning point together with the importing flag. Then the virtual
// UTXO set and the pruning point UTXO set are rewritten from the imported
// set by direct writes: both are deleted and written whole, so they can be
// rewritten again after a stop anywhere in them. The last commit holds the
// virtual updated onto the imported set, the record of whose UTXO set the
// pruning point set now is, and the removal of the flag. Keeping those in
// one transaction matters: the virtual update re-bases the pruning point's
// UTXO diff onto the new virtual UTXO set, and a recovery that found the
// flag beside that re-based diff would rebuild the virtual from the wrong
// base. So while the flag is stored the pruning point's diff is still the
// empty one of the first commit, and the recovery simply runs the rewrite
// and the last commit again.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::processes::consensusstatemanager {

using model::RollbackGuard;
using model::externalapi::ReadOnlyUTXOSetIterator;
using model::externalapi::UTXOSetIteratorCloser;
using util::errors::Error;
using util::errors::Result;

Result<void> consensusStateManager::ImportPruningPoints(
    StagingArea& stagingArea,
    const std::vector<model::externalapi::BlockHeaderPtr>& pruningPoints) {
  if (pruningPoints.empty()) return Error::New("there are no pruning points to import");
  DomainHash last;
  for (std::size_t i = 0; i < pruningPoints.size(); ++i) {
    last = utils::consensushashing::HeaderHash(*pruningPoints[i]);
    QEL_RETURN_IF_ERROR(deps_.pruningStore->StagePruningPointByIndex(db(), stagingArea, last, i));
    deps_.blockHeaderStore->Stage(stagingArea, last, pruningPoints[i]);
  }
  deps_.pruningStore->StagePruningPointCandidate(stagingArea, last);
  return util::errors::Ok();
}

Result<void> consensusStateManager::ImportPruningPointUTXOSet(StagingArea& stagingArea,
                                                              const DomainHash& newPruningPoint) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "ImportPruningPointUTXOSet");
  QEL_RETURN_IF_ERROR(importPruningPointUTXOSet(stagingArea, newPruningPoint));
  return applyImportedPruningPointUTXOSet(stagingArea, newPruningPoint);
}

Result<void> consensusStateManager::importPruningPointUTXOSet(StagingArea& stagingArea,
                                                              const DomainHash& newPruningPoint) {
  // The recovery takes the current pruning point for the one imported; any
  // other would leave it finishing a different import.
  QEL_ASSIGN_OR_RETURN(DomainHash currentPruningPoint,
                       deps_.pruningStore->PruningPoint(db(), stagingArea));
  if (currentPruningPoint != newPruningPoint) {
    return Error::Newf(util::errors::SourceLocation::current(),
                       "cannot import the UTXO set of %s, which is not the current pruning "
                       "point %s",
                       newPruningPoint.String(), currentPruningPoint.String());
  }

  QEL_ASSIGN_OR_RETURN(auto importedPruningPointMultiset,
                       deps_.pruningStore->ImportedPruningPointMultiset(db()));
  QEL_ASSIGN_OR_RETURN(auto header,
                       deps_.blockHeaderStore->BlockHeader(db(), stagingArea, newPruningPoint));
  log().Debugf("The UTXO commitment of the pruning point: %s", header->UTXOCommitment().String());
  const DomainHash importedHash = importedPruningPointMultiset->Hash();
  if (header->UTXOCommitment() != importedHash) {
    return ruleerrors::ErrBadPruningPointUTXOSet().Wrapf(
        util::errors::SourceLocation::current(),
        "the expected multiset hash of the pruning point UTXO set is %s but got %s",
        header->UTXOCommitment().String(), importedHash.String());
  }
  log().Debugf("The new pruning point UTXO commitment validation passed");

  const DomainHash& virtualHash = model::VirtualBlockHash();
  log().Debugf("Setting the pruning point as the only virtual parent");
  QEL_RETURN_IF_ERROR(
      deps_.dagTopologyManager->SetParents(stagingArea, virtualHash, {newPruningPoint}));

  log().Debugf("Calculating GHOSTDAG for the new virtual");
  QEL_RETURN_IF_ERROR(deps_.ghostdagManager->GHOSTDAG(stagingArea, virtualHash));

  log().Debugf(
      "Updating the new pruning point to be the new virtual diff parent with an empty diff");
  stageDiff(stagingArea, newPruningPoint, utils::utxo::NewUTXODiff(), std::nullopt);

  log().Debugf("Populating the pruning point with UTXO entries");
  QEL_ASSIGN_OR_RETURN(auto iterator, deps_.pruningStore->ImportedPruningPointUTXOIterator(db()));
  UTXOSetIteratorCloser closer(*iterator);
  QEL_ASSIGN_OR_RETURN(auto block, deps_.blockStore->Block(db(), stagingArea, newPruningPoint));
  QEL_RETURN_IF_ERROR(populateTransactionWithUTXOEntriesFromUTXOSet(*block, *iterator));

  log().Debugf("Validating that the pruning point is UTXO valid");
  // The coinbase, first by position, spends nothing.
  for (std::size_t i = 1; i < block->Transactions.size(); ++i) {
    QEL_RETURN_IF_ERROR(deps_.transactionValidator->ValidateTransactionInContextAndPopulateFee(
        stagingArea, *block->Transactions[i], newPruningPoint));
  }

  log().Debugf("Staging the new pruning point as %s",
               model::externalapi::String(BlockStatus::StatusUTXOValid));
  deps_.blockStatusStore->Stage(stagingArea, newPruningPoint, BlockStatus::StatusUTXOValid);

  log().Debugf("Staging the new pruning point multiset");
  deps_.multisetStore->Stage(stagingArea, newPruningPoint, *importedPruningPointMultiset);

  QEL_RETURN_IF_ERROR(deps_.difficultyManager->StageDAADataAndReturnRequiredDifficulty(
      stagingArea, virtualHash, false));
  return closer.Close();
}

Result<void> consensusStateManager::applyImportedPruningPointUTXOSet(
    StagingArea& stagingArea, const DomainHash& newPruningPoint) {
  QEL_ASSIGN_OR_RETURN(auto dbTx, db().Begin());
  RollbackGuard rollback(*dbTx);
  QEL_RETURN_IF_ERROR(stagingArea.Commit(*dbTx));

  log().Debugf("Starting to import virtual UTXO set and pruning point utxo set");
  QEL_RETURN_IF_ERROR(deps_.consensusStateStore->StartImportingPruningPointUTXOSet(*dbTx));

  log().Debugf("Committing all staged data for imported pruning point");
  QEL_RETURN_IF_ERROR(dbTx->Commit());

  return importVirtualUTXOSetAndPruningPointUTXOSet(newPruningPoint);
}

Result<void> consensusStateManager::importVirtualUTXOSetAndPruningPointUTXOSet(
    const DomainHash& pruningPoint) {
  infrastructure::logger::ScopedExecutionTime timer(log(),
                                                    "importVirtualUTXOSetAndPruningPointUTXOSet");
  // Both sets are deleted before they are rewritten from the imported one:
  // imported data cleared or replaced since the start was committed would
  // silently leave the node with a set its pruning point does not commit
  // to. Refused before anything is deleted, with the flag kept.
  {
    StagingArea readStagingArea;
    QEL_ASSIGN_OR_RETURN(auto committed,
                         deps_.multisetStore->Get(db(), readStagingArea, pruningPoint));
    auto imported = deps_.pruningStore->ImportedPruningPointMultiset(db());
    if (!imported.has_value() && !database::IsNotFoundError(imported.error())) {
      return imported.error();
    }
    if (!imported.has_value() || (*imported)->Hash() != committed->Hash()) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "the imported pruning point UTXO set is not the one the import of %s "
                         "started with",
                         pruningPoint.String());
    }
  }
  {
    log().Debugf("Getting an iterator into the imported pruning point utxo set");
    QEL_ASSIGN_OR_RETURN(auto iterator, deps_.pruningStore->ImportedPruningPointUTXOIterator(db()));
    UTXOSetIteratorCloser closer(*iterator);

    log().Debugf("Importing the virtual UTXO set");
    QEL_RETURN_IF_ERROR(
        deps_.consensusStateStore->ImportPruningPointUTXOSetIntoVirtualUTXOSet(db(), *iterator));
    QEL_RETURN_IF_ERROR(closer.Close());
  }

  log().Debugf("Importing the new pruning point UTXO set");
  QEL_RETURN_IF_ERROR(deps_.pruningStore->CommitImportedPruningPointUTXOSet(db()));

  // With the pruning point's empty diff and no diff child, its past UTXO set
  // is the imported set; the virtual accepts the pruning point's own
  // transactions on top of it.
  StagingArea updateVirtualStagingArea;
  QEL_ASSIGN_OR_RETURN(
      std::uint64_t pruningPointIndex,
      deps_.pruningStore->CurrentPruningPointIndex(db(), updateVirtualStagingArea));
  QEL_ASSIGN_OR_RETURN(auto update, updateVirtual(updateVirtualStagingArea, pruningPoint,
                                                  std::vector<DomainHash>{pruningPoint}));
  (void)update;

  QEL_ASSIGN_OR_RETURN(auto dbTx, db().Begin());
  RollbackGuard rollback(*dbTx);
  QEL_RETURN_IF_ERROR(updateVirtualStagingArea.Commit(*dbTx));
  // The pruning point UTXO set update goes on from the set it finds, which
  // is now that of the imported pruning point.
  QEL_RETURN_IF_ERROR(deps_.pruningStore->UpdatePruningPointUTXOSetIndex(*dbTx, pruningPointIndex));
  log().Debugf("Finishing to import virtual UTXO set and pruning point UTXO set");
  QEL_RETURN_IF_ERROR(deps_.consensusStateStore->FinishImportingPruningPointUTXOSet(*dbTx));
  return dbTx->Commit();
}

Result<void> consensusStateManager::RecoverUTXOIfRequired() {
  QEL_ASSIGN_OR_RETURN(bool started,
                       deps_.consensusStateStore->HadStartedImportingPruningPointUTXOSet(db()));
  if (!started) return util::errors::Ok();
  log().Warnf("Unimported pruning point UTXO set detected. Attempting to recover...");
  StagingArea stagingArea;
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                       deps_.pruningStore->PruningPoint(db(), stagingArea));
  QEL_RETURN_IF_ERROR(importVirtualUTXOSetAndPruningPointUTXOSet(pruningPoint));
  log().Warnf("Unimported UTXO set successfully recovered");
  return util::errors::Ok();
}

Result<void> consensusStateManager::populateTransactionWithUTXOEntriesFromUTXOSet(
    DomainBlock& pruningPoint, ReadOnlyUTXOSetIterator& iterator) {
  std::unordered_set<DomainOutpoint> outpointsForPopulation;
  for (const auto& transaction : pruningPoint.Transactions) {
    for (const auto& input : transaction->Inputs) {
      outpointsForPopulation.insert(input.PreviousOutpoint);
    }
  }

  // One pass over the set in store order, ending once every outpoint needed
  // has been met.
  std::unordered_map<DomainOutpoint, model::externalapi::UTXOEntryPtr> outpointsToUTXOEntries;
  for (bool ok = iterator.First(); ok; ok = iterator.Next()) {
    QEL_ASSIGN_OR_RETURN(auto item, iterator.Get());
    if (outpointsForPopulation.contains(item.first)) {
      outpointsToUTXOEntries.insert_or_assign(item.first, item.second);
    }
    if (outpointsToUTXOEntries.size() == outpointsForPopulation.size()) break;
  }

  std::vector<DomainOutpoint> missingOutpoints;
  for (const auto& transaction : pruningPoint.Transactions) {
    for (auto& input : transaction->Inputs) {
      auto found = outpointsToUTXOEntries.find(input.PreviousOutpoint);
      if (found == outpointsToUTXOEntries.end()) {
        missingOutpoints.push_back(input.PreviousOutpoint);
        continue;
      }
      input.UTXOEntry = found->second;
    }
  }
  if (!missingOutpoints.empty()) return ruleerrors::NewErrMissingTxOut(missingOutpoints);
  return util::errors::Ok();
}

}  // namespace domain::consensus::processes::consensusstatemanager
