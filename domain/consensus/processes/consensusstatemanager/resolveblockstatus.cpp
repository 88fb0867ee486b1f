// Resolving the UTXO-dependent status of blocks along a selected chain.

#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::consensusstatemanager {

using model::externalapi::ReadOnlyUTXOSetIterator;
using util::errors::Error;
using util::errors::Result;

// Settles whether blocks on a selected chain are UTXO-valid or disqualified, and separately checks
// a block against the finality point. Resolution walks down from the requested block to the oldest
// one still pending, fetches the state of the block beneath it, and then verifies upwards, each
// block building on the past UTXO set of the one before. Statuses, acceptance data, multisets and
// UTXO diffs are staged on the way, and can be committed block by block. Restoring a block's UTXO
// set resolves it first and then applies its diff to the virtual's set.
Result<FinalityViolation> consensusStateManager::isViolatingFinality(StagingArea& stagingArea,
                                                                     const DomainHash& blockHash) {
  log().Tracef("isViolatingFinality start for block %s", blockHash.String());
  // The destructor writes the end line on every way out, including the error returns hidden in the
  // macros. It holds a reference, which is fine because blockHash outlives this local.
  struct endLine {
    const DomainHash& hash;
    ~endLine() { log().Tracef("isViolatingFinality end for block %s", hash.String()); }
  } end{blockHash};

  if (blockHash == deps_.genesisHash) return FinalityViolation{};

  QEL_ASSIGN_OR_RETURN(DomainHash finalityPoint,
                       deps_.finalityManager->VirtualFinalityPoint(stagingArea));
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                       deps_.pruningStore->PruningPoint(db(), stagingArea));
  QEL_ASSIGN_OR_RETURN(bool finalityBelowPruning, deps_.dagTopologyManager->IsAncestorOf(
                                                      stagingArea, finalityPoint, pruningPoint));
  if (finalityBelowPruning) {
    log().Debugf(
        "The virtual finality point is %s in the past of the pruning point, so finality is "
        "validated using the pruning point",
        finalityPoint.String());
    // When the finality point is in the past of the pruning point, the later of the two becomes
    // the reference for the chain check.
    finalityPoint = pruningPoint;
  }
  // The point has to be on the block's selected parent chain. Having it merely somewhere in the
  // past, through a merged block, still counts as a violation.
  QEL_ASSIGN_OR_RETURN(bool inChain, deps_.dagTopologyManager->IsInSelectedParentChainOf(
                                         stagingArea, finalityPoint, blockHash));
  if (inChain) {
    log().Debugf("Block %s does not violate finality", blockHash.String());
    return FinalityViolation{};
  }
  if (finalityBelowPruning) {
    log().Debugf("Block %s violates finality, but veltad is currently doing IBD, so this is normal",
                 blockHash.String());
    // The second flag separates this expected case from the violation below, which is reported
    // with true.
    return FinalityViolation{true, false};
  }
  return FinalityViolation{true, true};
}

// Follows selected parents down from blockHash while they are pending verification. The result
// runs from blockHash at index 0 to the oldest pending block at the back, and is empty if
// blockHash already has another status.
Result<std::vector<DomainHash>> consensusStateManager::getUnverifiedChainBlocks(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  log().Tracef("getUnverifiedChainBlocks start for block %s", blockHash.String());
  std::vector<DomainHash> unverified;
  std::optional<DomainHash> current = blockHash;
  while (current.has_value()) {
    QEL_ASSIGN_OR_RETURN(BlockStatus status,
                         deps_.blockStatusStore->Get(db(), stagingArea, *current));
    if (status != BlockStatus::StatusUTXOPendingVerification) break;
    unverified.push_back(*current);
    QEL_ASSIGN_OR_RETURN(auto data, ghostdagData(stagingArea, *current));
    current = data->SelectedParent();
  }
  log().Tracef("getUnverifiedChainBlocks end for block %s", blockHash.String());
  return unverified;
}

// Gives the starting point for resolving the chain: the hash, status and past UTXO diff of the
// block beneath the oldest unverified one. The list must not be empty, since its last entry is
// read at once; resolveBlockStatus returns earlier in that case.
Result<SelectedParentInfo> consensusStateManager::selectedParentInfo(
    StagingArea& stagingArea, const std::vector<DomainHash>& unverifiedBlocks) {
  log().Tracef("findSelectedParentStatus start");
  const DomainHash& oldest = unverifiedBlocks.back();
  // The genesis has no selected parent, so it stands in as its own, with the diff already stored
  // for it and a valid status that lets its verification go ahead.
  if (oldest == deps_.genesisHash) {
    QEL_ASSIGN_OR_RETURN(auto diff, deps_.utxoDiffStore->UTXODiff(db(), stagingArea, oldest));
    log().Tracef("findSelectedParentStatus end");
    return SelectedParentInfo{oldest, BlockStatus::StatusUTXOValid, std::move(diff)};
  }
  QEL_ASSIGN_OR_RETURN(auto data, ghostdagData(stagingArea, oldest));
  if (!data->SelectedParent().has_value()) {
    return Error::Newf("block %s has no selected parent and is not the genesis", oldest.String());
  }
  const DomainHash selectedParent = *data->SelectedParent();
  QEL_ASSIGN_OR_RETURN(BlockStatus status,
                       deps_.blockStatusStore->Get(db(), stagingArea, selectedParent));
  // Stays null unless the parent is valid, so callers must look at the status before using the
  // diff.
  UTXODiffPtr diff;
  if (status == BlockStatus::StatusUTXOValid) {
    QEL_ASSIGN_OR_RETURN(diff, restorePastUTXO(stagingArea, selectedParent));
  }
  log().Tracef("findSelectedParentStatus end");
  return SelectedParentInfo{selectedParent, status, std::move(diff)};
}

// Resolves blockHash together with every pending block beneath it on its selected chain. For a
// valid tip above at least one other newly resolved block it also returns reversal data. With
// useSeparateStagingAreaPerBlock, the blocks below the tip are committed to the database during
// the call, whatever the caller later does with its own staging area.
Result<ResolvedStatus> consensusStateManager::resolveBlockStatus(
    StagingArea& stagingArea, const DomainHash& blockHash, bool useSeparateStagingAreaPerBlock) {
  infrastructure::logger::ScopedExecutionTime timer(log(),
                                                    "resolveBlockStatus for " + blockHash.String());

  QEL_ASSIGN_OR_RETURN(auto unverified, getUnverifiedChainBlocks(stagingArea, blockHash));
  // The status was settled earlier, so the stored one is returned and there is nothing to reverse.
  if (unverified.empty()) {
    QEL_ASSIGN_OR_RETURN(BlockStatus status,
                         deps_.blockStatusStore->Get(db(), stagingArea, blockHash));
    return ResolvedStatus{status, std::nullopt};
  }

  QEL_ASSIGN_OR_RETURN(auto info, selectedParentInfo(stagingArea, unverified));
  // Only a valid selected parent has a past UTXO set to build on; a
  // disqualified one disqualifies the chain. Anything else cannot be
  // resolved from here.
  if (info.Status != BlockStatus::StatusUTXOValid &&
      info.Status != BlockStatus::StatusDisqualifiedFromChain) {
    return Error::Newf(
        "cannot resolve the status of block %s: the selected parent %s of its unverified chain "
        "has status '%s'",
        blockHash.String(), info.Hash.String(), model::externalapi::String(info.Status));
  }

  DomainHash previousHash = info.Hash;
  BlockStatus previousStatus = info.Status;
  UTXODiffPtr previousPastUTXO = info.PastUTXODiff;
  std::optional<DomainHash> oneBeforeLastHash;
  UTXODiffPtr oneBeforeLastPastUTXO;
  // A placeholder: the list is not empty here, so the loop runs at least once and overwrites it.
  BlockStatus status = BlockStatus::StatusInvalid;

  for (std::size_t done = 0; done < unverified.size(); ++done) {
    // The list is tip first, so it is read backwards. Three blocks are taken as i = 2, 1, 0, and
    // each parent is resolved before its child.
    const std::size_t i = unverified.size() - 1 - done;
    const DomainHash& current = unverified[i];
    // The tip at index 0 stays in the caller's area, so its changes are committed or dropped along
    // with the caller's other work.
    const bool separate = useSeparateStagingAreaPerBlock && i != 0;
    std::unique_ptr<StagingArea> ownArea;
    if (separate) ownArea = std::make_unique<StagingArea>();
    StagingArea& area = separate ? *ownArea : stagingArea;

    // Disqualification passes upwards without further verification. If B, C and D are pending from
    // oldest to newest and C fails, B stays valid, C is disqualified by its own check and D by
    // inheritance.
    if (previousStatus == BlockStatus::StatusDisqualifiedFromChain) {
      status = BlockStatus::StatusDisqualifiedFromChain;
    } else {
      QEL_ASSIGN_OR_RETURN(auto single, resolveSingleBlockStatus(area, current, previousHash,
                                                                 previousPastUTXO, i == 0));
      status = single.Status;
      // Saved before previousPastUTXO is replaced, so after the loop these hold the selected
      // parent of a valid tip and that parent's past UTXO set.
      oneBeforeLastHash = previousHash;
      oneBeforeLastPastUTXO = previousPastUTXO;
      previousPastUTXO = single.PastUTXODiff;
    }
    deps_.blockStatusStore->Stage(area, current, status);
    log().Debugf("Block %s status resolved to `%s`, finished %d/%d of unverified blocks",
                 current.String(), model::externalapi::String(status), done + 1, unverified.size());
    // The commit must come before the next block, which works in a different area and finds these
    // results through the database.
    if (separate) QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db(), area));
    previousHash = current;
    previousStatus = status;
  }

  ResolvedStatus result{status, std::nullopt};
  if (status == BlockStatus::StatusUTXOValid && unverified.size() > 1) {
    log().Debugf("Preparing data for reversing the UTXODiff");
    QEL_CHECK(oneBeforeLastHash.has_value() && oneBeforeLastPastUTXO && previousPastUTXO,
              "a resolved chain of %d blocks lacks the past UTXO sets of its tip",
              unverified.size());
    // Expresses the selected parent's diff against the tip. It has the same form as the diffs
    // staged with a diffChild: the child's past UTXO set is the receiver and the block's own is
    // the argument.
    QEL_ASSIGN_OR_RETURN(auto reversed, previousPastUTXO->DiffFrom(*oneBeforeLastPastUTXO));
    result.ReversalData = UTXODiffReversalData{*oneBeforeLastHash, std::move(reversed)};
  }
  return result;
}

// Verifies one block on top of its selected parent's past UTXO set and stages the outcome, except
// for the status, which the caller stages. isResolveTip tells whether the block is the one
// originally asked for, and that decides which block its diff is tied to.
Result<SingleBlockStatus> consensusStateManager::resolveSingleBlockStatus(
    StagingArea& stagingArea, const DomainHash& blockHash, const DomainHash& selectedParentHash,
    const UTXODiffPtr& selectedParentPastUTXODiff, bool isResolveTip) {
  infrastructure::logger::ScopedExecutionTime timer(
      log(), "resolveSingleBlockStatus for " + blockHash.String());

  // The genesis has no past UTXO set to hand to a block above it.
  if (blockHash == deps_.genesisHash && !isResolveTip) {
    return Error::Newf("the genesis %s cannot be resolved below another block", blockHash.String());
  }
  QEL_CHECK(selectedParentPastUTXODiff != nullptr,
            "block %s is resolved without the past UTXO set of its selected parent %s",
            blockHash.String(), selectedParentHash.String());

  QEL_ASSIGN_OR_RETURN(auto past, calculatePastUTXOAndAcceptanceDataWithSelectedParentUTXO(
                                      stagingArea, blockHash, selectedParentPastUTXODiff));
  // Staged also when the verification fails: the expected coinbase reads it.
  deps_.acceptanceDataStore->Stage(stagingArea, blockHash, past.Acceptance);

  QEL_ASSIGN_OR_RETURN(auto block, deps_.blockStore->Block(db(), stagingArea, blockHash));
  auto verified = verifyUTXO(stagingArea, *block, blockHash, past.PastUTXODiff, past.Acceptance,
                             *past.Multiset);
  if (!verified.has_value()) {
    // Only a broken rule disqualifies the block. Other errors, such as a failed read, are passed
    // on so that they do not settle its status.
    if (verified.error().As<ruleerrors::RuleError>() == nullptr) return verified.error();
    log().Debugf("UTXO verification for block %s failed: %s", blockHash.String(),
                 verified.error().Message());
    // The null diff is harmless to the caller's loop, which does not read it once a block is
    // disqualified.
    return SingleBlockStatus{BlockStatus::StatusDisqualifiedFromChain, nullptr};
  }
  log().Debugf("UTXO verification for block %s passed", blockHash.String());

  deps_.multisetStore->Stage(stagingArea, blockHash, *past.Multiset);

  if (blockHash == deps_.genesisHash) {
    // Without a diffChild, the diff is stored as it is and not relative to another block.
    stageDiff(stagingArea, blockHash, past.PastUTXODiff, std::nullopt);
    return SingleBlockStatus{BlockStatus::StatusUTXOValid, nullptr};
  }

  QEL_ASSIGN_OR_RETURN(DomainHash oldSelectedTip, virtualSelectedParent(stagingArea));
  if (isResolveTip) {
    QEL_ASSIGN_OR_RETURN(auto oldSelectedTipPastUTXO, restorePastUTXO(stagingArea, oldSelectedTip));
    QEL_ASSIGN_OR_RETURN(bool isNew, isNewSelectedTip(stagingArea, blockHash, oldSelectedTip));
    if (isNew) {
      log().Debugf(
          "Block %s is the new selected tip, therefore setting it as old selected tip's "
          "diffChild",
          blockHash.String());
      // The old tip's diff is now expressed against the new tip, so both entries have to be staged
      // together: the old tip points to this block, and this block ends the line with no
      // diffChild.
      QEL_ASSIGN_OR_RETURN(auto oldTipDiff, past.PastUTXODiff->DiffFrom(*oldSelectedTipPastUTXO));
      stageDiff(stagingArea, oldSelectedTip, std::move(oldTipDiff), blockHash);
      stageDiff(stagingArea, blockHash, past.PastUTXODiff, std::nullopt);
    } else {
      log().Debugf("Block %s is not the new selected tip, therefore setting its diffChild to %s",
                   blockHash.String(), oldSelectedTip.String());
      // The old tip keeps its place, and this block's diff is expressed against it instead.
      QEL_ASSIGN_OR_RETURN(auto diff, oldSelectedTipPastUTXO->DiffFrom(*past.PastUTXODiff));
      stageDiff(stagingArea, blockHash, std::move(diff), oldSelectedTip);
    }
  } else {
    // A block below the tip is tied to its selected parent, not compared with the current selected
    // tip. For the last such block, the reversal data from resolveBlockStatus gives the opposite
    // direction between the tip and its parent.
    QEL_ASSIGN_OR_RETURN(auto diff, selectedParentPastUTXODiff->DiffFrom(*past.PastUTXODiff));
    stageDiff(stagingArea, blockHash, std::move(diff), selectedParentHash);
  }
  return SingleBlockStatus{BlockStatus::StatusUTXOValid, past.PastUTXODiff};
}

// Lets GHOSTDAG's own selection rule choose between the two blocks, so the answer agrees with how
// selected parents are picked elsewhere.
Result<bool> consensusStateManager::isNewSelectedTip(StagingArea& stagingArea,
                                                     const DomainHash& blockHash,
                                                     const DomainHash& oldSelectedTip) {
  QEL_ASSIGN_OR_RETURN(DomainHash chosen, deps_.ghostdagManager->ChooseSelectedParent(
                                              stagingArea, {blockHash, oldSelectedTip}));
  return chosen == blockHash;
}

// Yields the UTXO set as seen from blockHash. Despite reading like a query it can write: pending
// blocks beneath blockHash are resolved and committed one by one, while the results for blockHash
// itself stay in the given staging area.
Result<std::unique_ptr<ReadOnlyUTXOSetIterator>> consensusStateManager::RestorePastUTXOSetIterator(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "RestorePastUTXOSetIterator");
  QEL_ASSIGN_OR_RETURN(auto resolved, resolveBlockStatus(stagingArea, blockHash, true));
  if (resolved.Status != BlockStatus::StatusUTXOValid) {
    return Error::Newf(
        "block %s, has status '%s', and therefore can't restore it's UTXO set. Only blocks with "
        "status '%s' can be restored.",
        blockHash.String(), model::externalapi::String(resolved.Status),
        model::externalapi::String(BlockStatus::StatusUTXOValid));
  }
  // This has to follow the resolution, which stages the diff of a block that was still pending.
  QEL_ASSIGN_OR_RETURN(auto blockDiff, restorePastUTXO(stagingArea, blockHash));
  QEL_ASSIGN_OR_RETURN(auto virtualIterator,
                       deps_.consensusStateStore->VirtualUTXOSetIterator(db(), stagingArea));
  // The set is not built in memory first: the returned iterator takes over both the virtual's
  // iterator and the diff, and combines them.
  return utils::utxo::IteratorWithDiff(std::move(virtualIterator), std::move(blockDiff));
}

}  // namespace domain::consensus::processes::consensusstatemanager
