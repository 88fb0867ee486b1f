#include "domain/consensus/processes/pastmediantimemanager/pastmediantimemanager.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace domain::consensus::processes::pastmediantimemanager {

namespace {

using model::DomainHash;
using model::StagingArea;
using util::errors::Result;

class pastMedianTimeManager final : public model::PastMedianTimeManager {
 public:
  pastMedianTimeManager(int timestampDeviationTolerance,
                        std::shared_ptr<model::DBReader> databaseContext,
                        std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
                        std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
                        std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                        DomainHash genesisHash)
      : timestampDeviationTolerance_(timestampDeviationTolerance),
        databaseContext_(std::move(databaseContext)),
        dagTraversalManager_(std::move(dagTraversalManager)),
        blockHeaderStore_(std::move(blockHeaderStore)),
        ghostdagDataStore_(std::move(ghostdagDataStore)),
        genesisHash_(genesisHash) {}

  void InvalidateVirtualPastMedianTimeCache() override { virtualPastMedianTimeCache_ = 0; }

  Result<std::int64_t> PastMedianTime(StagingArea& stagingArea,
                                      const DomainHash& blockHash) override {
    const bool isVirtual = blockHash == model::VirtualBlockHash();
    if (isVirtual && virtualPastMedianTimeCache_ != 0) return virtualPastMedianTimeCache_;

    QEL_ASSIGN_OR_RETURN(auto window,
                         dagTraversalManager_->BlockWindowEntries(
                             stagingArea, blockHash, 2 * timestampDeviationTolerance_ - 1));
    std::int64_t median = 0;
    if (window->empty()) {
      QEL_ASSIGN_OR_RETURN(auto genesis, blockHeaderStore_->BlockHeader(*databaseContext_,
                                                                        stagingArea, genesisHash_));
      median = genesis->TimeInMilliseconds();
    } else {
      // The window carries its blocks' header times.
      std::vector<std::int64_t> times;
      times.reserve(window->size());
      for (const auto& entry : *window) times.push_back(entry.TimeInMilliseconds);
      // Only the middle entry matters, and with equal times any of them is
      // the same value, so a partial sort gives what a full one would.
      const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
      std::nth_element(times.begin(), middle, times.end());
      median = *middle;
    }
    if (isVirtual) virtualPastMedianTimeCache_ = median;
    return median;
  }

 private:
  int timestampDeviationTolerance_;
  std::shared_ptr<model::DBReader> databaseContext_;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager_;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore_;
  [[maybe_unused]] std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  DomainHash genesisHash_;
  // The virtual's last value; 0 when empty.
  std::int64_t virtualPastMedianTimeCache_ = 0;
};

}  // namespace

std::unique_ptr<model::PastMedianTimeManager> New(
    int timestampDeviationTolerance, std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore, DomainHash genesisHash) {
  return std::make_unique<pastMedianTimeManager>(
      timestampDeviationTolerance, std::move(databaseContext), std::move(dagTraversalManager),
      std::move(blockHeaderStore), std::move(ghostdagDataStore), genesisHash);
}

}  // namespace domain::consensus::processes::pastmediantimemanager
