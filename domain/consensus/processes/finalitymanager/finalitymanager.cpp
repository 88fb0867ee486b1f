/*
 * Finds a block's finality point by blue score: a block on its selected parent chain about
 * finalityDepth behind it, or one of two genesis hashes when the early checks rule such a block
 * out. A request is answered from the finality store if it can be; a miss leads to a calculation
 * whose result is staged under the block's hash. The virtual block skips the store and is
 * calculated on each request. The calculation continues from the selected parent's stored point,
 * so points are built up along the chain, parent before child.
 */
#include "domain/consensus/processes/finalitymanager/finalitymanager.h"

#include <utility>

#include "domain/consensus/database/database.h"
#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::finalitymanager {

namespace {

using model::StagingArea;
using model::externalapi::DomainHash;
using util::errors::Result;

// The static reference is initialised on the first call, so the subsystem is registered once and
// later calls reuse the same logger.
infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("BDAG");
  return logger;
}

class finalityManager final : public model::FinalityManager {
 public:
  finalityManager(std::shared_ptr<model::DBReader> databaseContext,
                  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                  std::shared_ptr<model::FinalityStore> finalityStore,
                  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                  std::shared_ptr<model::PruningStore> pruningStore, const DomainHash& genesisHash,
                  std::uint64_t finalityDepth)
      : databaseContext_(std::move(databaseContext)),
        dagTopologyManager_(std::move(dagTopologyManager)),
        finalityStore_(std::move(finalityStore)),
        ghostdagDataStore_(std::move(ghostdagDataStore)),
        pruningStore_(std::move(pruningStore)),
        genesisHash_(genesisHash),
        finalityDepth_(finalityDepth) {}

  Result<DomainHash> VirtualFinalityPoint(StagingArea& stagingArea) override {
    infrastructure::logger::ScopedTrace trace(log(), "virtualFinalityPoint start",
                                              "virtualFinalityPoint end");
    QEL_ASSIGN_OR_RETURN(DomainHash point,
                         calculateFinalityPoint(stagingArea, model::VirtualBlockHash(), false));
    log().Debugf("The current virtual finality block is: %s", point.String());
    return point;
  }

  // The virtual hash is diverted before the store lookup, and the trusted data flag is dropped for
  // it. Other blocks get their stored point, or have one calculated and staged.
  Result<DomainHash> FinalityPoint(StagingArea& stagingArea, const DomainHash& blockHash,
                                   bool isBlockWithTrustedData) override {
    infrastructure::logger::ScopedTrace trace(log(), "FinalityPoint start", "FinalityPoint end");
    if (blockHash == model::VirtualBlockHash()) return VirtualFinalityPoint(stagingArea);
    auto stored = finalityStore_->FinalityPoint(*databaseContext_, stagingArea, blockHash);
    if (stored.has_value()) return stored;
    log().Debugf("%s finality point not found in store - calculating", blockHash.String());
    // Only a not-found error means the point is still to be calculated; another store error goes
    // back to the caller, so a failed read isn't covered up by a newly staged point.
    if (!database::IsNotFoundError(stored.error())) return stored;
    return calculateAndStageFinalityPoint(stagingArea, blockHash, isBlockWithTrustedData);
  }

 private:
  Result<DomainHash> calculateAndStageFinalityPoint(StagingArea& stagingArea,
                                                    const DomainHash& blockHash,
                                                    bool isBlockWithTrustedData) {
    QEL_ASSIGN_OR_RETURN(DomainHash point,
                         calculateFinalityPoint(stagingArea, blockHash, isBlockWithTrustedData));
    // Reached only when the calculation succeeded, so a failure stages nothing. Children of this
    // block later start their own walk from this entry.
    finalityStore_->StageFinalityPoint(stagingArea, blockHash, point);
    return point;
  }

  Result<DomainHash> calculateFinalityPoint(StagingArea& stagingArea, const DomainHash& blockHash,
                                            bool isBlockWithTrustedData) {
    infrastructure::logger::ScopedTrace trace(log(), "calculateFinalityPoint start",
                                              "calculateFinalityPoint end");
    // A block with trusted data comes with no past to walk; the virtual
    // genesis lies on every chain, so every finality check against it passes.
    if (isBlockWithTrustedData) return model::VirtualGenesisBlockHash();

    QEL_ASSIGN_OR_RETURN(auto data,
                         ghostdagDataStore_->Get(*databaseContext_, stagingArea, blockHash, false));
    const std::uint64_t blueScore = data->BlueScore();
    // With a depth of 100, a score of 99 ends here and 100 goes on. This also keeps the unsigned
    // subtraction for requiredBlueScore from wrapping.
    if (blueScore < finalityDepth_) {
      log().Debugf("%s blue score lower then finality depth - returning genesis as finality point",
                   blockHash.String());
      return genesisHash_;
    }

    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                         pruningStore_->PruningPoint(*databaseContext_, stagingArea));
    QEL_ASSIGN_OR_RETURN(
        auto pruningPointData,
        ghostdagDataStore_->Get(*databaseContext_, stagingArea, pruningPoint, false));
    // Adding the depth to the pruning point's score, rather than subtracting the scores, avoids
    // wrapping when the pruning point has the higher one. With depth 100 and a pruning point at
    // 500, a block at 550 stops here, while one at 600 goes on.
    if (blueScore < pruningPointData->BlueScore() + finalityDepth_) {
      log().Debugf(
          "%s blue score less than finality distance over pruning point - returning virtual "
          "genesis as finality point",
          blockHash.String());
      return model::VirtualGenesisBlockHash();
    }
    // The walk below may start at the pruning point and steps along this block's selected chain,
    // so the pruning point has to lie on that chain.
    QEL_ASSIGN_OR_RETURN(bool pruningPointInChain, dagTopologyManager_->IsInSelectedParentChainOf(
                                                       stagingArea, pruningPoint, blockHash));
    if (!pruningPointInChain) {
      log().Debugf(
          "pruning point not in selected chain of %s - returning virtual genesis as finality "
          "point",
          blockHash.String());
      return model::VirtualGenesisBlockHash();
    }

    // The blue score check above leaves a selected parent: only the virtual
    // genesis has none, and its blue score is 0. Damaged stored data can
    // still lack one; the other managers report that as an error too.
    if (!data->SelectedParent().has_value()) {
      return util::errors::Error::Newf("block %s has no selected parent", blockHash.String());
    }
    const DomainHash& selectedParent = *data->SelectedParent();
    // Answered before the store read, so a child of genesis doesn't depend on genesis having a
    // stored point.
    if (selectedParent == genesisHash_) return genesisHash_;

    // The walk starts at the selected parent's point, so each block walks
    // only the chain blocks its own blue score step passed.
    QEL_ASSIGN_OR_RETURN(DomainHash current, finalityStore_->FinalityPoint(
                                                 *databaseContext_, stagingArea, selectedParent));
    // The virtual genesis is the marker staged by the early returns above, not a place to walk
    // from. The pruning point can replace it because the checks above showed it to be on the chain
    // and deep enough.
    if (current == model::VirtualGenesisBlockHash()) current = pruningPoint;

    const std::uint64_t requiredBlueScore = blueScore - finalityDepth_;
    log().Debugf("%s's finality point is the one having the highest blue score lower then %d",
                 blockHash.String(), requiredBlueScore);
    // Steps up the chain towards blockHash and keeps the last block before the required score is
    // reached. With score 250 and depth 100 the requirement is 150: from a start at 140 with chain
    // blocks at 145, 149 and 152 above, the result is the one at 149. The loop ends at blockHash
    // at the latest, since its own score meets the requirement.
    for (;;) {
      QEL_ASSIGN_OR_RETURN(DomainHash next, dagTopologyManager_->ChildInSelectedParentChainOf(
                                                stagingArea, current, blockHash));
      QEL_ASSIGN_OR_RETURN(auto nextData,
                           ghostdagDataStore_->Get(*databaseContext_, stagingArea, next, false));
      if (nextData->BlueScore() >= requiredBlueScore) break;
      current = next;
    }
    log().Debugf("%s's finality point is %s", blockHash.String(), current.String());
    return current;
  }

  std::shared_ptr<model::DBReader> databaseContext_;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager_;
  std::shared_ptr<model::FinalityStore> finalityStore_;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore_;
  std::shared_ptr<model::PruningStore> pruningStore_;
  DomainHash genesisHash_;
  // Measured as a difference in blue score, not as a number of chain blocks.
  std::uint64_t finalityDepth_;
};

}  // namespace

std::unique_ptr<model::FinalityManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::FinalityStore> finalityStore,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::PruningStore> pruningStore, const DomainHash& genesisHash,
    std::uint64_t finalityDepth) {
  return std::make_unique<finalityManager>(
      std::move(databaseContext), std::move(dagTopologyManager), std::move(finalityStore),
      std::move(ghostdagDataStore), std::move(pruningStore), genesisHash, finalityDepth);
}

}  // namespace domain::consensus::processes::finalitymanager
