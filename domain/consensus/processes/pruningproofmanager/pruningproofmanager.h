#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/blockrelationstore.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/consensusstatestore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/finalitystore.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/parentsmanager.h"
#include "domain/consensus/model/pruningmanager.h"
#include "domain/consensus/model/pruningproofmanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"

namespace domain::consensus::processes::pruningproofmanager {

// Everything the manager reads and writes, in the consensus factory's order.
// The per-level lists hold one entry per block level, 0 to maxBlockLevel.
// `reachabilityManager`, `pruningManager` and `blockRelationStore` are kept
// for the factory's sake and never called, so they may be null; every other
// pointer must be set.
struct Dependencies {
  std::shared_ptr<model::DBManager> databaseContext;
  std::vector<std::shared_ptr<model::DAGTopologyManager>> dagTopologyManagers;
  std::vector<std::shared_ptr<model::GHOSTDAGManager>> ghostdagManagers;
  std::shared_ptr<model::ReachabilityManager> reachabilityManager;
  std::vector<std::shared_ptr<model::DAGTraversalManager>> dagTraversalManagers;
  std::shared_ptr<model::ParentsManager> parentsManager;
  std::shared_ptr<model::PruningManager> pruningManager;
  std::vector<std::shared_ptr<model::GHOSTDAGDataStore>> ghostdagDataStores;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::FinalityStore> finalityStore;
  std::shared_ptr<model::ConsensusStateStore> consensusStateStore;
  std::shared_ptr<model::BlockRelationStore> blockRelationStore;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore;
  model::DomainHash genesisHash;
  model::externalapi::KType k = 0;
  // M: each level of a proof reaches about 2M blue score below its tip.
  std::uint64_t pruningProofM = 0;
  int maxBlockLevel = 0;
  // The most blocks a block may merge; bounds a received proof's levels.
  std::uint64_t mergeSetSizeLimit = 0;
  // The network's SkipProofOfWork: received proof headers are then not held
  // to their targets.
  bool skipProofOfWork = false;
};

// The most headers one level of a received proof may hold before it is
// replayed; see the definition for how it follows from the building rule.
std::uint64_t MaxHeadersPerProofLevel(std::uint64_t pruningProofM, std::uint64_t mergeSetSizeLimit);

// Fatal when a required dependency is missing or a per-level list is short.
std::unique_ptr<model::PruningProofManager> New(Dependencies dependencies);

}  // namespace domain::consensus::processes::pruningproofmanager
