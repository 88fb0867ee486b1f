#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/acceptancedatastore.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/consensusstatemanager.h"
#include "domain/consensus/model/consensusstatestore.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/finalitymanager.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/headersselectedstores.h"
#include "domain/consensus/model/multisetstore.h"
#include "domain/consensus/model/pruningmanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/utxodiffstore.h"

namespace domain::consensus::processes::pruningmanager {

// The stores and managers the pruning point UTXO set update and the deletion
// of pruned blocks work on.
struct UTXOSetUpdateDeps {
  std::shared_ptr<model::ConsensusStateManager> consensusStateManager;
  std::shared_ptr<model::ConsensusStateStore> consensusStateStore;
  std::shared_ptr<model::UTXODiffStore> utxoDiffStore;
  std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::MultisetStore> multiSetStore;
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore;
  // Checks the updated set against the pruning point header's UTXO
  // commitment; it reads and hashes the whole set.
  bool shouldSanityCheckPruningUTXOSet = false;
  // Marks pruned blocks header-only but keeps their data.
  bool isArchivalNode = false;
  int difficultyAdjustmentWindowSize = 0;
};

// What the answers about pruning points taken over from or handed to a peer
// read beyond the above (the block status store among them). Needed only
// once one of those answers is asked for; missing then, it is a broken
// invariant.
struct PruningPointValidityDeps {
  std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore;
  std::shared_ptr<model::FinalityManager> finalityManager;
  // GHOSTDAG's k: a trusted block carries the GHOSTDAG data of at most k + 1
  // blocks.
  model::externalapi::KType k = 0;
};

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
    std::uint64_t pruningDepth, UTXOSetUpdateDeps updateDeps,
    PruningPointValidityDeps validityDeps = {});

}  // namespace domain::consensus::processes::pruningmanager
