#include "domain/consensus/processes/pruningmanager/pruningmanager.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/pruningmanager/validity.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::pruningmanager {

namespace {

using model::RollbackGuard;
using model::StagingArea;
using model::externalapi::BlockStatus;
using model::externalapi::DomainHash;
using model::externalapi::OutpointAndUTXOEntryPair;
using model::externalapi::UTXOSetIteratorCloser;
using UTXODiffPtr = std::shared_ptr<const model::externalapi::UTXODiff>;
using util::errors::Error;
using util::errors::Result;

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("PRNM");
  return logger;
}

// The walk of a block that is itself the low end: that block alone.
class blockIteratorFromOneBlock final : public model::BlockIterator {
 public:
  explicit blockIteratorFromOneBlock(const DomainHash& hash) : hash_(hash) {}

  bool First() override {
    checkOpen();
    return true;
  }
  bool Next() override {
    checkOpen();
    return false;
  }
  Result<DomainHash> Get() override {
    checkOpen();
    return hash_;
  }
  Result<void> Close() override {
    checkOpen();
    isClosed_ = true;
    return {};
  }

 private:
  void checkOpen() const {
    if (isClosed_) util::errors::Fatal("Tried using a closed blockIteratorFromOneBlock");
  }

  bool isClosed_ = false;
  DomainHash hash_;
};

// Closes the iterator on the ways out that return early; the normal way out
// closes it itself and reports a failure to close.
class iteratorCloser {
 public:
  explicit iteratorCloser(model::BlockIterator& iterator) : iterator_(iterator) {}
  ~iteratorCloser() {
    if (!closed_) (void)iterator_.Close();
  }
  iteratorCloser(const iteratorCloser&) = delete;
  iteratorCloser& operator=(const iteratorCloser&) = delete;
  Result<void> Close() {
    closed_ = true;
    return iterator_.Close();
  }

 private:
  model::BlockIterator& iterator_;
  bool closed_ = false;
};

struct nextPoints {
  DomainHash pruningPoint;
  DomainHash candidate;
};

class pruningManager final : public model::PruningManager {
 public:
  pruningManager(std::shared_ptr<model::DBManager> databaseContext,
                 std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
                 std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                 std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                 std::shared_ptr<model::PruningStore> pruningStore,
                 std::shared_ptr<model::BlockStore> blocksStore,
                 std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
                 std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore,
                 const DomainHash& genesisHash, std::uint64_t finalityInterval,
                 std::uint64_t pruningDepth, UTXOSetUpdateDeps updateDeps,
                 PruningPointValidityDeps answerDeps)
      : databaseContext_(std::move(databaseContext)),
        dagTraversalManager_(std::move(dagTraversalManager)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        ghostdagDataStore_(std::move(ghostdagDataStore)),
        pruningStore_(std::move(pruningStore)),
        blocksStore_(std::move(blocksStore)),
        blockHeaderStore_(std::move(blockHeaderStore)),
        reachabilityDataStore_(std::move(reachabilityDataStore)),
        genesisHash_(genesisHash),
        finalityInterval_(finalityInterval),
        pruningDepth_(pruningDepth),
        deps_(std::move(updateDeps)),
        validity_(validityDeps{databaseContext_, pruningStore_,
                               std::move(answerDeps.headersSelectedTipStore), ghostdagDataStore_,
                               blockHeaderStore_, deps_.blockStatusStore, dagTopologyManager_,
                               dagTraversalManager_, std::move(answerDeps.finalityManager),
                               genesisHash_, pruningDepth_, answerDeps.k}) {
    QEL_CHECK(finalityInterval_ != 0, "the finality interval must not be zero");
    QEL_CHECK(deps_.difficultyAdjustmentWindowSize >= 0,
              "the difficulty adjustment window size must not be negative");
  }

  Result<void> UpdatePruningPointByVirtual(StagingArea& stagingArea) override {
    infrastructure::logger::ScopedTrace trace(log(),
                                              "pruningManager.UpdatePruningPointByVirtual start",
                                              "pruningManager.UpdatePruningPointByVirtual end");
    auto& db = *databaseContext_;
    QEL_ASSIGN_OR_RETURN(bool hasPruningPoint, pruningStore_->HasPruningPoint(db, stagingArea));
    if (!hasPruningPoint) {
      QEL_ASSIGN_OR_RETURN(bool hasGenesis, blocksStore_->HasBlock(db, stagingArea, genesisHash_));
      if (hasGenesis) QEL_RETURN_IF_ERROR(savePruningPoint(stagingArea, genesisHash_));
      return {};
    }

    auto virtualRead = ghostdagDataStore_->Get(db, stagingArea, model::VirtualBlockHash(), false);
    if (!virtualRead.has_value()) {
      // A node taking a pruning point over has its pruning points before it
      // has a virtual (the virtual comes with the pruning point's UTXO set):
      // there is nothing to move yet, and a restart in between must start.
      if (database::IsNotFoundError(virtualRead.error())) return {};
      return virtualRead.error();
    }
    const auto& virtualData = *virtualRead;
    if (!virtualData->SelectedParent().has_value() ||
        *virtualData->SelectedParent() == genesisHash_) {
      return {};
    }

    QEL_ASSIGN_OR_RETURN(nextPoints next,
                         nextPruningPointAndCandidateByBlockHash(
                             stagingArea, *virtualData->SelectedParent(), std::nullopt, false));

    QEL_ASSIGN_OR_RETURN(DomainHash currentCandidate, pruningPointCandidate(stagingArea));
    if (next.candidate != currentCandidate) {
      log().Debugf("Staged a new pruning candidate, old: %s, new: %s", currentCandidate.String(),
                   next.candidate.String());
      pruningStore_->StagePruningPointCandidate(stagingArea, next.candidate);
    }

    QEL_ASSIGN_OR_RETURN(DomainHash currentPruningPoint,
                         pruningStore_->PruningPoint(db, stagingArea));
    if (next.pruningPoint != currentPruningPoint) {
      // The stored pruning point UTXO set is brought forward one pruning
      // point at a time; moving on before it caught up would leave it behind
      // by more than one step.
      QEL_ASSIGN_OR_RETURN(bool updating, pruningStore_->HadStartedUpdatingPruningPointUTXOSet(db));
      if (updating) {
        log().Debugf("Not moving the pruning point to %s before the UTXO set of %s is updated",
                     next.pruningPoint.String(), currentPruningPoint.String());
        return {};
      }
      QEL_ASSIGN_OR_RETURN(auto currentData,
                           ghostdagDataStore_->Get(db, stagingArea, currentPruningPoint, false));
      QEL_ASSIGN_OR_RETURN(auto newData,
                           ghostdagDataStore_->Get(db, stagingArea, next.pruningPoint, false));
      if (finalityScore(newData->BlueScore()) > finalityScore(currentData->BlueScore()) + 1) {
        return Error::New(
            "cannot advance pruning point by more than one finality interval at once");
      }
      log().Debugf("Moving pruning point from %s to %s", currentPruningPoint.String(),
                   next.pruningPoint.String());
      QEL_RETURN_IF_ERROR(savePruningPoint(stagingArea, next.pruningPoint));
    }
    return {};
  }

  Result<DomainHash> ExpectedHeaderPruningPoint(StagingArea& stagingArea,
                                                const DomainHash& blockHash) override {
    auto& db = *databaseContext_;
    QEL_ASSIGN_OR_RETURN(auto data, ghostdagDataStore_->Get(db, stagingArea, blockHash, false));
    if (!data->SelectedParent().has_value() || *data->SelectedParent() == genesisHash_) {
      return genesisHash_;
    }
    const DomainHash& selectedParent = *data->SelectedParent();
    QEL_ASSIGN_OR_RETURN(auto selectedParentHeader,
                         blockHeaderStore_->BlockHeader(db, stagingArea, selectedParent));
    const DomainHash namedBySelectedParent = selectedParentHeader->PruningPoint();
    QEL_ASSIGN_OR_RETURN(auto namedHeader,
                         blockHeaderStore_->BlockHeader(db, stagingArea, namedBySelectedParent));

    DomainHash answer = namedBySelectedParent;
    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, pruningStore_->PruningPoint(db, stagingArea));
    QEL_ASSIGN_OR_RETURN(bool pruningPointInChain, dagTopologyManager_->IsInSelectedParentChainOf(
                                                       stagingArea, pruningPoint, selectedParent));
    // Below this blue score the block cannot name a later pruning point than
    // its selected parent names.
    const std::uint64_t lowestScoreForNext =
        (finalityScore(namedHeader->BlueScore()) + 1) * finalityInterval_ + pruningDepth_;
    if (pruningPointInChain && data->BlueScore() >= lowestScoreForNext) {
      std::optional<DomainHash> suggestedLowHash;
      QEL_ASSIGN_OR_RETURN(bool hasReachability, reachabilityDataStore_->HasReachabilityData(
                                                     db, stagingArea, namedBySelectedParent));
      if (hasReachability) {
        QEL_ASSIGN_OR_RETURN(bool inFuture, dagTopologyManager_->IsAncestorOf(
                                                stagingArea, pruningPoint, namedBySelectedParent));
        if (inFuture) suggestedLowHash = namedBySelectedParent;
      }
      QEL_ASSIGN_OR_RETURN(nextPoints next, nextPruningPointAndCandidateByBlockHash(
                                                stagingArea, blockHash, suggestedLowHash, true));
      answer = next.pruningPoint;
    }

    QEL_ASSIGN_OR_RETURN(bool inDepth,
                         isPruningPointInPruningDepth(stagingArea, blockHash, answer));
    if (inDepth) return answer;

    QEL_ASSIGN_OR_RETURN(std::uint64_t index,
                         pruningStore_->CurrentPruningPointIndex(db, stagingArea));
    for (std::uint64_t i = index + 1; i-- > 0;) {
      QEL_ASSIGN_OR_RETURN(DomainHash entry,
                           pruningStore_->PruningPointByIndex(db, stagingArea, i));
      QEL_ASSIGN_OR_RETURN(bool entryInDepth,
                           isPruningPointInPruningDepth(stagingArea, blockHash, entry));
      if (entryInDepth) return entry;
    }
    return genesisHash_;
  }

  Result<void> UpdatePruningPointIfRequired() override {
    QEL_ASSIGN_OR_RETURN(bool required,
                         pruningStore_->HadStartedUpdatingPruningPointUTXOSet(*databaseContext_));
    if (!required) return {};
    log().Debugf("Pruning point UTXO set update is required");
    QEL_RETURN_IF_ERROR(updatePruningPoint());
    log().Debugf("Pruning point UTXO set updated");
    return {};
  }

  Result<void> AppendImportedPruningPointUTXOs(
      const std::vector<OutpointAndUTXOEntryPair>& outpointAndUTXOEntryPairs) override {
    QEL_ASSIGN_OR_RETURN(auto dbTx, databaseContext_->Begin());
    RollbackGuard rollback(*dbTx);
    std::unique_ptr<model::Multiset> multiset;
    auto stored = pruningStore_->ImportedPruningPointMultiset(*dbTx);
    if (stored.has_value()) {
      multiset = std::move(*stored);
    } else if (database::IsNotFoundError(stored.error())) {
      multiset = utils::multiset::New();
    } else {
      return stored.error();
    }
    for (const auto& pair : outpointAndUTXOEntryPairs) {
      QEL_ASSIGN_OR_RETURN(auto serialized,
                           utils::utxo::SerializeUTXO(*pair.UTXOEntry, pair.Outpoint));
      multiset->Add(serialized);
    }
    QEL_RETURN_IF_ERROR(pruningStore_->UpdateImportedPruningPointMultiset(*dbTx, *multiset));
    QEL_RETURN_IF_ERROR(
        pruningStore_->AppendImportedPruningPointUTXOs(*dbTx, outpointAndUTXOEntryPairs));
    return dbTx->Commit();
  }

  Result<void> ClearImportedPruningPointData() override {
    QEL_RETURN_IF_ERROR(pruningStore_->ClearImportedPruningPointMultiset(*databaseContext_));
    return pruningStore_->ClearImportedPruningPointUTXOs(*databaseContext_);
  }

  Result<void> PruneAllBlocksBelow(StagingArea& stagingArea,
                                   const DomainHash& pruningPointHash) override {
    infrastructure::logger::ScopedTrace trace(log(), "PruneAllBlocksBelow start",
                                              "PruneAllBlocksBelow end");
    QEL_ASSIGN_OR_RETURN(auto iterator, blocksStore_->AllBlockHashesIterator(*databaseContext_));
    iteratorCloser closer(*iterator);
    for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
      QEL_ASSIGN_OR_RETURN(DomainHash hash, iterator->Get());
      if (hash == pruningPointHash) continue;
      QEL_ASSIGN_OR_RETURN(bool below,
                           dagTopologyManager_->IsAncestorOf(stagingArea, hash, pruningPointHash));
      if (!below) continue;
      QEL_ASSIGN_OR_RETURN(bool alreadyPruned, deleteBlock(stagingArea, hash));
      (void)alreadyPruned;
    }
    return closer.Close();
  }

  Result<bool> IsValidPruningPoint(StagingArea& stagingArea, const DomainHash& blockHash) override {
    return validity_.IsValidPruningPoint(stagingArea, blockHash);
  }
  Result<bool> ArePruningPointsInValidChain(StagingArea& stagingArea) override {
    return validity_.ArePruningPointsInValidChain(stagingArea);
  }
  Result<bool> ArePruningPointsViolatingFinality(
      StagingArea& stagingArea,
      const std::vector<model::externalapi::BlockHeaderPtr>& pruningPoints) override {
    return validity_.ArePruningPointsViolatingFinality(stagingArea, pruningPoints);
  }
  Result<std::vector<DomainHash>> PruningPointAndItsAnticone() override {
    return validity_.PruningPointAndItsAnticone();
  }
  Result<std::vector<DomainHash>> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(
      StagingArea& stagingArea, const DomainHash& blockHash) override {
    return validity_.TrustedBlockAssociatedGHOSTDAGDataBlockHashes(stagingArea, blockHash);
  }

 private:
  // `forHeader`: the block is a header from a peer, so a chain that cannot
  // be walked is the header's fault, a rule error, and not the node's.
  Result<nextPoints> nextPruningPointAndCandidateByBlockHash(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const std::optional<DomainHash>& suggestedLowHash, bool forHeader) {
    infrastructure::logger::ScopedTrace trace(
        log(), "pruningManager.nextPruningPointAndCandidateByBlockHash start",
        "pruningManager.nextPruningPointAndCandidateByBlockHash end");
    auto& db = *databaseContext_;
    QEL_ASSIGN_OR_RETURN(DomainHash candidate, pruningPointCandidate(stagingArea));

    DomainHash lowHash = candidate;
    if (suggestedLowHash.has_value()) {
      QEL_ASSIGN_OR_RETURN(bool suggestedBelow, dagTopologyManager_->IsInSelectedParentChainOf(
                                                    stagingArea, *suggestedLowHash, candidate));
      if (!suggestedBelow) {
        QEL_ASSIGN_OR_RETURN(bool candidateBelow, dagTopologyManager_->IsInSelectedParentChainOf(
                                                      stagingArea, candidate, *suggestedLowHash));
        if (!candidateBelow) {
          return ruleerrors::ErrUnexpectedHeaderPruningPoint().Wrapf(
              util::errors::SourceLocation::current(),
              "suggested low hash %s is not on the same selected chain as the pruning candidate "
              "%s",
              suggestedLowHash->String(), candidate.String());
        }
        lowHash = *suggestedLowHash;
      }
    }

    QEL_ASSIGN_OR_RETURN(DomainHash currentPruningPoint,
                         pruningStore_->PruningPoint(db, stagingArea));
    QEL_ASSIGN_OR_RETURN(auto blockData,
                         ghostdagDataStore_->Get(db, stagingArea, blockHash, false));
    QEL_ASSIGN_OR_RETURN(auto pruningPointData,
                         ghostdagDataStore_->Get(db, stagingArea, currentPruningPoint, false));

    std::unique_ptr<model::BlockIterator> iterator;
    if (blockHash == lowHash) {
      iterator = std::make_unique<blockIteratorFromOneBlock>(lowHash);
    } else {
      if (!blockData->SelectedParent().has_value()) {
        return Error::Newf(util::errors::SourceLocation::current(),
                           "block %s has no selected parent to walk to", blockHash.String());
      }
      const DomainHash& selectedParent = *blockData->SelectedParent();
      if (forHeader) {
        QEL_ASSIGN_OR_RETURN(bool walkable, dagTopologyManager_->IsInSelectedParentChainOf(
                                                stagingArea, lowHash, selectedParent));
        if (!walkable) {
          return ruleerrors::ErrUnexpectedHeaderPruningPoint().Wrapf(
              util::errors::SourceLocation::current(),
              "pruning point walk start %s is not on the selected chain of %s", lowHash.String(),
              blockHash.String());
        }
      }
      QEL_ASSIGN_OR_RETURN(iterator, dagTraversalManager_->SelectedChildIterator(
                                         stagingArea, selectedParent, lowHash, true));
    }
    iteratorCloser closer(*iterator);

    nextPoints next{currentPruningPoint, candidate};
    std::uint64_t newPruningPointScore = finalityScore(pruningPointData->BlueScore());
    for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
      QEL_ASSIGN_OR_RETURN(DomainHash hash, iterator->Get());
      QEL_ASSIGN_OR_RETURN(auto data, ghostdagDataStore_->Get(db, stagingArea, hash, false));
      // Chain blocks below the block have lower blue scores; the sum form
      // keeps the comparison from wrapping.
      if (blockData->BlueScore() < data->BlueScore() + pruningDepth_) break;
      next.candidate = hash;
      const std::uint64_t score = finalityScore(data->BlueScore());
      if (score > newPruningPointScore) {
        next.pruningPoint = hash;
        newPruningPointScore = score;
      }
    }
    QEL_RETURN_IF_ERROR(closer.Close());
    return next;
  }

  // The pruning point UTXO set is written directly, one entry at a time, so
  // the stored set records the index of the pruning point it was last
  // brought to; each step from there is applied whole before that record
  // moves, and applying a step again gives the same set. The last step's
  // record, the deletion of the pruned blocks and the removal of the flag
  // are one transaction, so a stop anywhere leaves either the flag with a
  // set some step behind, or the finished update.
  Result<void> updatePruningPoint() {
    infrastructure::logger::ScopedTrace trace(log(), "updatePruningPoint start",
                                              "updatePruningPoint end");
    infrastructure::logger::LogMemoryStats(log(), "updatePruningPoint start");
    struct memoryAtEnd {
      ~memoryAtEnd() { infrastructure::logger::LogMemoryStats(log(), "updatePruningPoint end"); }
    } atEnd;
    auto& db = *databaseContext_;
    StagingArea stagingArea;

    log().Debugf("Getting the pruning point");
    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, pruningStore_->PruningPoint(db, stagingArea));
    QEL_ASSIGN_OR_RETURN(std::uint64_t currentIndex,
                         pruningStore_->CurrentPruningPointIndex(db, stagingArea));
    QEL_ASSIGN_OR_RETURN(std::optional<std::uint64_t> recordedIndex,
                         pruningStore_->PruningPointUTXOSetIndex(db));
    if (recordedIndex.has_value() && *recordedIndex > currentIndex) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "the stored pruning point UTXO set is of pruning point index %d, above "
                         "the current index %d",
                         *recordedIndex, currentIndex);
    }

    log().Debugf("Restoring the pruning point UTXO set");
    // A set with no record is that of the pruning point before the current
    // one, or, at the genesis, none yet.
    std::optional<std::uint64_t> fromIndex = recordedIndex;
    if (!fromIndex.has_value() && currentIndex > 0) fromIndex = currentIndex - 1;

    if (!fromIndex.has_value() || *fromIndex < currentIndex) {
      const std::uint64_t firstStep = fromIndex.has_value() ? *fromIndex + 1 : 0;
      for (std::uint64_t index = firstStep; index < currentIndex; ++index) {
        QEL_ASSIGN_OR_RETURN(UTXODiffPtr diff, stepDiff(stagingArea, index));
        log().Debugf("Updating the pruning point UTXO set");
        QEL_RETURN_IF_ERROR(pruningStore_->UpdatePruningPointUTXOSet(db, *diff));
        QEL_RETURN_IF_ERROR(pruningStore_->UpdatePruningPointUTXOSetIndex(db, index));
      }
      QEL_ASSIGN_OR_RETURN(UTXODiffPtr diff, stepDiff(stagingArea, currentIndex));
      if (deps_.shouldSanityCheckPruningUTXOSet && pruningPoint != genesisHash_) {
        // Checked before the set is written, so that a mismatch leaves the
        // stored set at the point its record names.
        QEL_RETURN_IF_ERROR(validateUTXOSetFitsCommitment(stagingArea, pruningPoint, *diff));
      }
      log().Debugf("Updating the pruning point UTXO set");
      QEL_RETURN_IF_ERROR(pruningStore_->UpdatePruningPointUTXOSet(db, *diff));
    }

    QEL_RETURN_IF_ERROR(deletePastBlocks(stagingArea, pruningPoint));
    QEL_ASSIGN_OR_RETURN(auto dbTx, db.Begin());
    RollbackGuard rollback(*dbTx);
    QEL_RETURN_IF_ERROR(stagingArea.Commit(*dbTx));
    QEL_RETURN_IF_ERROR(pruningStore_->UpdatePruningPointUTXOSetIndex(*dbTx, currentIndex));
    log().Debugf("Finishing updating the pruning point UTXO set");
    QEL_RETURN_IF_ERROR(pruningStore_->FinishUpdatingPruningPointUTXOSet(*dbTx));
    return dbTx->Commit();
  }

  // The diff from the UTXO set of the pruning point at `index` − 1 to that
  // of the one at `index`; at index 0, the genesis's whole past UTXO set.
  Result<UTXODiffPtr> stepDiff(StagingArea& stagingArea, std::uint64_t index) {
    auto diff = calculateDiffBetweenPreviousAndCurrentPruningPoints(stagingArea, index);
    if (diff.has_value()) return diff;
    log().Infof(
        "Calculating pruning points diff through utxo diff children failed %s. Falling back to "
        "calculation through acceptance data",
        diff.error().Message());
    return calculateDiffBetweenPreviousAndCurrentPruningPointsUsingAcceptanceData(stagingArea,
                                                                                  index);
  }

  // The pruning points at `index` − 1 and `index`, or the genesis's whole
  // past UTXO set as a diff when the latter is the genesis.
  struct stepPoints {
    DomainHash previous;
    DomainHash current;
    UTXODiffPtr genesisDiff;
  };

  Result<stepPoints> pointsOfStep(StagingArea& stagingArea, std::uint64_t index) {
    auto& db = *databaseContext_;
    stepPoints points;
    QEL_ASSIGN_OR_RETURN(points.current,
                         pruningStore_->PruningPointByIndex(db, stagingArea, index));
    if (points.current == genesisHash_) {
      QEL_ASSIGN_OR_RETURN(auto iterator, deps_.consensusStateManager->RestorePastUTXOSetIterator(
                                              stagingArea, genesisHash_));
      UTXOSetIteratorCloser closer(*iterator);
      utils::utxo::UTXOMap entries;
      for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
        QEL_ASSIGN_OR_RETURN(auto item, iterator->Get());
        entries.insert_or_assign(item.first, item.second);
      }
      QEL_RETURN_IF_ERROR(closer.Close());
      QEL_ASSIGN_OR_RETURN(points.genesisDiff,
                           utils::utxo::NewUTXODiffFromCollections(
                               utils::utxo::NewUTXOCollection(std::move(entries)),
                               utils::utxo::NewUTXOCollection()));
      return points;
    }
    if (index == 0) return Error::New("previous pruning point doesn't exist");
    QEL_ASSIGN_OR_RETURN(points.previous,
                         pruningStore_->PruningPointByIndex(db, stagingArea, index - 1));
    return points;
  }

  Result<UTXODiffPtr> calculateDiffBetweenPreviousAndCurrentPruningPoints(StagingArea& stagingArea,
                                                                          std::uint64_t index) {
    infrastructure::logger::ScopedTrace trace(
        log(), "pruningManager.calculateDiffBetweenPreviousAndCurrentPruningPoints start",
        "pruningManager.calculateDiffBetweenPreviousAndCurrentPruningPoints end");
    auto& db = *databaseContext_;
    QEL_ASSIGN_OR_RETURN(stepPoints points, pointsOfStep(stagingArea, index));
    if (points.genesisDiff) return points.genesisDiff;

    DomainHash current = points.current;
    DomainHash previous = points.previous;
    std::vector<DomainHash> fromCurrent;
    std::vector<DomainHash> fromPrevious;
    QEL_ASSIGN_OR_RETURN(auto currentData,
                         ghostdagDataStore_->Get(db, stagingArea, current, false));
    QEL_ASSIGN_OR_RETURN(auto previousData,
                         ghostdagDataStore_->Get(db, stagingArea, previous, false));
    while (true) {
      if (currentData->BlueWork() > previousData->BlueWork()) {
        fromPrevious.push_back(previous);
        QEL_ASSIGN_OR_RETURN(previous,
                             deps_.utxoDiffStore->UTXODiffChild(db, stagingArea, previous));
        QEL_ASSIGN_OR_RETURN(previousData,
                             ghostdagDataStore_->Get(db, stagingArea, previous, false));
      } else if (current == previous) {
        break;
      } else {
        fromCurrent.push_back(current);
        QEL_ASSIGN_OR_RETURN(current, deps_.utxoDiffStore->UTXODiffChild(db, stagingArea, current));
        QEL_ASSIGN_OR_RETURN(currentData, ghostdagDataStore_->Get(db, stagingArea, current, false));
      }
    }

    QEL_ASSIGN_OR_RETURN(auto toPrevious, diffAlong(stagingArea, fromPrevious));
    QEL_ASSIGN_OR_RETURN(auto toCurrent, diffAlong(stagingArea, fromCurrent));
    return toPrevious->DiffFrom(*toCurrent->ToImmutable());
  }

  // The stored diffs of the recorded blocks combined from the last recorded
  // (the one nearest the meeting block) to the first.
  Result<std::shared_ptr<model::externalapi::MutableUTXODiff>> diffAlong(
      StagingArea& stagingArea, const std::vector<DomainHash>& recorded) {
    auto diff = utils::utxo::NewMutableUTXODiff();
    for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
      QEL_ASSIGN_OR_RETURN(UTXODiffPtr blockDiff,
                           deps_.utxoDiffStore->UTXODiff(*databaseContext_, stagingArea, *it));
      QEL_RETURN_IF_ERROR(diff->WithDiffInPlace(*blockDiff));
    }
    return diff;
  }

  Result<UTXODiffPtr> calculateDiffBetweenPreviousAndCurrentPruningPointsUsingAcceptanceData(
      StagingArea& stagingArea, std::uint64_t index) {
    infrastructure::logger::ScopedTrace trace(
        log(),
        "pruningManager.calculateDiffBetweenPreviousAndCurrentPruningPoints__UsingAcceptanceData "
        "start",
        "pruningManager.calculateDiffBetweenPreviousAndCurrentPruningPoints__UsingAcceptanceData "
        "end");
    auto& db = *databaseContext_;
    QEL_ASSIGN_OR_RETURN(stepPoints points, pointsOfStep(stagingArea, index));
    if (points.genesisDiff) return points.genesisDiff;

    auto diff = utils::utxo::NewMutableUTXODiff();
    QEL_ASSIGN_OR_RETURN(auto iterator, dagTraversalManager_->SelectedChildIterator(
                                            stagingArea, points.current, points.previous, false));
    iteratorCloser closer(*iterator);
    for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
      QEL_ASSIGN_OR_RETURN(DomainHash hash, iterator->Get());
      QEL_ASSIGN_OR_RETURN(auto acceptanceData,
                           deps_.acceptanceDataStore->Get(db, stagingArea, hash));
      QEL_ASSIGN_OR_RETURN(auto header, blockHeaderStore_->BlockHeader(db, stagingArea, hash));
      for (const auto& blockAcceptance : acceptanceData) {
        for (const auto& txAcceptance : blockAcceptance->TransactionAcceptanceData) {
          if (!txAcceptance->IsAccepted) continue;
          QEL_RETURN_IF_ERROR(
              diff->AddTransaction(*withInputEntries(*txAcceptance), header->DAAScore()));
        }
      }
    }
    QEL_RETURN_IF_ERROR(closer.Close());
    return diff->ToImmutable();
  }

  // The accepted transaction with the entries of the outputs it spent on its
  // inputs, which the diff needs to remove them.
  static std::shared_ptr<const model::externalapi::DomainTransaction> withInputEntries(
      const model::externalapi::TransactionAcceptanceData& acceptance) {
    const auto& transaction = *acceptance.Transaction;
    bool complete = true;
    for (const auto& input : transaction.Inputs) complete = complete && input.UTXOEntry != nullptr;
    if (complete || acceptance.TransactionInputUTXOEntries.size() != transaction.Inputs.size()) {
      return acceptance.Transaction;
    }
    auto filled = std::make_shared<model::externalapi::DomainTransaction>(transaction.Clone());
    for (size_t i = 0; i < filled->Inputs.size(); ++i) {
      if (filled->Inputs[i].UTXOEntry == nullptr) {
        filled->Inputs[i].UTXOEntry = acceptance.TransactionInputUTXOEntries[i];
      }
    }
    return filled;
  }

  // Hashes the set the stored one becomes once `diff` is applied (removals
  // by outpoint, then additions), without writing it.
  Result<void> validateUTXOSetFitsCommitment(StagingArea& stagingArea,
                                             const DomainHash& pruningPointHash,
                                             const model::externalapi::UTXODiff& diff) {
    infrastructure::logger::ScopedTrace trace(log(),
                                              "pruningManager.validateUTXOSetFitsCommitment start",
                                              "pruningManager.validateUTXOSetFitsCommitment end");
    auto multiset = utils::multiset::New();
    QEL_ASSIGN_OR_RETURN(auto iterator, pruningStore_->PruningPointUTXOIterator(*databaseContext_));
    UTXOSetIteratorCloser closer(*iterator);
    for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
      QEL_ASSIGN_OR_RETURN(auto item, iterator->Get());
      if (diff.ToRemove().Contains(item.first) || diff.ToAdd().Contains(item.first)) continue;
      QEL_ASSIGN_OR_RETURN(auto serialized, utils::utxo::SerializeUTXO(*item.second, item.first));
      multiset->Add(serialized);
    }
    QEL_RETURN_IF_ERROR(closer.Close());
    Result<void> added = {};
    QEL_RETURN_IF_ERROR(utils::utxo::ForEachEntry(
        diff.ToAdd(), [&](const model::externalapi::DomainOutpoint& outpoint,
                          const model::externalapi::UTXOEntryPtr& entry) {
          auto serialized = utils::utxo::SerializeUTXO(*entry, outpoint);
          if (!serialized.has_value()) {
            added = serialized.error();
            return false;
          }
          multiset->Add(*serialized);
          return true;
        }));
    QEL_RETURN_IF_ERROR(added);

    QEL_ASSIGN_OR_RETURN(auto header, blockHeaderStore_->BlockHeader(*databaseContext_, stagingArea,
                                                                     pruningPointHash));
    const DomainHash calculated = multiset->Hash();
    if (calculated != header->UTXOCommitment()) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "Calculated UTXOSet for next pruning point %s doesn't match it's UTXO "
                         "commitment\nCalculated UTXOSet hash: %s. Commitment: %s",
                         pruningPointHash.String(), calculated.String(),
                         header->UTXOCommitment().String());
    }
    log().Debugf("Validated the pruning point %s UTXO commitment: %s", pruningPointHash.String(),
                 calculated.String());
    return {};
  }

  Result<void> deletePastBlocks(StagingArea& stagingArea, const DomainHash& pruningPoint) {
    infrastructure::logger::ScopedTrace trace(log(), "pruningManager.deletePastBlocks start",
                                              "pruningManager.deletePastBlocks end");
    auto queue = dagTraversalManager_->NewDownHeap(stagingArea);
    QEL_ASSIGN_OR_RETURN(auto virtualParents,
                         dagTopologyManager_->Parents(stagingArea, model::VirtualBlockHash()));
    QEL_ASSIGN_OR_RETURN(auto prunedTips, pruneTips(stagingArea, pruningPoint, virtualParents));
    QEL_RETURN_IF_ERROR(queue->PushSlice(prunedTips));
    QEL_ASSIGN_OR_RETURN(auto parents, dagTopologyManager_->Parents(stagingArea, pruningPoint));
    if (!onlyVirtualGenesis(parents)) QEL_RETURN_IF_ERROR(queue->PushSlice(parents));
    QEL_ASSIGN_OR_RETURN(auto blocksToKeep, calculateBlocksToKeep(stagingArea, pruningPoint));
    return deleteBlocksDownward(stagingArea, *queue, blocksToKeep);
  }

  static bool onlyVirtualGenesis(const std::vector<DomainHash>& parents) {
    return parents.size() == 1 && parents[0] == model::VirtualGenesisBlockHash();
  }

  Result<std::vector<DomainHash>> pruneTips(StagingArea& stagingArea,
                                            const DomainHash& pruningPoint,
                                            const std::vector<DomainHash>& virtualParents) {
    QEL_ASSIGN_OR_RETURN(auto tips,
                         deps_.consensusStateStore->Tips(stagingArea, *databaseContext_));
    std::vector<DomainHash> kept;
    std::vector<DomainHash> pruned;
    for (const DomainHash& tip : tips) {
      QEL_ASSIGN_OR_RETURN(bool keep, isInPruningFutureOrInVirtualPast(
                                          stagingArea, tip, pruningPoint, virtualParents));
      (keep ? kept : pruned).push_back(tip);
    }
    deps_.consensusStateStore->StageTips(stagingArea, kept);
    return pruned;
  }

  Result<bool> isInPruningFutureOrInVirtualPast(StagingArea& stagingArea, const DomainHash& block,
                                                const DomainHash& pruningPoint,
                                                const std::vector<DomainHash>& virtualParents) {
    QEL_ASSIGN_OR_RETURN(bool inFuture,
                         dagTopologyManager_->IsAncestorOf(stagingArea, pruningPoint, block));
    if (inFuture) return true;
    return dagTopologyManager_->IsAncestorOfAny(stagingArea, block, virtualParents);
  }

  Result<std::unordered_set<DomainHash>> calculateBlocksToKeep(StagingArea& stagingArea,
                                                               const DomainHash& pruningPoint) {
    QEL_ASSIGN_OR_RETURN(auto blocks,
                         dagTraversalManager_->AnticoneFromVirtualPOV(stagingArea, pruningPoint));
    blocks.push_back(pruningPoint);
    std::unordered_set<DomainHash> keep;
    for (const DomainHash& block : blocks) {
      keep.insert(block);
      QEL_ASSIGN_OR_RETURN(auto window,
                           dagTraversalManager_->BlockWindow(stagingArea, block,
                                                             deps_.difficultyAdjustmentWindowSize));
      keep.insert(window.begin(), window.end());
    }
    return keep;
  }

  Result<void> deleteBlocksDownward(StagingArea& stagingArea, model::BlockHeap& queue,
                                    const std::unordered_set<DomainHash>& blocksToKeep) {
    std::unordered_set<DomainHash> visited;
    while (queue.Len() > 0) {
      const DomainHash block = queue.Pop();
      if (!visited.insert(block).second) continue;
      if (!blocksToKeep.contains(block)) {
        QEL_ASSIGN_OR_RETURN(bool alreadyPruned, deleteBlock(stagingArea, block));
        // Its past was pruned with it.
        if (alreadyPruned) continue;
      }
      QEL_ASSIGN_OR_RETURN(auto parents, dagTopologyManager_->Parents(stagingArea, block));
      if (!onlyVirtualGenesis(parents)) QEL_RETURN_IF_ERROR(queue.PushSlice(parents));
    }
    return {};
  }

  Result<bool> deleteBlock(StagingArea& stagingArea, const DomainHash& blockHash) {
    QEL_ASSIGN_OR_RETURN(BlockStatus status,
                         deps_.blockStatusStore->Get(*databaseContext_, stagingArea, blockHash));
    if (status == BlockStatus::StatusHeaderOnly) return true;
    deps_.blockStatusStore->Stage(stagingArea, blockHash, BlockStatus::StatusHeaderOnly);
    if (!deps_.isArchivalNode) {
      deps_.multiSetStore->Delete(stagingArea, blockHash);
      deps_.acceptanceDataStore->Delete(stagingArea, blockHash);
      blocksStore_->Delete(stagingArea, blockHash);
      deps_.utxoDiffStore->Delete(stagingArea, blockHash);
      deps_.daaBlocksStore->Delete(stagingArea, blockHash);
    }
    return false;
  }

  Result<DomainHash> pruningPointCandidate(StagingArea& stagingArea) {
    QEL_ASSIGN_OR_RETURN(bool has,
                         pruningStore_->HasPruningPointCandidate(*databaseContext_, stagingArea));
    if (!has) return genesisHash_;
    return pruningStore_->PruningPointCandidate(*databaseContext_, stagingArea);
  }

  Result<void> savePruningPoint(StagingArea& stagingArea, const DomainHash& pruningPointHash) {
    infrastructure::logger::ScopedTrace trace(log(), "pruningManager.savePruningPoint start",
                                              "pruningManager.savePruningPoint end");
    QEL_RETURN_IF_ERROR(
        pruningStore_->StagePruningPoint(*databaseContext_, stagingArea, pruningPointHash));
    pruningStore_->StageStartUpdatingPruningPointUTXOSet(stagingArea);
    return {};
  }

  Result<bool> isPruningPointInPruningDepth(StagingArea& stagingArea, const DomainHash& blockHash,
                                            const DomainHash& pruningPoint) {
    QEL_ASSIGN_OR_RETURN(
        auto header, blockHeaderStore_->BlockHeader(*databaseContext_, stagingArea, pruningPoint));
    QEL_ASSIGN_OR_RETURN(auto data,
                         ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false));
    return data->BlueScore() >= header->BlueScore() + pruningDepth_;
  }

  std::uint64_t finalityScore(std::uint64_t blueScore) const {
    return blueScore / finalityInterval_;
  }

  std::shared_ptr<model::DBManager> databaseContext_;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager_;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  std::shared_ptr<model::PruningStore> pruningStore_;
  std::shared_ptr<model::BlockStore> blocksStore_;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore_;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore_;
  DomainHash genesisHash_;
  std::uint64_t finalityInterval_;
  std::uint64_t pruningDepth_;
  UTXOSetUpdateDeps deps_;
  pruningPointValidity validity_;
};

}  // namespace

std::unique_ptr<model::PruningManager> New(
    std::shared_ptr<model::DBManager> databaseContext,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::PruningStore> pruningStore,
    std::shared_ptr<model::BlockStore> blocksStore,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore,
    const DomainHash& genesisHash, std::uint64_t finalityInterval, std::uint64_t pruningDepth,
    UTXOSetUpdateDeps updateDeps, PruningPointValidityDeps validityDeps) {
  return std::make_unique<pruningManager>(
      std::move(databaseContext), std::move(dagTraversalManager), std::move(dagTopologyManager),
      std::move(ghostdagDataStore), std::move(pruningStore), std::move(blocksStore),
      std::move(blockHeaderStore), std::move(reachabilityDataStore), genesisHash, finalityInterval,
      pruningDepth, std::move(updateDeps), std::move(validityDeps));
}

}  // namespace domain::consensus::processes::pruningmanager
