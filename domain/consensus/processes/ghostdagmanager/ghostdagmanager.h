#pragma once

#include <memory>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"

namespace domain::consensus::processes::ghostdagmanager {

// The GHOSTDAG manager of one block level, over that level's topology
// manager and GHOSTDAG data store, the header store, the network's `k` and
// genesis hash.
//
// `k` is 8 bits wide and the colouring counts blues in 8-bit arithmetic, as
// every node must: at k = 255 the count of blues wraps and the k-cluster
// rule is no longer enforced, so a network must not configure it.
std::unique_ptr<model::GHOSTDAGManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::BlockHeaderStore> headerStore, model::externalapi::KType k,
    model::DomainHash genesisHash);

}  // namespace domain::consensus::processes::ghostdagmanager
