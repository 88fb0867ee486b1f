#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/reachabilitymanager.h"
#include "domain/consensus/model/windowstores.h"

namespace domain::consensus::processes::dagtraversalmanager {

// The traversal manager of one block level, over that level's topology
// manager, GHOSTDAG data store, reachability manager and GHOSTDAG manager.
// The DAA window store, the window heap slice store, the header store (the
// time and bits of window blocks) and the window size are those of the block
// windows, shared by all levels.
std::unique_ptr<model::DAGTraversalManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::ReachabilityManager> reachabilityManager,
    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
    std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore> daaWindowStore,
    std::shared_ptr<model::WindowHeapSliceStore> windowHeapSliceStore,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore, model::DomainHash genesisHash,
    int difficultyAdjustmentWindowSize);

// "errNoSelectedChild": wrapped by every failure of SelectedChild; a walk up
// a selected chain ends on it. Recognised with Error::Is.
const util::errors::Error& ErrNoSelectedChild();

}  // namespace domain::consensus::processes::dagtraversalmanager
