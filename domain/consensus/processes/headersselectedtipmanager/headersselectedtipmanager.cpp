/*
 * Keeps the selected tip of the header DAG and the index of its selected chain in step. A new
 * block is compared with the current tip by the GHOSTDAG order; if it wins, the traversal manager
 * works out the path between the two, the chain store takes that path and the tip store takes the
 * block. All changes go into the caller's staging area, so nothing lasts until the caller commits
 * it.
 */
#include "domain/consensus/processes/headersselectedtipmanager/headersselectedtipmanager.h"

#include <utility>

namespace domain::consensus::processes::headersselectedtipmanager {

namespace {

using model::DomainHash;
using model::StagingArea;
using util::errors::Result;

class headerTipsManager final : public model::HeadersSelectedTipManager {
 public:
  headerTipsManager(std::shared_ptr<model::DBReader> databaseContext,
                    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
                    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
                    std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore,
                    std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore)
      : databaseContext_(std::move(databaseContext)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        dagTraversalManager_(std::move(dagTraversalManager)),
        ghostdagManager_(std::move(ghostdagManager)),
        headersSelectedTipStore_(std::move(headersSelectedTipStore)),
        headersSelectedChainStore_(std::move(headersSelectedChainStore)) {}

  // Past the first block, blockHash needs GHOSTDAG data, staged or stored, because the comparison
  // reads it. Errors from the stores and managers are handed back unchanged.
  Result<void> AddHeaderTip(StagingArea& stagingArea, const DomainHash& blockHash) override {
    QEL_ASSIGN_OR_RETURN(bool hasTip,
                         headersSelectedTipStore_->Has(*databaseContext_, stagingArea));
    if (!hasTip) {
      // The first block of a new consensus starts the chain at index 0.
      headersSelectedTipStore_->Stage(stagingArea, blockHash);
      model::SelectedChainPath path;
      path.Added.push_back(blockHash);
      return headersSelectedChainStore_->Stage(*databaseContext_, stagingArea, path);
    }
    QEL_ASSIGN_OR_RETURN(
        auto tip, headersSelectedTipStore_->HeadersSelectedTip(*databaseContext_, stagingArea));
    // The greater blue work wins, then the greater hash, so the result does not depend on which
    // block came first. Adding the tip again, or a block below it, chooses the tip and stages
    // nothing.
    QEL_ASSIGN_OR_RETURN(auto chosen,
                         ghostdagManager_->ChooseSelectedParent(stagingArea, {tip, blockHash}));
    if (chosen == tip) return util::errors::Ok();
    // The path takes off the blocks above the point where both chains meet and adds those up to
    // blockHash. From tip C on G, A, B, C to Z on G, X, Y, Z it drops A, B and C and puts X, Y and
    // Z at indexes 1 to 3.
    QEL_ASSIGN_OR_RETURN(auto path,
                         dagTraversalManager_->CalculateChainPath(stagingArea, tip, blockHash));
    // The chain change is staged before the tip so that a refused change
    // leaves the area as it was.
    QEL_RETURN_IF_ERROR(headersSelectedChainStore_->Stage(*databaseContext_, stagingArea, path));
    headersSelectedTipStore_->Stage(stagingArea, blockHash);
    return util::errors::Ok();
  }

 private:
  std::shared_ptr<model::DBReader> databaseContext_;
  [[maybe_unused]] std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager_;
  std::shared_ptr<model::GHOSTDAGManager> ghostdagManager_;
  std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore_;
  std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore_;
};

}  // namespace

std::unique_ptr<model::HeadersSelectedTipManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
    std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore,
    std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore) {
  return std::make_unique<headerTipsManager>(
      std::move(databaseContext), std::move(dagTopologyManager), std::move(dagTraversalManager),
      std::move(ghostdagManager), std::move(headersSelectedTipStore),
      std::move(headersSelectedChainStore));
}

}  // namespace domain::consensus::processes::headersselectedtipmanager
