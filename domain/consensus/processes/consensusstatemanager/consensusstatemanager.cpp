/*
 * Constructs the consensus state manager and supplies the small helpers its other methods share.
 * The constructor takes over the dependencies and checks them once, and later calls reach stores
 * and managers through them. Reads of the virtual's selected parent go through its GHOSTDAG data
 * in the staging area, so the answer changes as soon as new data for the virtual is staged.
 */
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager.h"

#include <utility>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager_impl.h"
#include "domain/consensus/processes/consensusstatemanager/log.h"

namespace domain::consensus::processes::consensusstatemanager {

// The static reference is initialised on the first call, so the subsystem is registered once and
// does not depend on the initialisation order of other globals.
infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("BDAG");
  return logger;
}

consensusStateManager::consensusStateManager(Dependencies deps) : deps_(std::move(deps)) {
  // Checks the member, not the parameter, which has been moved from by now. Methods rely on this
  // and dereference these pointers without testing them.
  QEL_CHECK(deps_.databaseContext && deps_.ghostdagManager && deps_.dagTopologyManager &&
                deps_.dagTraversalManager && deps_.pastMedianTimeManager &&
                deps_.transactionValidator && deps_.coinbaseManager && deps_.mergeDepthManager &&
                deps_.finalityManager && deps_.difficultyManager,
            "consensus state manager made without one of its managers");
  QEL_CHECK(deps_.blockStatusStore && deps_.ghostdagDataStore && deps_.consensusStateStore &&
                deps_.multisetStore && deps_.blockStore && deps_.utxoDiffStore &&
                deps_.blockRelationStore && deps_.acceptanceDataStore && deps_.blockHeaderStore &&
                deps_.headersSelectedTipStore && deps_.pruningStore && deps_.daaBlocksStore,
            "consensus state manager made without one of its stores");
}

std::unique_ptr<model::ConsensusStateManager> New(Dependencies dependencies) {
  return std::make_unique<consensusStateManager>(std::move(dependencies));
}

// Passing no child does not clear one that is already stored, so a caller that needs the block to
// have none must make sure of that first.
void consensusStateManager::stageDiff(StagingArea& stagingArea, const DomainHash& blockHash,
                                      UTXODiffPtr utxoDiff,
                                      const std::optional<DomainHash>& utxoDiffChild) {
  log().Tracef("stageDiff start for block %s", blockHash.String());
  deps_.utxoDiffStore->Stage(stagingArea, blockHash, std::move(utxoDiff), utxoDiffChild);
  log().Tracef("stageDiff end for block %s", blockHash.String());
}

util::errors::Result<DomainHash> consensusStateManager::virtualSelectedParent(
    StagingArea& stagingArea) {
  QEL_ASSIGN_OR_RETURN(auto data, ghostdagData(stagingArea, model::VirtualBlockHash()));
  // Turns a missing selected parent into an error, since dereferencing the empty optional below
  // would be undefined behaviour.
  if (!data->SelectedParent().has_value()) {
    return util::errors::Error::New("the virtual block has no selected parent");
  }
  return *data->SelectedParent();
}

util::errors::Result<model::externalapi::BlockGHOSTDAGDataPtr> consensusStateManager::ghostdagData(
    StagingArea& stagingArea, const DomainHash& blockHash) {
  return deps_.ghostdagDataStore->Get(db(), stagingArea, blockHash, false);
}

}  // namespace domain::consensus::processes::consensusstatemanager
