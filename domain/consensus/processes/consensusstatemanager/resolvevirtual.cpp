// Moving the virtual toward the best pending tip, a bounded chunk at a time.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::consensusstatemanager {

using util::errors::Error;
using util::errors::Result;

Result<std::vector<DomainHash>> consensusStateManager::tipsInDecreasingGHOSTDAGParentSelectionOrder(
    StagingArea& stagingArea) {
  QEL_ASSIGN_OR_RETURN(auto tips, deps_.consensusStateStore->Tips(stagingArea, db()));
  std::vector<std::pair<DomainHash, model::externalapi::BlockGHOSTDAGDataPtr>> ranked;
  ranked.reserve(tips.size());
  for (const auto& tip : tips) {
    QEL_ASSIGN_OR_RETURN(auto data, ghostdagData(stagingArea, tip));
    ranked.emplace_back(tip, std::move(data));
  }
  // The order ChooseSelectedParent picks by, greatest first.
  std::stable_sort(ranked.begin(), ranked.end(), [this](const auto& a, const auto& b) {
    return deps_.ghostdagManager->Less(b.first, *b.second, a.first, *a.second);
  });
  std::vector<DomainHash> sorted;
  sorted.reserve(ranked.size());
  for (auto& entry : ranked) sorted.push_back(entry.first);
  return sorted;
}

Result<std::optional<consensusStateManager::PendingTip>> consensusStateManager::findNextPendingTip(
    StagingArea& stagingArea) {
  QEL_ASSIGN_OR_RETURN(auto tips, tipsInDecreasingGHOSTDAGParentSelectionOrder(stagingArea));
  for (const auto& tip : tips) {
    log().Debugf("Resolving tip %s", tip.String());
    QEL_ASSIGN_OR_RETURN(auto violation, isViolatingFinality(stagingArea, tip));
    if (violation.IsViolatingFinality) {
      if (violation.ShouldSendNotification) {
        log().Warnf("Skipping %s tip resolution because it violates finality", tip.String());
      }
      continue;
    }
    QEL_ASSIGN_OR_RETURN(BlockStatus status, deps_.blockStatusStore->Get(db(), stagingArea, tip));
    if (status == BlockStatus::StatusUTXOValid ||
        status == BlockStatus::StatusUTXOPendingVerification) {
      return std::optional<PendingTip>(PendingTip{tip, status});
    }
  }
  return std::optional<PendingTip>();
}

Result<std::vector<DomainHash>> consensusStateManager::getGHOSTDAGLowerTips(
    StagingArea& stagingArea, const DomainHash& pendingTip) {
  QEL_ASSIGN_OR_RETURN(auto tips, deps_.consensusStateStore->Tips(stagingArea, db()));
  std::vector<DomainHash> lower{pendingTip};
  for (const auto& tip : tips) {
    if (tip == pendingTip) continue;
    QEL_ASSIGN_OR_RETURN(DomainHash chosen, deps_.ghostdagManager->ChooseSelectedParent(
                                                stagingArea, {tip, pendingTip}));
    if (chosen == pendingTip) lower.push_back(tip);
  }
  return lower;
}

Result<model::ResolveVirtualResult> consensusStateManager::ResolveVirtual(
    std::uint64_t maxBlocksToResolve) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "csm.ResolveVirtual");

  StagingArea readStagingArea;
  QEL_ASSIGN_OR_RETURN(auto pending, findNextPendingTip(readStagingArea));
  if (!pending.has_value()) {
    log().Warnf("None of the DAG tips are valid");
    return model::ResolveVirtualResult{nullptr, true};
  }
  const DomainHash pendingTip = pending->Hash;

  QEL_ASSIGN_OR_RETURN(DomainHash previousSelectedParent, virtualSelectedParent(readStagingArea));
  if (pending->Status == BlockStatus::StatusUTXOValid && pendingTip == previousSelectedParent) {
    return model::ResolveVirtualResult{nullptr, true};
  }

  StagingArea resolveStagingArea;
  QEL_ASSIGN_OR_RETURN(auto unverified, getUnverifiedChainBlocks(resolveStagingArea, pendingTip));
  DomainHash processingPoint = pendingTip;
  // A chain whose tip cannot beat the current selected parent never heads the
  // virtual, at any length: it is resolved whole and the virtual parents are
  // then picked over all tips. Chunking it would either put the virtual on a
  // lighter chain or, with the beat check, fail on every later call.
  QEL_ASSIGN_OR_RETURN(bool tipBeats,
                       isNewSelectedTip(readStagingArea, pendingTip, previousSelectedParent));
  if (tipBeats && maxBlocksToResolve != 0 && unverified.size() > maxBlocksToResolve) {
    std::size_t position = unverified.size() - maxBlocksToResolve;
    for (;;) {
      processingPoint = unverified[position];
      QEL_ASSIGN_OR_RETURN(
          bool beats, isNewSelectedTip(readStagingArea, processingPoint, previousSelectedParent));
      if (beats) break;
      if (position == 0) {
        return Error::Newf(
            "Expecting the pending tip %s to overcome the previous selected parent %s",
            pendingTip.String(), previousSelectedParent.String());
      }
      --position;
    }
    log().Debugf("Has more than %d blocks to resolve. Setting the resolve processing point to %s",
                 maxBlocksToResolve, processingPoint.String());
  }

  QEL_ASSIGN_OR_RETURN(auto resolved,
                       resolveBlockStatus(resolveStagingArea, processingPoint, true));
  if (resolved.Status != BlockStatus::StatusUTXOValid) {
    // A disqualified processing point has no past UTXO set to put the
    // virtual on: keep its status, leave the virtual where it is and let the
    // next call look at the tips again, which no longer offer this chain.
    QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db(), resolveStagingArea));
    return model::ResolveVirtualResult{nullptr, false};
  }

  const bool isCompletelyResolved = processingPoint == pendingTip;

  // The processing point's status and the virtual moving onto it are
  // committed together, as a block's insertion commits them: apart, a stop
  // between the two would leave the old selected tip with a diff child and
  // the resolved blocks' diffs against a virtual UTXO set that never moved.
  // The reversal follows, in transactions of its own, as for an insertion.
  std::vector<DomainHash> virtualParents{processingPoint};
  if (isCompletelyResolved) {
    // Only a tip that beats the current selected parent may head the
    // virtual; otherwise its diff hangs off the current one and the usual
    // choice over all tips applies.
    std::vector<DomainHash> relevantTips;
    if (tipBeats) {
      QEL_ASSIGN_OR_RETURN(relevantTips, getGHOSTDAGLowerTips(resolveStagingArea, pendingTip));
    } else {
      QEL_ASSIGN_OR_RETURN(relevantTips, deps_.consensusStateStore->Tips(resolveStagingArea, db()));
    }
    log().Debugf("Picking virtual parents from relevant tips len: %d", relevantTips.size());
    QEL_ASSIGN_OR_RETURN(virtualParents, pickVirtualParents(resolveStagingArea, relevantTips));
    log().Debugf("Picked virtual parents: %s", hashesString(virtualParents));
  }

  QEL_ASSIGN_OR_RETURN(auto virtualUTXODiff,
                       updateVirtualWithParents(resolveStagingArea, virtualParents));
  QEL_ASSIGN_OR_RETURN(DomainHash newSelectedParent, virtualSelectedParent(resolveStagingArea));
  QEL_ASSIGN_OR_RETURN(auto chainChanges,
                       deps_.dagTraversalManager->CalculateChainPath(
                           resolveStagingArea, previousSelectedParent, newSelectedParent));
  QEL_ASSIGN_OR_RETURN(auto parents, deps_.dagTopologyManager->Parents(resolveStagingArea,
                                                                       model::VirtualBlockHash()));
  QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db(), resolveStagingArea));
  if (resolved.ReversalData.has_value()) {
    QEL_RETURN_IF_ERROR(ReverseUTXODiffs(processingPoint, *resolved.ReversalData));
  }

  auto changeSet = std::make_shared<model::VirtualChangeSet>();
  changeSet->VirtualSelectedParentChainChanges =
      std::make_shared<model::SelectedChainPath>(std::move(chainChanges));
  changeSet->VirtualUTXODiff = std::move(virtualUTXODiff);
  changeSet->VirtualParents = std::move(parents);
  return model::ResolveVirtualResult{std::move(changeSet), isCompletelyResolved};
}

}  // namespace domain::consensus::processes::consensusstatemanager
