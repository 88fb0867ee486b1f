#include "domain/consensus/processes/pruningmanager/pruningmanager.h"

#include <optional>
#include <utility>

#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::pruningmanager {

namespace {

using model::StagingArea;
using model::externalapi::DomainHash;
using util::errors::Error;
using util::errors::Result;

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("PRNM");
  return logger;
}

// Logs "<label> start" and, on every way out, "<label> end".
class traceScope {
 public:
  explicit traceScope(const char* label) : label_(label) { log().Tracef("%s start", label_); }
  ~traceScope() { log().Tracef("%s end", label_); }
  traceScope(const traceScope&) = delete;
  traceScope& operator=(const traceScope&) = delete;

 private:
  const char* label_;
};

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
                 std::uint64_t pruningDepth)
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
        pruningDepth_(pruningDepth) {
    QEL_CHECK(finalityInterval_ != 0, "the finality interval must not be zero");
  }

  Result<void> UpdatePruningPointByVirtual(StagingArea& stagingArea) override {
    traceScope trace("pruningManager.UpdatePruningPointByVirtual");
    auto& db = *databaseContext_;
    QEL_ASSIGN_OR_RETURN(bool hasPruningPoint, pruningStore_->HasPruningPoint(db, stagingArea));
    if (!hasPruningPoint) {
      QEL_ASSIGN_OR_RETURN(bool hasGenesis, blocksStore_->HasBlock(db, stagingArea, genesisHash_));
      if (hasGenesis) QEL_RETURN_IF_ERROR(savePruningPoint(stagingArea, genesisHash_));
      return {};
    }

    QEL_ASSIGN_OR_RETURN(auto virtualData, ghostdagDataStore_->Get(
                                               db, stagingArea, model::VirtualBlockHash(), false));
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

 private:
  // `forHeader`: the block is a header from a peer, so a chain that cannot
  // be walked is the header's fault, a rule error, and not the node's.
  Result<nextPoints> nextPruningPointAndCandidateByBlockHash(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const std::optional<DomainHash>& suggestedLowHash, bool forHeader) {
    traceScope trace("pruningManager.nextPruningPointAndCandidateByBlockHash");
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

  Result<DomainHash> pruningPointCandidate(StagingArea& stagingArea) {
    QEL_ASSIGN_OR_RETURN(bool has,
                         pruningStore_->HasPruningPointCandidate(*databaseContext_, stagingArea));
    if (!has) return genesisHash_;
    return pruningStore_->PruningPointCandidate(*databaseContext_, stagingArea);
  }

  Result<void> savePruningPoint(StagingArea& stagingArea, const DomainHash& pruningPointHash) {
    traceScope trace("pruningManager.savePruningPoint");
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
    const DomainHash& genesisHash, std::uint64_t finalityInterval, std::uint64_t pruningDepth) {
  return std::make_unique<pruningManager>(
      std::move(databaseContext), std::move(dagTraversalManager), std::move(dagTopologyManager),
      std::move(ghostdagDataStore), std::move(pruningStore), std::move(blocksStore),
      std::move(blockHeaderStore), std::move(reachabilityDataStore), genesisHash, finalityInterval,
      pruningDepth);
}

}  // namespace domain::consensus::processes::pruningmanager
