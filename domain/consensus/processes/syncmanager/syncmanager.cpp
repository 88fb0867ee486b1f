#include "domain/consensus/processes/syncmanager/syncmanager.h"

#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "domain/consensus/database/database.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::syncmanager {

namespace {

using model::StagingArea;
using model::externalapi::BlockLocator;
using model::externalapi::BlockStatus;
using model::externalapi::DomainHash;
using model::externalapi::HashesBetween;
using model::externalapi::SyncInfo;
using util::errors::Error;
using util::errors::Result;

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("SYNC");
  return logger;
}

// Doubling that stops at the largest value instead of wrapping to zero, so a
// step can never stop shrinking the distance it is subtracted from.
std::uint64_t doubled(std::uint64_t step) {
  return step > std::numeric_limits<std::uint64_t>::max() / 2
             ? std::numeric_limits<std::uint64_t>::max()
             : step * 2;
}

class syncManager final : public model::SyncManager {
 public:
  syncManager(std::shared_ptr<model::DBReader> databaseContext, DomainHash genesisBlockHash,
              std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
              std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
              std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
              std::shared_ptr<model::PruningManager> pruningManager,
              std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
              std::shared_ptr<model::BlockStatusStore> blockStatusStore,
              std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
              std::shared_ptr<model::BlockStore> blockStore,
              std::shared_ptr<model::PruningStore> pruningStore,
              std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore,
              std::uint64_t mergeSetSizeLimit)
      : databaseContext_(std::move(databaseContext)),
        genesisBlockHash_(genesisBlockHash),
        dagTraversalManager_(std::move(dagTraversalManager)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        ghostdagManager_(std::move(ghostdagManager)),
        pruningManager_(std::move(pruningManager)),
        ghostdagDataStore_(std::move(ghostdagDataStore)),
        blockStatusStore_(std::move(blockStatusStore)),
        blockHeaderStore_(std::move(blockHeaderStore)),
        blockStore_(std::move(blockStore)),
        pruningStore_(std::move(pruningStore)),
        headersSelectedChainStore_(std::move(headersSelectedChainStore)),
        mergeSetSizeLimit_(mergeSetSizeLimit) {}

  Result<BlockLocator> CreateBlockLocator(StagingArea& stagingArea, const DomainHash& lowHash,
                                          const DomainHash& highHash,
                                          std::uint32_t limit) override {
    infrastructure::logger::ScopedExecutionTime measure(log(),
                                                        "CreateBlockLocatorFromPruningPoint");
    return createBlockLocator(stagingArea, lowHash, highHash, limit);
  }

  Result<BlockLocator> CreateHeadersSelectedChainBlockLocator(StagingArea& stagingArea,
                                                              const DomainHash& lowHash,
                                                              const DomainHash& highHash) override {
    infrastructure::logger::ScopedExecutionTime measure(log(),
                                                        "CreateHeadersSelectedChainBlockLocator");
    return createHeadersSelectedChainBlockLocator(stagingArea, lowHash, highHash);
  }

  Result<std::vector<DomainHash>> GetAnticone(StagingArea& stagingArea, const DomainHash& blockHash,
                                              const DomainHash& contextHash,
                                              std::uint64_t maxBlocks) override {
    infrastructure::logger::ScopedExecutionTime measure(log(), "GetAnticone");
    QEL_ASSIGN_OR_RETURN(bool contextInPast,
                         dagTopologyManager_->IsAncestorOf(stagingArea, contextHash, blockHash));
    if (contextInPast) {
      return Error::Newf("expected block %s to not be in future of %s", blockHash.String(),
                         contextHash.String());
    }
    return dagTraversalManager_->AnticoneFromBlocks(stagingArea, {contextHash}, blockHash,
                                                    maxBlocks);
  }

  Result<HashesBetween> GetHashesBetween(StagingArea& stagingArea, const DomainHash& lowHash,
                                         const DomainHash& highHash,
                                         std::uint64_t maxBlocks) override {
    infrastructure::logger::ScopedExecutionTime measure(log(), "GetHashesBetween");
    return antiPastHashesBetween(stagingArea, lowHash, highHash, maxBlocks);
  }

  Result<std::vector<DomainHash>> GetMissingBlockBodyHashes(StagingArea& stagingArea,
                                                            const DomainHash& highHash) override {
    infrastructure::logger::ScopedExecutionTime measure(log(), "GetMissingBlockBodyHashes");
    return missingBlockBodyHashes(stagingArea, highHash);
  }

  Result<SyncInfo> GetSyncInfo(StagingArea& stagingArea) override {
    infrastructure::logger::ScopedExecutionTime measure(log(), "GetSyncInfo");
    return syncInfo(stagingArea);
  }

 private:
  Result<model::BlockGHOSTDAGDataPtr> ghostdagData(StagingArea& stagingArea,
                                                   const DomainHash& blockHash) {
    return ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false);
  }

  // Walks `highHash`'s selected chain from above `lowHash` up to `highHash`,
  // lowest first, until `visit` answers false. The iterator is closed on
  // every way out; its own failure to close is returned only when nothing
  // failed before it.
  Result<void> walkSelectedChainAbove(StagingArea& stagingArea, const DomainHash& lowHash,
                                      const DomainHash& highHash,
                                      const std::function<Result<bool>(const DomainHash&)>& visit) {
    QEL_ASSIGN_OR_RETURN(auto iterator, dagTraversalManager_->SelectedChildIterator(
                                            stagingArea, highHash, lowHash, false));
    Result<void> walked = [&]() -> Result<void> {
      for (bool ok = iterator->First(); ok; ok = iterator->Next()) {
        QEL_ASSIGN_OR_RETURN(DomainHash current, iterator->Get());
        QEL_ASSIGN_OR_RETURN(bool goOn, visit(current));
        if (!goOn) break;
      }
      return util::errors::Ok();
    }();
    Result<void> closed = iterator->Close();
    if (!walked.has_value()) return walked;
    return closed;
  }

  // The first block of `lowHash`'s selected chain, `lowHash` included, that
  // lies on `highHash`'s selected chain. The virtual genesis lies on every
  // chain, so only a chain cut off below (no selected parent) ends the
  // search without an answer.
  Result<DomainHash> findLowHashInHighHashSelectedParentChain(StagingArea& stagingArea,
                                                              const DomainHash& lowHash,
                                                              const DomainHash& highHash) {
    DomainHash current = lowHash;
    while (true) {
      QEL_ASSIGN_OR_RETURN(bool onChain, dagTopologyManager_->IsInSelectedParentChainOf(
                                             stagingArea, current, highHash));
      if (onChain) return current;
      QEL_ASSIGN_OR_RETURN(auto data, ghostdagData(stagingArea, current));
      if (!data->SelectedParent()) {
        return Error::Newf("%s is not in the selected parent chain of %s", lowHash.String(),
                           highHash.String());
      }
      current = *data->SelectedParent();
    }
  }

  Result<HashesBetween> antiPastHashesBetween(StagingArea& stagingArea, const DomainHash& lowHash,
                                              const DomainHash& highHash, std::uint64_t maxBlocks) {
    // A chain block's merge set holds up to the limit of blocks; with less
    // room than that plus the chain block itself the walk could not move.
    if (maxBlocks != 0 && maxBlocks <= mergeSetSizeLimit_) {
      return Error::Newf("maxBlocks (%d) MUST be >= MergeSetSizeLimit + 1 (%d)", maxBlocks,
                         mergeSetSizeLimit_ + 1);
    }

    // The walk runs up highHash's chain, so it starts where lowHash's chain
    // meets it; lowHash itself is kept to leave its past out.
    QEL_ASSIGN_OR_RETURN(DomainHash chainLow,
                         findLowHashInHighHashSelectedParentChain(stagingArea, lowHash, highHash));
    QEL_ASSIGN_OR_RETURN(auto lowData, ghostdagData(stagingArea, chainLow));
    QEL_ASSIGN_OR_RETURN(auto highData, ghostdagData(stagingArea, highHash));
    if (lowData->BlueScore() > highData->BlueScore()) {
      return Error::Newf("low hash blueScore > high hash blueScore (%d > %d)", lowData->BlueScore(),
                         highData->BlueScore());
    }

    HashesBetween answer;
    // The highest chain block whose merge set is in the answer; the walk's
    // start until the first one is taken, so that a stop before it never
    // claims highHash was reached.
    answer.ActualHighHash = chainLow;
    QEL_RETURN_IF_ERROR(walkSelectedChainAbove(
        stagingArea, chainLow, highHash, [&](const DomainHash& current) -> Result<bool> {
          // The sorted merge set is a topological order, and each chain
          // block is the selected parent in the merge set of the one above,
          // so concatenating them keeps the whole answer topological.
          QEL_ASSIGN_OR_RETURN(auto mergeSet,
                               ghostdagManager_->GetSortedMergeSet(stagingArea, current));
          if (maxBlocks != 0 && answer.Hashes.size() + mergeSet.size() > maxBlocks) {
            // Only a merge set above the limit can be too large for the
            // first step; answering nothing (or highHash) here would make a
            // caller that pages by the actual high hash stall or skip.
            if (answer.ActualHighHash == chainLow) {
              return Error::Newf("the merge set of %s holds %d blocks, more than maxBlocks (%d)",
                                 current.String(), mergeSet.size(), maxBlocks);
            }
            return false;
          }
          for (const DomainHash& blockHash : mergeSet) {
            QEL_ASSIGN_OR_RETURN(
                bool inLowPast, dagTopologyManager_->IsAncestorOf(stagingArea, blockHash, lowHash));
            if (!inLowPast) answer.Hashes.push_back(blockHash);
          }
          answer.ActualHighHash = current;
          return true;
        }));

    // The walk adds each chain block through the merge set above it, so the
    // highest one reached is added here.
    if (answer.ActualHighHash != chainLow) answer.Hashes.push_back(answer.ActualHighHash);
    return answer;
  }

  Result<std::vector<DomainHash>> missingBlockBodyHashes(StagingArea& stagingArea,
                                                         const DomainHash& highHash) {
    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                         pruningStore_->PruningPoint(*databaseContext_, stagingArea));

    // Bodies arrive along the chain, so the highest chain block with one is
    // where the walk for the missing ones starts.
    DomainHash low = pruningPoint;
    bool foundHeaderOnlyBlock = false;
    QEL_RETURN_IF_ERROR(walkSelectedChainAbove(
        stagingArea, pruningPoint, highHash, [&](const DomainHash& current) -> Result<bool> {
          QEL_ASSIGN_OR_RETURN(BlockStatus status,
                               blockStatusStore_->Get(*databaseContext_, stagingArea, current));
          if (status == BlockStatus::StatusHeaderOnly) {
            foundHeaderOnlyBlock = true;
            return false;
          }
          low = current;
          return true;
        }));
    if (!foundHeaderOnlyBlock) {
      if (low == highHash) return std::vector<DomainHash>{};
      log().Errorf("No header-only blocks between %s and %s", low.String(), highHash.String());
    }

    QEL_ASSIGN_OR_RETURN(auto between, antiPastHashesBetween(stagingArea, low, highHash, 0));
    std::vector<DomainHash> missing;
    for (const DomainHash& blockHash : between.Hashes) {
      QEL_ASSIGN_OR_RETURN(BlockStatus status,
                           blockStatusStore_->Get(*databaseContext_, stagingArea, blockHash));
      if (status == BlockStatus::StatusHeaderOnly) missing.push_back(blockHash);
    }
    return missing;
  }

  Result<BlockLocator> createBlockLocator(StagingArea& stagingArea, const DomainHash& lowHash,
                                          const DomainHash& highHash, std::uint32_t limit) {
    QEL_ASSIGN_OR_RETURN(auto lowData, ghostdagData(stagingArea, lowHash));
    const std::uint64_t lowBlueScore = lowData->BlueScore();
    auto notSameChain = [] {
      return Error::New("highHash and lowHash are not in the same selected parent chain.");
    };

    BlockLocator locator;
    DomainHash current = highHash;
    std::uint64_t step = 1;
    while (true) {
      locator.push_back(current);
      if (limit != 0 && locator.size() == limit) break;

      QEL_ASSIGN_OR_RETURN(auto currentData, ghostdagData(stagingArea, current));
      const std::uint64_t currentBlueScore = currentData->BlueScore();
      if (currentBlueScore <= lowBlueScore) {
        QEL_ASSIGN_OR_RETURN(bool onLowChain, dagTopologyManager_->IsInSelectedParentChainOf(
                                                  stagingArea, current, lowHash));
        if (!onLowChain) return notSameChain();
        break;
      }

      const std::uint64_t nextBlueScore =
          currentBlueScore < step || currentBlueScore - step < lowBlueScore
              ? lowBlueScore
              : currentBlueScore - step;
      QEL_ASSIGN_OR_RETURN(DomainHash next,
                           dagTraversalManager_->LowestChainBlockAboveOrEqualToBlueScore(
                               stagingArea, current, nextBlueScore));
      // The lowest chain block at or above lowHash's blue score is above it:
      // the chain skips that score, so lowHash is not on it. Going on would
      // add this block again and again without end.
      if (next == current && nextBlueScore == lowBlueScore) return notSameChain();
      current = next;
      step = doubled(step);
    }
    return locator;
  }

  // The block's index on the headers selected chain; a block off it fails
  // wrapping ErrBlockNotInSelectedParentChain with `what`.
  Result<std::uint64_t> chainIndex(StagingArea& stagingArea, const DomainHash& blockHash,
                                   const char* what) {
    auto index =
        headersSelectedChainStore_->GetIndexByHash(*databaseContext_, stagingArea, blockHash);
    if (!index.has_value() && database::IsNotFoundError(index.error())) {
      return model::ErrBlockNotInSelectedParentChain().Wrapf(
          "%s %s is not in selected parent chain", what, blockHash.String());
    }
    return index;
  }

  Result<BlockLocator> createHeadersSelectedChainBlockLocator(StagingArea& stagingArea,
                                                              const DomainHash& lowHash,
                                                              const DomainHash& highHash) {
    if (lowHash == genesisBlockHash_ && highHash == genesisBlockHash_) {
      return BlockLocator{genesisBlockHash_};
    }
    QEL_ASSIGN_OR_RETURN(std::uint64_t lowIndex, chainIndex(stagingArea, lowHash, "LowHash"));
    QEL_ASSIGN_OR_RETURN(std::uint64_t highIndex, chainIndex(stagingArea, highHash, "HighHash"));
    if (highIndex < lowIndex) {
      return Error::New("cannot build block locator while highHash is lower than lowHash");
    }

    BlockLocator locator;
    std::uint64_t current = highIndex;
    std::uint64_t step = 1;
    while (current > lowIndex) {
      QEL_ASSIGN_OR_RETURN(DomainHash blockHash, headersSelectedChainStore_->GetHashByIndex(
                                                     *databaseContext_, stagingArea, current));
      locator.push_back(blockHash);
      if (current < step) break;
      current -= step;
      step = doubled(step);
    }
    locator.push_back(lowHash);
    return locator;
  }

  Result<SyncInfo> syncInfo(StagingArea& stagingArea) {
    SyncInfo info;
    QEL_ASSIGN_OR_RETURN(info.HeaderCount, getHeaderCount(stagingArea));
    QEL_ASSIGN_OR_RETURN(info.BlockCount, getBlockCount(stagingArea));
    return info;
  }

  Result<std::uint64_t> getHeaderCount(StagingArea& stagingArea) {
    return blockHeaderStore_->Count(stagingArea);
  }

  Result<std::uint64_t> getBlockCount(StagingArea& stagingArea) {
    return blockStore_->Count(stagingArea);
  }

  std::shared_ptr<model::DBReader> databaseContext_;
  DomainHash genesisBlockHash_;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager_;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::GHOSTDAGManager> ghostdagManager_;
  // Kept alive for the wiring only.
  std::shared_ptr<model::PruningManager> pruningManager_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore_;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore_;
  std::shared_ptr<model::BlockStore> blockStore_;
  std::shared_ptr<model::PruningStore> pruningStore_;
  std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore_;
  std::uint64_t mergeSetSizeLimit_;
};

}  // namespace

std::unique_ptr<model::SyncManager> New(
    std::shared_ptr<model::DBReader> databaseContext, model::DomainHash genesisBlockHash,
    std::uint64_t mergeSetSizeLimit,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
    std::shared_ptr<model::PruningManager> pruningManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::BlockStatusStore> blockStatusStore,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
    std::shared_ptr<model::BlockStore> blockStore,
    std::shared_ptr<model::PruningStore> pruningStore,
    std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore) {
  return std::make_unique<syncManager>(
      std::move(databaseContext), genesisBlockHash, std::move(dagTraversalManager),
      std::move(dagTopologyManager), std::move(ghostdagManager), std::move(pruningManager),
      std::move(ghostdagDataStore), std::move(blockStatusStore), std::move(blockHeaderStore),
      std::move(blockStore), std::move(pruningStore), std::move(headersSelectedChainStore),
      mergeSetSizeLimit);
}

}  // namespace domain::consensus::processes::syncmanager
