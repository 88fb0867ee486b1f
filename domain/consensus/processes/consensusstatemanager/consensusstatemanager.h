#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/acceptancedatastore.h"
#include "domain/consensus/model/blockrelationstore.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/coinbasemanager.h"
#include "domain/consensus/model/consensusstatemanager.h"
#include "domain/consensus/model/consensusstatestore.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/difficultymanager.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/finalitymanager.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/headersselectedstores.h"
#include "domain/consensus/model/mergedepthmanager.h"
#include "domain/consensus/model/multisetstore.h"
#include "domain/consensus/model/pastmediantimemanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/transactionvalidator.h"
#include "domain/consensus/model/utxodiffstore.h"

namespace domain::consensus::processes::consensusstatemanager {

// Everything the manager reads and calls; none may be null.
struct Dependencies {
  std::shared_ptr<model::DBManager> databaseContext;
  model::externalapi::KType maxBlockParents = 0;
  std::uint64_t mergeSetSizeLimit = 0;
  model::DomainHash genesisHash;

  std::shared_ptr<model::GHOSTDAGManager> ghostdagManager;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager;
  std::shared_ptr<model::PastMedianTimeManager> pastMedianTimeManager;
  std::shared_ptr<model::TransactionValidator> transactionValidator;
  std::shared_ptr<model::CoinbaseManager> coinbaseManager;
  std::shared_ptr<model::MergeDepthManager> mergeDepthManager;
  std::shared_ptr<model::FinalityManager> finalityManager;
  std::shared_ptr<model::DifficultyManager> difficultyManager;

  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore;
  std::shared_ptr<model::ConsensusStateStore> consensusStateStore;
  std::shared_ptr<model::MultisetStore> multisetStore;
  std::shared_ptr<model::BlockStore> blockStore;
  std::shared_ptr<model::UTXODiffStore> utxoDiffStore;
  std::shared_ptr<model::BlockRelationStore> blockRelationStore;
  std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore;
  std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore;
};

// The manager over the level-0 GHOSTDAG, topology and traversal managers.
// Cannot fail; a null dependency is a broken invariant (fatal).
std::unique_ptr<model::ConsensusStateManager> New(Dependencies dependencies);

}  // namespace domain::consensus::processes::consensusstatemanager
