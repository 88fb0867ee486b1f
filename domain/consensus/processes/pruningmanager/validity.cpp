/*
 * Answers questions about the pruning point from the consensus stores: whether a block may serve
 * as one, whether the stored history of pruning points matches what headers claim, and whether a
 * peer's list conflicts with finality. It also gathers the block hashes that go with a pruning
 * point: its anticone, and the selected chain below a given block. The queries reach the stores
 * and managers through deps(), and read through a staging area that the caller passes in, except
 * for the anticone query, which makes its own. That query also keeps its last result in the
 * object, keyed by the pruning point.
 */
#include "domain/consensus/processes/pruningmanager/validity.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "domain/consensus/database/database.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::pruningmanager {

namespace {

using model::DomainHash;
using model::StagingArea;
using util::errors::Error;
using util::errors::Result;

infrastructure::logger::Logger& log() {
  // A function-local static is set up on first use, so registration does not depend on the
  // initialization order of other source files.
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("PRNM");
  return logger;
}

}  // namespace

const validityDeps& pruningPointValidity::deps() {
  // Covers the pointers only; genesisHash, pruningDepth and k are used as given.
  QEL_CHECK(deps_.databaseContext && deps_.pruningStore && deps_.headersSelectedTipStore &&
                deps_.ghostdagDataStore && deps_.blockHeaderStore && deps_.blockStatusStore &&
                deps_.dagTopologyManager && deps_.dagTraversalManager && deps_.finalityManager,
            "pruning manager made without one of the stores or managers of pruning point "
            "validity");
  return deps_;
}

// Genesis passes at once, whatever the depth. Any other block must lie on the selected parent
// chain of the headers selected tip and be at least pruningDepth below it in blue score. With a
// depth of 100 and a block score of 50, a tip score of 150 passes and 149 does not.
Result<bool> pruningPointValidity::IsValidPruningPoint(StagingArea& stagingArea,
                                                       const DomainHash& blockHash) {
  const auto& d = deps();
  if (blockHash == d.genesisHash) return true;
  auto& db = *d.databaseContext;
  QEL_ASSIGN_OR_RETURN(DomainHash tip,
                       d.headersSelectedTipStore->HeadersSelectedTip(db, stagingArea));
  QEL_ASSIGN_OR_RETURN(auto tipData, d.ghostdagDataStore->Get(db, stagingArea, tip, false));
  QEL_ASSIGN_OR_RETURN(
      bool inChain, d.dagTopologyManager->IsInSelectedParentChainOf(stagingArea, blockHash, tip));
  if (!inChain) return false;
  QEL_ASSIGN_OR_RETURN(auto blockData, d.ghostdagDataStore->Get(db, stagingArea, blockHash, false));
  // A block of the tip's chain has no greater blue score than the tip; the
  // sum form keeps the comparison from wrapping all the same.
  return tipData->BlueScore() >= blockData->BlueScore() + d.pruningDepth;
}

// Builds a queue of the pruning points named by headers from the tip down to the current pruning
// point, then matches it against the stored history from newest to oldest. Say the history is G,
// P1, P2 and the headers above P2 name P2, then P1. P2 matches and its header names P1, a repeat;
// P1 matches and its header adds G; G matches and leaves the queue empty, so the answer is true.
Result<bool> pruningPointValidity::ArePruningPointsInValidChain(StagingArea& stagingArea) {
  const auto& d = deps();
  auto& db = *d.databaseContext;
  QEL_ASSIGN_OR_RETURN(DomainHash lastPruningPoint, d.pruningStore->PruningPoint(db, stagingArea));
  QEL_ASSIGN_OR_RETURN(DomainHash tip,
                       d.headersSelectedTipStore->HeadersSelectedTip(db, stagingArea));

  // Compared at the front, extended at the back; consecutive repeats are
  // dropped as they are appended.
  std::deque<DomainHash> expected;
  auto appendNamed = [&expected](const DomainHash& named) {
    if (expected.empty() || expected.back() != named) expected.push_back(named);
  };

  DomainHash current = tip;
  while (current != lastPruningPoint) {
    QEL_ASSIGN_OR_RETURN(auto header, d.blockHeaderStore->BlockHeader(db, stagingArea, current));
    appendNamed(header->PruningPoint());
    QEL_ASSIGN_OR_RETURN(auto data, d.ghostdagDataStore->Get(db, stagingArea, current, false));
    const auto& selectedParent = data->SelectedParent();
    // The walk reached the bottom of the chain without meeting the pruning point. That is reported
    // as an error, not as false, because the stored state itself does not fit together.
    if (!selectedParent.has_value() || *selectedParent == model::VirtualGenesisBlockHash()) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "the pruning point %s is not in the selected chain of the headers "
                         "selected tip %s",
                         lastPruningPoint.String(), tip.String());
    }
    current = *selectedParent;
  }

  QEL_ASSIGN_OR_RETURN(std::uint64_t index,
                       d.pruningStore->CurrentPruningPointIndex(db, stagingArea));
  // The decrement inside the condition visits index down to 0 and lets an unsigned counter stop
  // after 0.
  for (std::uint64_t i = index + 1; i-- > 0;) {
    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                         d.pruningStore->PruningPointByIndex(db, stagingArea, i));
    QEL_ASSIGN_OR_RETURN(auto header,
                         d.blockHeaderStore->BlockHeader(db, stagingArea, pruningPoint));
    // Nothing left to compare with: the history holds more entries than
    // the headers name (or the tip is the pruning point itself).
    if (expected.empty()) return false;
    const DomainHash front = expected.front();
    expected.pop_front();
    if (front != pruningPoint) return false;
    // The oldest entry must be genesis and must use up the last claim; a leftover claim means the
    // headers name a point that the history lacks.
    if (i == 0) return expected.empty() && pruningPoint == d.genesisHash;
    appendNamed(header->PruningPoint());
  }
  // Index 0 returns inside the loop, so this is reached only if index + 1 wraps to zero and the
  // loop never runs.
  return false;
}

// Scans the list from its back and lets the first header whose block is known here decide; entries
// before it are not looked at. True means a violation: the finality point is not on that block's
// selected parent chain.
Result<bool> pruningPointValidity::ArePruningPointsViolatingFinality(
    StagingArea& stagingArea,
    const std::vector<model::externalapi::BlockHeaderPtr>& pruningPoints) {
  const auto& d = deps();
  auto& db = *d.databaseContext;
  QEL_ASSIGN_OR_RETURN(DomainHash virtualFinalityPoint,
                       d.finalityManager->VirtualFinalityPoint(stagingArea));
  // The finality point is taken from the virtual's finality point, not from the virtual itself, so
  // the test uses a point one finality step further back.
  QEL_ASSIGN_OR_RETURN(DomainHash finalityPoint,
                       d.finalityManager->FinalityPoint(stagingArea, virtualFinalityPoint, false));
  for (auto it = pruningPoints.rbegin(); it != pruningPoints.rend(); ++it) {
    const DomainHash hash = utils::consensushashing::HeaderHash(**it);
    QEL_ASSIGN_OR_RETURN(bool known, d.blockStatusStore->Exists(db, stagingArea, hash));
    if (!known) continue;
    QEL_ASSIGN_OR_RETURN(bool inChain, d.dagTopologyManager->IsInSelectedParentChainOf(
                                           stagingArea, finalityPoint, hash));
    return !inChain;
  }
  // Nothing in common with the peer's history: it cannot be shown to
  // agree with the node's finality.
  return true;
}

// Returns the pruning point first, then its anticone in ascending blue work.
Result<std::vector<DomainHash>> pruningPointValidity::PruningPointAndItsAnticone() {
  infrastructure::logger::ScopedTrace trace(log(), "PruningPointAndItsAnticone start",
                                            "PruningPointAndItsAnticone end");
  const auto& d = deps();
  auto& db = *d.databaseContext;
  StagingArea stagingArea;
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, d.pruningStore->PruningPoint(db, stagingArea));

  // The anticone is computed once per pruning point and reused until the stored point changes, so
  // blocks that join it later do not alter the answer.
  if (cachedPruningPoint_ != pruningPoint) {
    QEL_ASSIGN_OR_RETURN(auto anticone,
                         d.dagTraversalManager->AnticoneFromVirtualPOV(stagingArea, pruningPoint));
    // Blue work grows along every path, so ascending blue work lists a block
    // after everything in its past.
    std::vector<std::pair<util::bigint::BigInt, DomainHash>> byBlueWork;
    byBlueWork.reserve(anticone.size());
    for (const DomainHash& hash : anticone) {
      QEL_ASSIGN_OR_RETURN(auto header, d.blockHeaderStore->BlockHeader(db, stagingArea, hash));
      byBlueWork.emplace_back(header->BlueWork(), hash);
    }
    // Equal blue work keeps the order in which the traversal returned the blocks.
    std::stable_sort(byBlueWork.begin(), byBlueWork.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DomainHash> sorted;
    sorted.reserve(byBlueWork.size());
    for (auto& entry : byBlueWork) sorted.push_back(std::move(entry.second));
    // Both fields are set only after every step that can fail, so an early error return leaves the
    // former pair intact and matching.
    cachedPruningPoint_ = pruningPoint;
    cachedPruningPointAnticone_ = std::move(sorted);
  }

  std::vector<DomainHash> answer;
  answer.reserve(cachedPruningPointAnticone_.size() + 1);
  answer.push_back(pruningPoint);
  answer.insert(answer.end(), cachedPruningPointAnticone_.begin(),
                cachedPruningPointAnticone_.end());
  return answer;
}

// Walks selected parents from blockHash, itself included, and returns at most k + 1 hashes, newest
// first; with k = 2 that is the block and up to two ancestors.
Result<std::vector<DomainHash>> pruningPointValidity::TrustedBlockAssociatedGHOSTDAGDataBlockHashes(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  const auto& d = deps();
  auto& db = *d.databaseContext;
  const DomainHash& virtualGenesis = model::VirtualGenesisBlockHash();
  std::vector<DomainHash> answer;
  answer.reserve(static_cast<std::size_t>(d.k) + 1);

  DomainHash current = blockHash;
  bool isTrustedData = false;
  for (std::uint64_t i = 0; i <= static_cast<std::uint64_t>(d.k); ++i) {
    auto data = d.ghostdagDataStore->Get(db, stagingArea, current, isTrustedData);
    if (!data.has_value() && !isTrustedData && database::IsNotFoundError(data.error())) {
      // No regular data: the block came with trusted data, and so did
      // everything below it that the walk reaches.
      isTrustedData = true;
      data = d.ghostdagDataStore->Get(db, stagingArea, current, true);
    } else if (data.has_value() && !isTrustedData && (*data)->SelectedParent() == virtualGenesis) {
      // Regular data that gives the virtual genesis as selected parent would end the walk here, so
      // the trusted entry is read for the parent to follow. The flag stays set, and later steps
      // read trusted data directly.
      isTrustedData = true;
      data = d.ghostdagDataStore->Get(db, stagingArea, current, true);
    }
    // Covers a failed trusted read as well as a regular read that failed for a reason other than
    // not found.
    if (!data.has_value()) return data.error();

    answer.push_back(current);
    const auto& selectedParent = (*data)->SelectedParent();
    // The current hash is already in the answer, so a parent that is genesis or the virtual
    // genesis ends the walk without being listed. Genesis appears only when it is blockHash
    // itself.
    if (current == d.genesisHash || !selectedParent.has_value() ||
        *selectedParent == d.genesisHash || *selectedParent == virtualGenesis) {
      break;
    }
    current = *selectedParent;
  }
  return answer;
}

}  // namespace domain::consensus::processes::pruningmanager
