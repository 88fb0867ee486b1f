#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/headersselectedstores.h"
#include "domain/consensus/model/pruningmanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/syncmanager.h"

namespace domain::consensus::processes::syncmanager {

// The sync manager over the level-0 traversal, topology and GHOSTDAG
// managers and GHOSTDAG data store. `mergeSetSizeLimit` is the network's;
// `pruningManager` is held for the factory's wiring and may be null, no
// operation uses it. Cannot fail.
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
    std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore);

}  // namespace domain::consensus::processes::syncmanager
