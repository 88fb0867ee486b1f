#pragma once

#include <memory>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/pastmediantimemanager.h"

namespace domain::consensus::processes::pastmediantimemanager {

// The window is 2 × `timestampDeviationTolerance` − 1 blocks of the level-0
// traversal manager's BlockWindow. The GHOSTDAG data store is kept, not read.
std::unique_ptr<model::PastMedianTimeManager> New(
    int timestampDeviationTolerance, std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore, model::DomainHash genesisHash);

}  // namespace domain::consensus::processes::pastmediantimemanager
