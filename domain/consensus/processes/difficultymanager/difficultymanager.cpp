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

struct difficultyBlock {
  std::int64_t timeInMilliseconds;
  std::uint32_t Bits;
  DomainHash hash;
  BigInt blueWork;
};

using blockWindow = std::vector<difficultyBlock>;

// Whether `a` is the earlier of two blocks for the minimum: the smaller
// time, then the smaller header blue work, then the smaller hash. Every node
// removes the same block this way, whatever order its window came in.
bool earlier(const difficultyBlock& a, const difficultyBlock& b) {
  if (a.timeInMilliseconds != b.timeInMilliseconds) {
    return a.timeInMilliseconds < b.timeInMilliseconds;
  }
  if (a.blueWork != b.blueWork) return a.blueWork < b.blueWork;
  return a.hash < b.hash;
}

struct timeSpan {
  std::int64_t minTime;
  std::int64_t maxTime;
  std::size_t minIndex;
};

// REQUIRES: a non-empty window.
timeSpan minMaxTimestamps(const blockWindow& window) {
  timeSpan span{std::numeric_limits<std::int64_t>::max(), 0, 0};
  for (std::size_t i = 0; i < window.size(); ++i) {
    const auto& block = window[i];
    span.maxTime = std::max(span.maxTime, block.timeInMilliseconds);
    if (i == 0 || earlier(block, window[span.minIndex])) {
      span.minIndex = i;
      span.minTime = block.timeInMilliseconds;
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
    QEL_ASSIGN_OR_RETURN(auto window, difficultyWindow(stagingArea, startHash, windowSize));
    if (window.empty()) return std::uint64_t{0};
    const timeSpan span = minMaxTimestamps(window);
    if (span.minTime == span.maxTime) {
      return Error::Newf(SourceLocation::current(),
                         "min window timestamp is equal to the max window timestamp");
    }
    std::optional<BigInt> minWork, maxWork;
    for (const auto& block : window) {
      QEL_ASSIGN_OR_RETURN(auto data,
                           ghostdagStore_->Get(*databaseContext_, stagingArea, block.hash, false));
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
    QEL_ASSIGN_OR_RETURN(
        auto windowHashes,
        dagTraversalManager_->BlockWindow(stagingArea, blockHash, difficultyAdjustmentWindowSize_));
    return requiredBitsOf(stagingArea, windowHashes);
  }

  Result<std::uint32_t> StageDAADataAndReturnRequiredDifficulty(
      StagingArea& stagingArea, const DomainHash& blockHash, bool isBlockWithTrustedData) override {
    infrastructure::logger::ScopedExecutionTime m(log(), "StageDAADataAndReturnRequiredDifficulty");
    QEL_ASSIGN_OR_RETURN(
        auto windowHashes,
        dagTraversalManager_->BlockWindow(stagingArea, blockHash, difficultyAdjustmentWindowSize_));
    // The headers are read before anything is staged, so that a failed read
    // stages nothing.
    std::optional<blockWindow> window;
    if (needsHeaders(windowHashes)) {
      QEL_ASSIGN_OR_RETURN(window, difficultyWindowOf(stagingArea, windowHashes));
    }
    QEL_RETURN_IF_ERROR(
        stageDAAScoreAndAddedBlocks(stagingArea, blockHash, windowHashes, isBlockWithTrustedData));
    if (!window) return genesisBits_;
    return requiredBits(std::move(*window));
  }

 private:
  std::int64_t targetTimeMilliseconds() const {
    return targetTimePerBlock_.count() / util::mstime::nanosecondsInMillisecond;
  }

  // Whether the bits depend on the window's headers: only with adjustment on
  // and a full window; otherwise they are the genesis's whatever the headers
  // hold, and reading them (a window's worth of store reads) is skipped.
  bool needsHeaders(const std::vector<DomainHash>& windowHashes) const {
    return !disableDifficultyAdjustment_ && windowHashes.size() >= 2 &&
           windowHashes.size() >= static_cast<std::size_t>(difficultyAdjustmentWindowSize_);
  }

  Result<std::uint32_t> requiredBitsOf(StagingArea& stagingArea,
                                       const std::vector<DomainHash>& windowHashes) {
    if (!needsHeaders(windowHashes)) return genesisBits_;
    QEL_ASSIGN_OR_RETURN(auto window, difficultyWindowOf(stagingArea, windowHashes));
    return requiredBits(std::move(window));
  }

  Result<blockWindow> difficultyWindow(StagingArea& stagingArea, const DomainHash& blockHash,
                                       int windowSize) {
    QEL_ASSIGN_OR_RETURN(auto hashes,
                         dagTraversalManager_->BlockWindow(stagingArea, blockHash, windowSize));
    return difficultyWindowOf(stagingArea, hashes);
  }

  Result<blockWindow> difficultyWindowOf(StagingArea& stagingArea,
                                         const std::vector<DomainHash>& hashes) {
    QEL_ASSIGN_OR_RETURN(auto headers,
                         headerStore_->BlockHeaders(*databaseContext_, stagingArea, hashes));
    blockWindow window;
    window.reserve(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const auto& header = *headers[i];
      window.push_back(difficultyBlock{header.TimeInMilliseconds(), header.Bits(), hashes[i],
                                       header.BlueWork()});
    }
    return window;
  }

  Result<void> stageDAAScoreAndAddedBlocks(StagingArea& stagingArea, const DomainHash& blockHash,
                                           const std::vector<DomainHash>& windowHashes,
                                           bool isBlockWithTrustedData) {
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
      for (const auto& hash : windowHashes) {
        if (addedBlocks.size() == mergeSet.size()) break;
        if (mergeSet.contains(hash)) addedBlocks.push_back(hash);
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
  // powMax. The order of the divisions is part of consensus.
  std::uint32_t requiredBits(blockWindow window) const {
    const std::size_t n = window.size();
    if (disableDifficultyAdjustment_ || n < 2 ||
        n < static_cast<std::size_t>(difficultyAdjustmentWindowSize_)) {
      return genesisBits_;
    }
    const timeSpan span = minMaxTimestamps(window);
    window[span.minIndex] = std::move(window.back());
    window.pop_back();

    const BigInt count(static_cast<std::uint64_t>(window.size()));
    BigInt sum;
    BigInt target;
    for (const auto& block : window) {
      util::difficulty::CompactToBigWithDestination(block.Bits, target);
      sum += target;
    }
    BigInt newTarget = sum / count;
    const std::int64_t timeSpanMs = std::max<std::int64_t>(span.maxTime - span.minTime, 1);
    newTarget *= BigInt(static_cast<std::uint64_t>(timeSpanMs));
    newTarget /= BigInt(static_cast<std::uint64_t>(targetTimeMilliseconds()));
    newTarget /= count;
    if (newTarget > powMax_) return util::difficulty::BigToCompact(powMax_);
    return util::difficulty::BigToCompact(newTarget);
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
