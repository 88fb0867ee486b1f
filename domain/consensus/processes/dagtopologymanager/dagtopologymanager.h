#pragma once

#include <memory>

#include "domain/consensus/model/blockrelationstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"

namespace domain::consensus::processes::dagtopologymanager {

// The topology manager of one block level, over that level's reachability
// manager, block relation store and GHOSTDAG data store.
std::unique_ptr<model::DAGTopologyManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::ReachabilityManager> reachabilityManager,
    std::shared_ptr<model::BlockRelationStore> blockRelationStore,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore);

}  // namespace domain::consensus::processes::dagtopologymanager
