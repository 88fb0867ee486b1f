#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/pruningmanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/reachabilitydatastore.h"

namespace domain::consensus::processes::pruningmanager {

// The level-0 traversal, topology and GHOSTDAG data store. `finalityInterval`
// must not be zero.
std::unique_ptr<model::PruningManager> New(
    std::shared_ptr<model::DBManager> databaseContext,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::PruningStore> pruningStore,
    std::shared_ptr<model::BlockStore> blocksStore,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore,
    const model::externalapi::DomainHash& genesisHash, std::uint64_t finalityInterval,
    std::uint64_t pruningDepth);

}  // namespace domain::consensus::processes::pruningmanager
