#pragma once

#include <memory>

#include "domain/consensus/model/blockparentbuilder.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/parentsmanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/reachabilitydatastore.h"

namespace domain::consensus::processes::blockparentbuilder {

// `dagTopologyManager` is the level-0 one: every ancestry question of the
// builder is a level-0 reachability question.
std::unique_ptr<model::BlockParentBuilder> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::ParentsManager> parentsManager,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore,
    std::shared_ptr<model::PruningStore> pruningStore,
    const model::externalapi::DomainHash& genesisHash, int maxBlockLevel);

}  // namespace domain::consensus::processes::blockparentbuilder
