#pragma once

#include <memory>

#include "domain/consensus/model/acceptancedatastore.h"
#include "domain/consensus/model/blockprocessor.h"
#include "domain/consensus/model/blockrelationstore.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/blockvalidator.h"
#include "domain/consensus/model/coinbasemanager.h"
#include "domain/consensus/model/consensusstatemanager.h"
#include "domain/consensus/model/consensusstatestore.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/difficultymanager.h"
#include "domain/consensus/model/finalitystore.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/headersselectedstores.h"
#include "domain/consensus/model/headersselectedtipmanager.h"
#include "domain/consensus/model/multisetstore.h"
#include "domain/consensus/model/pastmediantimemanager.h"
#include "domain/consensus/model/pruningmanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"
#include "domain/consensus/model/utxodiffstore.h"
#include "domain/consensus/model/windowstores.h"
#include "util/mstime/clock.h"
#include "util/mstime/mstime.h"

namespace domain::consensus::processes::blockprocessor {

// Everything the processor reads and calls. The level-0 instances of the
// DAG topology manager, GHOSTDAG data store and block relation store. The
// members marked "held" are kept for the trusted-data entries and may be
// null until those exist; every other one must be set.
struct Dependencies {
  model::DomainHash genesisHash;
  // Only for the hash-rate text of a debug line.
  util::mstime::Duration targetTimePerBlock{};
  int maxBlockLevel = 0;  // held

  std::shared_ptr<model::DBManager> databaseContext;
  // The block logger's time between summary lines.
  std::shared_ptr<util::mstime::Clock> clock;

  std::shared_ptr<model::ConsensusStateManager> consensusStateManager;
  std::shared_ptr<model::PruningManager> pruningManager;
  std::shared_ptr<model::BlockValidator> blockValidator;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager;
  std::shared_ptr<model::ReachabilityManager> reachabilityManager;
  std::shared_ptr<model::DifficultyManager> difficultyManager;  // held
  std::shared_ptr<model::PastMedianTimeManager> pastMedianTimeManager;
  std::shared_ptr<model::CoinbaseManager> coinbaseManager;  // held
  std::shared_ptr<model::HeadersSelectedTipManager> headerTipsManager;

  std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore;  // held
  std::shared_ptr<model::BlockStore> blockStore;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::BlockRelationStore> blockRelationStore;  // held
  std::shared_ptr<model::MultisetStore> multisetStore;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore;
  std::shared_ptr<model::ConsensusStateStore> consensusStateStore;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore;  // held
  std::shared_ptr<model::UTXODiffStore> utxoDiffStore;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore;
  std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore;
  std::shared_ptr<model::FinalityStore> finalityStore;                          // held
  std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore;  // held
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore;
  std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore>
      blocksWithTrustedDataDAAWindowStore;  // held
};

// Cannot fail; a null dependency that is not marked held is a broken
// invariant (fatal).
std::unique_ptr<model::BlockProcessor> New(Dependencies dependencies);

}  // namespace domain::consensus::processes::blockprocessor
