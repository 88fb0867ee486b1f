#include "domain/consensus/processes/difficultymanager/difficultymanager.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infrastructure/logger/logger.h"
#include "util/difficulty/difficulty.h"

namespace domain::consensus::processes::difficultymanager {

namespace {

using model::DomainHash;
using model::StagingArea;
using util::bigint::BigInt;
using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("DAA");
  return logger;
}

using model::BlockWindowEntry;
using window = std::vector<BlockWindowEntry>;

struct timeSpan {
  std::int64_t minTime;
  std::int64_t maxTime;
  std::size_t minIndex;  // the first block of the smallest time
  std::size_t minCount;  // how many blocks have it
};

// REQUIRES: a non-empty window. The greatest time starts from 0.
timeSpan minMaxTimestamps(const window& blocks) {
  timeSpan span{blocks.front().TimeInMilliseconds, 0, 0, 0};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::int64_t time = blocks[i].TimeInMilliseconds;
    span.maxTime = std::max(span.maxTime, time);
    if (time < span.minTime) {
      span.minTime = time;
      span.minIndex = i;
      span.minCount = 1;
    } else if (time == span.minTime) {
      ++span.minCount;
    }
  }
  return span;
}

class difficultyManager final : public model::DifficultyManager {
 public:
  difficultyManager(std::shared_ptr<model::DBReader> databaseContext,
                    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
                    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore,
                    std::shared_ptr<model::BlockHeaderStore> headerStore,
                    std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
                    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
                    DomainHash genesisHash, BigInt powMax, int difficultyAdjustmentWindowSize,
                    bool disableDifficultyAdjustment, util::mstime::Duration targetTimePerBlock,
                    std::uint32_t genesisBits, std::uint64_t pruningDepth)
      : databaseContext_(std::move(databaseContext)),
        ghostdagManager_(std::move(ghostdagManager)),
        ghostdagStore_(std::move(ghostdagStore)),
        headerStore_(std::move(headerStore)),
        daaBlocksStore_(std::move(daaBlocksStore)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        dagTraversalManager_(std::move(dagTraversalManager)),
        genesisHash_(genesisHash),
        powMax_(std::move(powMax)),
        difficultyAdjustmentWindowSize_(difficultyAdjustmentWindowSize),
        disableDifficultyAdjustment_(disableDifficultyAdjustment),
        targetTimePerBlock_(targetTimePerBlock),
        genesisBits_(genesisBits),
        pruningDepth_(pruningDepth) {
    QEL_CHECK(disableDifficultyAdjustment_ || targetTimeMilliseconds() >= 1,
              "the target time per block %s is below one millisecond",
              util::mstime::FormatDuration(targetTimePerBlock_));
  }

  Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash& startHash,
                                                       int windowSize) override {
    infrastructure::logger::ScopedExecutionTime m(log(), "EstimateNetworkHashesPerSecond");
    StagingArea stagingArea;
    if (windowSize < kMinEstimateWindowSize) {
      return Error::Newf(SourceLocation::current(),
                         "windowSize must be equal to or greater than %d", kMinEstimateWindowSize);
    }
    // The size comes from a remote caller and sizes the window heap, under
    // the consensus lock: nothing deeper than the pruning depth is kept
    // anyway, so a larger window is refused rather than allocated.
    if (static_cast<std::uint64_t>(windowSize) > pruningDepth_) {
      return Error::Newf(SourceLocation::current(),
                         "windowSize must not exceed the pruning depth %d", pruningDepth_);
    }
    QEL_ASSIGN_OR_RETURN(
        auto slice, dagTraversalManager_->BlockWindowEntries(stagingArea, startHash, windowSize));
    const window& blocks = *slice;
    if (blocks.empty()) return std::uint64_t{0};
    const timeSpan span = minMaxTimestamps(blocks);
    if (span.minTime == span.maxTime) {
      return Error::Newf(SourceLocation::current(),
                         "min window timestamp is equal to the max window timestamp");
    }
    // From the store, not from the window's entries: a trusted window's
    // entries carry the GHOSTDAG data that came with it.
    std::optional<BigInt> minWork, maxWork;
    for (const auto& block : blocks) {
      QEL_ASSIGN_OR_RETURN(auto data,
                           ghostdagStore_->Get(*databaseContext_, stagingArea, block.Hash, false));
      const BigInt& work = data->BlueWork();
      if (!minWork || work < *minWork) minWork = work;
      if (!maxWork || work > *maxWork) maxWork = work;
    }
    const std::int64_t seconds = (span.maxTime - span.minTime) / 1000;
    if (seconds == 0) return std::uint64_t{0};
    const BigInt rate = (*maxWork - *minWork) / BigInt(static_cast<std::uint64_t>(seconds));
    return rate.Uint64();
  }

  Result<std::uint32_t> RequiredDifficulty(StagingArea& stagingArea,
                                           const DomainHash& blockHash) override {
    // Without adjustment the answer is fixed: no window is built at all.
    if (disableDifficultyAdjustment_) return genesisBits_;
    QEL_ASSIGN_OR_RETURN(auto slice, dagTraversalManager_->BlockWindowEntries(
                                         stagingArea, blockHash, difficultyAdjustmentWindowSize_));
    return requiredBits(stagingArea, *slice);
  }

  Result<std::uint32_t> StageDAADataAndReturnRequiredDifficulty(
      StagingArea& stagingArea, const DomainHash& blockHash, bool isBlockWithTrustedData) override {
    infrastructure::logger::ScopedExecutionTime m(log(), "StageDAADataAndReturnRequiredDifficulty");
    QEL_ASSIGN_OR_RETURN(auto slice, dagTraversalManager_->BlockWindowEntries(
                                         stagingArea, blockHash, difficultyAdjustmentWindowSize_));
    // The bits are worked out before anything is staged, so that a failed
    // read stages nothing.
    QEL_ASSIGN_OR_RETURN(std::uint32_t bits, requiredBits(stagingArea, *slice));
    QEL_RETURN_IF_ERROR(
        stageDAAScoreAndAddedBlocks(stagingArea, blockHash, *slice, isBlockWithTrustedData));
    return bits;
  }

 private:
  std::int64_t targetTimeMilliseconds() const {
    return targetTimePerBlock_.count() / util::mstime::nanosecondsInMillisecond;
  }

  Result<void> stageDAAScoreAndAddedBlocks(StagingArea& stagingArea, const DomainHash& blockHash,
                                           const window& blocks, bool isBlockWithTrustedData) {
    infrastructure::logger::ScopedExecutionTime m(log(), "stageDAAScoreAndAddedBlocks");
    std::uint64_t daaScore = 0;
    std::vector<DomainHash> addedBlocks;
    if (blockHash == genesisHash_) {
      QEL_ASSIGN_OR_RETURN(auto genesis,
                           headerStore_->BlockHeader(*databaseContext_, stagingArea, genesisHash_));
      daaScore = genesis->DAAScore();
    } else {
      QEL_ASSIGN_OR_RETURN(auto data,
                           ghostdagStore_->Get(*databaseContext_, stagingArea, blockHash, false));
      std::unordered_set<DomainHash> mergeSet(data->MergeSetBlues().begin(),
                                              data->MergeSetBlues().end());
      mergeSet.insert(data->MergeSetReds().begin(), data->MergeSetReds().end());
      for (const auto& block : blocks) {
        if (addedBlocks.size() == mergeSet.size()) break;
        if (mergeSet.contains(block.Hash)) addedBlocks.push_back(block.Hash);
      }
      if (isBlockWithTrustedData) {
        QEL_ASSIGN_OR_RETURN(daaScore,
                             daaBlocksStore_->DAAScore(*databaseContext_, stagingArea, blockHash));
      } else {
        // Only damaged stored data leaves such a block without one; the other
        // managers report that as an error, not as a broken invariant.
        if (!data->SelectedParent().has_value()) {
          return util::errors::Error::Newf("block %s has no selected parent", blockHash.String());
        }
        QEL_ASSIGN_OR_RETURN(
            auto selectedParentScore,
            daaBlocksStore_->DAAScore(*databaseContext_, stagingArea, *data->SelectedParent()));
        daaScore = selectedParentScore + addedBlocks.size();
      }
    }
    daaBlocksStore_->StageDAAScore(stagingArea, blockHash, daaScore);
    daaBlocksStore_->StageBlockDAAAddedBlocks(stagingArea, blockHash, addedBlocks);
    return util::errors::Ok();
  }

  // new target = ⌊⌊⌊Σ targets ÷ (n − 1)⌋ × max(span, 1) ÷ T⌋ ÷ (n − 1)⌋ over
  // the window less its earliest block, T in whole milliseconds, capped at
  // powMax. The order of the divisions is part of consensus. Only with
  // adjustment on and a full window; otherwise the bits are the genesis's
  // whatever the window holds, and nothing is read.
  Result<std::uint32_t> requiredBits(StagingArea& stagingArea, const window& blocks) const {
    const std::size_t n = blocks.size();
    if (disableDifficultyAdjustment_ || n < 2 ||
        n < static_cast<std::size_t>(difficultyAdjustmentWindowSize_)) {
      return genesisBits_;
    }
    const timeSpan span = minMaxTimestamps(blocks);
    QEL_ASSIGN_OR_RETURN(std::size_t earliest, earliestBlock(stagingArea, blocks, span));

    BigInt sum = sumOfTargets(blocks, earliest);
    const BigInt count(static_cast<std::uint64_t>(n - 1));
    BigInt newTarget = sum / count;
    const std::int64_t timeSpanMs = std::max<std::int64_t>(span.maxTime - span.minTime, 1);
    newTarget *= BigInt(static_cast<std::uint64_t>(timeSpanMs));
    newTarget /= BigInt(static_cast<std::uint64_t>(targetTimeMilliseconds()));
    newTarget /= count;
    if (newTarget > powMax_) return util::difficulty::BigToCompact(powMax_);
    return util::difficulty::BigToCompact(newTarget);
  }

  // The block removed before averaging: the smallest time, then the smaller
  // header blue work, then the smaller hash, so that every node removes the
  // same block whatever order its window came in. Headers are read only
  // when several blocks share the smallest time.
  Result<std::size_t> earliestBlock(StagingArea& stagingArea, const window& blocks,
                                    const timeSpan& span) const {
    if (span.minCount <= 1) return span.minIndex;
    std::size_t best = span.minIndex;
    QEL_ASSIGN_OR_RETURN(auto bestHeader, headerStore_->BlockHeader(*databaseContext_, stagingArea,
                                                                    blocks[best].Hash));
    for (std::size_t i = span.minIndex + 1; i < blocks.size(); ++i) {
      if (blocks[i].TimeInMilliseconds != span.minTime) continue;
      QEL_ASSIGN_OR_RETURN(
          auto header, headerStore_->BlockHeader(*databaseContext_, stagingArea, blocks[i].Hash));
      const auto order = header->BlueWork() <=> bestHeader->BlueWork();
      if (order < 0 || (order == 0 && blocks[i].Hash < blocks[best].Hash)) {
        best = i;
        bestHeader = std::move(header);
      }
    }
    return best;
  }

  // The sum of the targets of every block but `skip`: in fixed limbs, or
  // with big integers when a target is out of their range.
  static BigInt sumOfTargets(const window& blocks, std::size_t skip) {
    util::difficulty::TargetSum fixed;
    bool inRange = true;
    for (std::size_t i = 0; i < blocks.size() && inRange; ++i) {
      if (i != skip) inRange = fixed.Add(blocks[i].Bits);
    }
    if (inRange) return fixed.Value();
    BigInt sum;
    BigInt target;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i == skip) continue;
      util::difficulty::CompactToBigWithDestination(blocks[i].Bits, target);
      sum += target;
    }
    return sum;
  }

  std::shared_ptr<model::DBReader> databaseContext_;
  [[maybe_unused]] std::shared_ptr<model::GHOSTDAGManager> ghostdagManager_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore_;
  std::shared_ptr<model::BlockHeaderStore> headerStore_;
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore_;
  [[maybe_unused]] std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager_;
  DomainHash genesisHash_;
  BigInt powMax_;
  int difficultyAdjustmentWindowSize_;
  bool disableDifficultyAdjustment_;
  util::mstime::Duration targetTimePerBlock_;
  std::uint32_t genesisBits_;
  std::uint64_t pruningDepth_;
};

}  // namespace

std::unique_ptr<model::DifficultyManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore,
    std::shared_ptr<model::BlockHeaderStore> headerStore,
    std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager, BigInt powMax,
    int difficultyAdjustmentWindowSize, bool disableDifficultyAdjustment,
    util::mstime::Duration targetTimePerBlock, DomainHash genesisHash, std::uint32_t genesisBits,
    std::uint64_t pruningDepth) {
  return std::make_unique<difficultyManager>(
      std::move(databaseContext), std::move(ghostdagManager), std::move(ghostdagStore),
      std::move(headerStore), std::move(daaBlocksStore), std::move(dagTopologyManager),
      std::move(dagTraversalManager), genesisHash, std::move(powMax),
      difficultyAdjustmentWindowSize, disableDifficultyAdjustment, targetTimePerBlock, genesisBits,
      pruningDepth);
}

}  // namespace domain::consensus::processes::difficultymanager
