// Choosing the virtual's parents among the tips.

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"

namespace domain::consensus::processes::consensusstatemanager {

using util::errors::Error;
using util::errors::Result;

// Builds the list of blocks the virtual will point to, starting from the given tips. The tips go
// into a heap, from which the best block with a valid UTXO status is taken as the selected parent;
// what is left in the heap supplies further candidates. A candidate is accepted if the blocks it
// newly brings in fit the merge set limit, otherwise one of its ancestors may take its place in
// the queue. Last, GHOSTDAG runs on the virtual with the chosen parents, and those that would
// break the merge depth bound are dropped. All steps work on one staging area.
Result<std::vector<DomainHash>> consensusStateManager::pickVirtualParents(
    StagingArea& stagingArea, const std::vector<DomainHash>& tips) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "pickVirtualParents");

  auto candidateHeap = deps_.dagTraversalManager->NewDownHeap(stagingArea);
  for (const auto& tip : tips) QEL_RETURN_IF_ERROR(candidateHeap->Push(tip));

  // This has to run before the candidates are drawn: it pops the selected parent and the blocks it
  // rejects off the heap and may push parents of rejected blocks, and the candidates below come
  // from what it leaves behind.
  QEL_ASSIGN_OR_RETURN(DomainHash selectedParent,
                       selectVirtualSelectedParent(stagingArea, *candidateHeap));
  log().Debugf("The selected parent of the virtual is: %s", selectedParent.String());

  const std::size_t maxBlockParents = deps_.maxBlockParents;
  const std::size_t maxCandidates = 3 * maxBlockParents;
  std::vector<DomainHash> candidates;
  candidates.reserve(maxCandidates);
  while (candidates.size() < maxCandidates && candidateHeap->Len() > 0) {
    candidates.push_back(candidateHeap->Pop());
  }

  // Try a few of the best and then a few of the worst, so that the virtual
  // also merges blocks that would otherwise never get a parent.
  if (maxBlockParents > 0 && candidates.size() >= maxBlockParents) {
    // The selected parent holds one slot, so m remain: the first m / 2 keep the best candidates
    // and the others are filled from the back. With maxBlockParents 10 and 30 candidates, m is 9
    // and indexes 4 to 8 trade places with 29 down to 25, so the queue starts with four of the
    // best and then five of the worst. A maximum of 0 is kept out above because m would wrap
    // around.
    const std::size_t m = maxBlockParents - 1;
    std::size_t end = candidates.size() - 1;
    for (std::size_t i = m / 2; i < m; ++i) {
      std::swap(candidates[i], candidates[end]);
      --end;
    }
  }

  std::vector<DomainHash> selectedVirtualParents{selectedParent};
  // Starts at 1 to count the selected parent; each accepted candidate then adds itself and its
  // newly merged ancestors.
  std::uint64_t mergeSetSize = 1;
  std::deque<DomainHash> queue(candidates.begin(), candidates.end());

  while (mergeSetSize < deps_.mergeSetSizeLimit && !queue.empty() &&
         selectedVirtualParents.size() < maxBlockParents) {
    const DomainHash candidate = queue.front();
    queue.pop_front();
    log().Debugf("Attempting to add %s to the virtual parents", candidate.String());

    QEL_ASSIGN_OR_RETURN(auto increase, mergeSetIncrease(stagingArea, candidate,
                                                         selectedVirtualParents, mergeSetSize));
    if (increase.CanBeParent) {
      selectedVirtualParents.push_back(candidate);
      mergeSetSize += increase.Increase;
      log().Debugf("Added block %s to the virtual parents", candidate.String());
      continue;
    }

    // NewCandidate is set whenever CanBeParent is false, so it can be dereferenced here. It is an
    // ancestor of the candidate that is not yet in the past of the chosen parents.
    const DomainHash& newCandidate = *increase.NewCandidate;
    std::vector<DomainHash> remaining(queue.begin(), queue.end());
    QEL_ASSIGN_OR_RETURN(bool covered, deps_.dagTopologyManager->IsAnyAncestorOf(
                                           stagingArea, remaining, newCandidate));
    // A queued block that lies in the past of the replacement will get its own turn, so the
    // replacement is dropped rather than queued beside its ancestor.
    if (covered) continue;
    // Queued descendants of the replacement must go too, or the queue could offer both a block and
    // its ancestor as parents. The replacement then waits at the back, behind the remaining
    // candidates.
    QEL_RETURN_IF_ERROR(removeHashesInFutureOf(stagingArea, remaining, newCandidate));
    remaining.push_back(newCandidate);
    queue.assign(remaining.begin(), remaining.end());
    log().Debugf("Block %s increases merge set too much, instead adding its ancestor %s",
                 candidate.String(), newCandidate.String());
  }

  QEL_ASSIGN_OR_RETURN(auto breaking,
                       boundedMergeBreakingParents(stagingArea, selectedVirtualParents));
  log().Tracef("The following parents are omitted for breaking the bounded merge set: %s",
               hashesString(breaking));
  for (const auto& parent : breaking) {
    // The last parent is moved into the gap, so a removal does not keep the order of the list.
    auto it = std::find(selectedVirtualParents.begin(), selectedVirtualParents.end(), parent);
    if (it == selectedVirtualParents.end()) continue;
    *it = selectedVirtualParents.back();
    selectedVirtualParents.pop_back();
  }

  log().Debugf("The virtual parents resolved to be: %s", hashesString(selectedVirtualParents));
  return selectedVirtualParents;
}

// Pops blocks from best to worst until one is StatusUTXOValid. A rejected block can open the way
// to its parents, so the search moves down the DAG when the tips themselves are unusable. The heap
// is changed for the caller: the returned block and the rejected ones are gone from it.
Result<DomainHash> consensusStateManager::selectVirtualSelectedParent(
    StagingArea& stagingArea, model::BlockHeap& candidateHeap) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "selectVirtualSelectedParent");

  std::unordered_set<DomainHash> disqualifiedCandidates;
  while (candidateHeap.Len() > 0) {
    const DomainHash candidate = candidateHeap.Pop();
    QEL_ASSIGN_OR_RETURN(BlockStatus status,
                         deps_.blockStatusStore->Get(db(), stagingArea, candidate));
    // Any other status rejects the block, including StatusUTXOPendingVerification, so the tips
    // need their status resolved beforehand to be eligible.
    if (status == BlockStatus::StatusUTXOValid) {
      log().Debugf("Block %s is valid. Returning it as the selected parent", candidate.String());
      return candidate;
    }
    log().Debugf("Block %s is not valid. Adding it to the disqualified set", candidate.String());
    disqualifiedCandidates.insert(candidate);

    QEL_ASSIGN_OR_RETURN(auto parents, deps_.dagTopologyManager->Parents(stagingArea, candidate));
    for (const auto& parent : parents) {
      // The root below the oldest blocks is no block and has no status.
      if (parent == model::VirtualGenesisBlockHash()) continue;
      QEL_ASSIGN_OR_RETURN(auto children, deps_.dagTopologyManager->Children(stagingArea, parent));
      bool allDisqualified = true;
      for (const auto& child : children) {
        // The virtual may be recorded as a child of this parent, but it is not a candidate and
        // would hold the parent back.
        if (child == model::VirtualBlockHash()) continue;
        QEL_ASSIGN_OR_RETURN(BlockStatus childStatus,
                             deps_.blockStatusStore->Get(db(), stagingArea, child));
        // Neither a header-only child nor an invalid one (its header came
        // first, its body failed) can ever be a candidate: waiting for it
        // would keep its valid parent out of the heap for good.
        if (childStatus == BlockStatus::StatusHeaderOnly ||
            childStatus == BlockStatus::StatusInvalid) {
          continue;
        }
        // One child that has not been rejected is enough to hold the parent back. If P has
        // children A and B and A is rejected first, P waits; it is pushed when B is rejected as
        // well, while a valid B is returned and already has P in its past.
        if (!disqualifiedCandidates.contains(child)) {
          allDisqualified = false;
          break;
        }
      }
      if (allDisqualified) {
        log().Debugf(
            "The disqualified set contains all the children of %s. Adding it to the candidate "
            "heap",
            parent.String());
        QEL_RETURN_IF_ERROR(candidateHeap.Push(parent));
      }
    }
  }
  // Reached when the heap runs dry, which includes a call with no tips.
  return Error::New("virtual has no valid parent candidates");
}

// Counts how many blocks the virtual's merge set would gain from the candidate, by walking
// breadth-first from its parents and leaving out what the chosen parents already have in their
// past. The walk stops as soon as the limit is passed, and the block that passed it is handed back
// as the replacement candidate.
Result<consensusStateManager::MergeSetIncrease> consensusStateManager::mergeSetIncrease(
    StagingArea& stagingArea, const DomainHash& candidate,
    const std::vector<DomainHash>& selectedVirtualParents, std::uint64_t mergeSetSize) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "mergeSetIncrease");

  QEL_ASSIGN_OR_RETURN(auto candidateParents,
                       deps_.dagTopologyManager->Parents(stagingArea, candidate));
  // Marking blocks when they are queued makes one that is reachable through several children count
  // once.
  std::unordered_set<DomainHash> visited(candidateParents.begin(), candidateParents.end());
  std::deque<DomainHash> queue(candidateParents.begin(), candidateParents.end());
  // The candidate itself is the first block added.
  std::uint64_t increase = 1;

  while (!queue.empty()) {
    const DomainHash current = queue.front();
    queue.pop_front();
    QEL_ASSIGN_OR_RETURN(bool inPast, deps_.dagTopologyManager->IsAncestorOfAny(
                                          stagingArea, current, selectedVirtualParents));
    // The ancestors of such a block are in that past as well, so the walk need not go below it.
    if (inPast) continue;
    ++increase;
    // Reaching the limit exactly is allowed. With a limit of 10 and mergeSetSize 8, the first new
    // ancestor makes increase 2 and the total 10; the second makes it 11 and is returned. The
    // increase reported then is the count so far, not the full one.
    if (mergeSetSize + increase > deps_.mergeSetSizeLimit) {
      log().Debugf("The merge set would increase by more than the limit with block %s",
                   candidate.String());
      return MergeSetIncrease{false, current, increase};
    }
    QEL_ASSIGN_OR_RETURN(auto parents, deps_.dagTopologyManager->Parents(stagingArea, current));
    for (const auto& parent : parents) {
      if (visited.insert(parent).second) queue.push_back(parent);
    }
  }
  log().Debugf("The resolved merge set size increase is: %d", increase);
  return MergeSetIncrease{true, std::nullopt, increase};
}

// Compacts the vector in place and keeps the order of the remaining hashes. Since kept does not
// run ahead of i, no unread entry is overwritten: if b of a, b, c is in the future of the
// ancestor, c moves to index 1 and the size becomes 2. An error midway leaves the vector partly
// compacted.
Result<void> consensusStateManager::removeHashesInFutureOf(StagingArea& stagingArea,
                                                           std::vector<DomainHash>& hashes,
                                                           const DomainHash& ancestor) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    QEL_ASSIGN_OR_RETURN(bool inFuture,
                         deps_.dagTopologyManager->IsAncestorOf(stagingArea, ancestor, hashes[i]));
    if (!inFuture) hashes[kept++] = hashes[i];
  }
  hashes.resize(kept);
  return util::errors::Ok();
}

// Returns the parents that would make the virtual merge blocks from below its merge depth root
// without a blue block to justify it. It finds the offending reds of the virtual's merge set
// first, then the parents that descend from them.
Result<std::vector<DomainHash>> consensusStateManager::boundedMergeBreakingParents(
    StagingArea& stagingArea, const std::vector<DomainHash>& parents) {
  infrastructure::logger::ScopedExecutionTime timer(log(), "boundedMergeBreakingParents");
  const DomainHash& virtualHash = model::VirtualBlockHash();

  log().Debugf("Temporarily setting virtual to all parents, so that we can run ghostdag on it");
  // The parents must be staged before GHOSTDAG runs, and the merge depth root and merge set read
  // below depend on both. The staged relation still names the full list on return, even for
  // parents reported as breaking.
  QEL_RETURN_IF_ERROR(deps_.dagTopologyManager->SetParents(stagingArea, virtualHash, parents));
  QEL_RETURN_IF_ERROR(deps_.ghostdagManager->GHOSTDAG(stagingArea, virtualHash));

  QEL_ASSIGN_OR_RETURN(DomainHash mergeDepthRoot,
                       deps_.mergeDepthManager->VirtualMergeDepthRoot(stagingArea));
  log().Debugf("The merge depth root of virtual is: %s", mergeDepthRoot.String());

  QEL_ASSIGN_OR_RETURN(auto kosherizing,
                       deps_.mergeDepthManager->NonBoundedMergeDepthViolatingBlues(
                           stagingArea, virtualHash, mergeDepthRoot));
  log().Debugf("The potentially kosherizing blocks are: %s", hashesString(kosherizing));

  QEL_ASSIGN_OR_RETURN(auto virtualData, ghostdagData(stagingArea, virtualHash));
  std::vector<DomainHash> badReds;
  for (const auto& red : virtualData->MergeSetReds()) {
    QEL_ASSIGN_OR_RETURN(bool rootInPast,
                         deps_.dagTopologyManager->IsAncestorOf(stagingArea, mergeDepthRoot, red));
    if (rootInPast) {
      log().Debugf(
          "Skipping red block %s because it has the virtual's merge depth root in its past",
          red.String());
      continue;
    }
    // A red without the root in its past is tolerated if it is an ancestor of at least one
    // kosherizing block. With no such blocks, it goes straight to the bad reds.
    bool kosher = false;
    for (const auto& block : kosherizing) {
      QEL_ASSIGN_OR_RETURN(kosher, deps_.dagTopologyManager->IsAncestorOf(stagingArea, red, block));
      if (kosher) break;
    }
    if (!kosher) {
      log().Debugf("Red block %s is not kosher. Adding it to the bad reds set", red.String());
      badReds.push_back(red);
    }
  }

  std::vector<DomainHash> breaking;
  for (const auto& parent : parents) {
    for (const auto& badRed : badReds) {
      QEL_ASSIGN_OR_RETURN(bool below,
                           deps_.dagTopologyManager->IsAncestorOf(stagingArea, badRed, parent));
      if (!below) continue;
      log().Debugf("Parent %s is a descendant of bad red %s", parent.String(), badRed.String());
      log().Debugf("Adding parent %s to the bounded merge breaking parents set", parent.String());
      breaking.push_back(parent);
      // One bad red is enough, and stopping here keeps a parent from being listed twice.
      break;
    }
  }
  return breaking;
}

}  // namespace domain::consensus::processes::consensusstatemanager
