/*
 * Offers the finality manager through a factory alone, so callers depend on the model interface
 * and not on the implementing class.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/finalitymanager.h"
#include "domain/consensus/model/finalitystore.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/pruningstore.h"

namespace domain::consensus::processes::finalitymanager {

// The manager shares ownership of the stores passed in and keeps its own copy of genesisHash.
// finalityDepth is a blue score distance and stays fixed for the manager's lifetime.
std::unique_ptr<model::FinalityManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::FinalityStore> finalityStore,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::PruningStore> pruningStore,
    const model::externalapi::DomainHash& genesisHash, std::uint64_t finalityDepth);

}  // namespace domain::consensus::processes::finalitymanager
