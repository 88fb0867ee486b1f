#pragma once

#include <memory>

#include "domain/consensus/model/acceptancedatastore.h"
#include "domain/consensus/model/blockbuilder.h"
#include "domain/consensus/model/blockparentbuilder.h"
#include "domain/consensus/model/blockrelationstore.h"
#include "domain/consensus/model/coinbasemanager.h"
#include "domain/consensus/model/consensusstatemanager.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/difficultymanager.h"
#include "domain/consensus/model/finalitymanager.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/multisetstore.h"
#include "domain/consensus/model/pastmediantimemanager.h"
#include "domain/consensus/model/pruningmanager.h"
#include "domain/consensus/model/transactionvalidator.h"
#include "util/mstime/clock.h"

namespace domain::consensus::processes::blockbuilder {

// Everything the builder reads and calls; the level-0 instances where levels
// exist. The members marked "held" are not used and may be null; every other
// one must be set.
struct Dependencies {
  std::shared_ptr<model::DBManager> databaseContext;
  model::DomainHash genesisHash;  // held
  // The source of the new block's time.
  std::shared_ptr<util::mstime::Clock> clock;

  std::shared_ptr<model::DifficultyManager> difficultyManager;
  std::shared_ptr<model::PastMedianTimeManager> pastMedianTimeManager;
  std::shared_ptr<model::CoinbaseManager> coinbaseManager;
  std::shared_ptr<model::ConsensusStateManager> consensusStateManager;
  std::shared_ptr<model::GHOSTDAGManager> ghostdagManager;  // held
  std::shared_ptr<model::TransactionValidator> transactionValidator;
  std::shared_ptr<model::FinalityManager> finalityManager;  // held
  std::shared_ptr<model::PruningManager> pruningManager;
  std::shared_ptr<model::BlockParentBuilder> blockParentBuilder;

  std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore;
  std::shared_ptr<model::BlockRelationStore> blockRelationStore;
  std::shared_ptr<model::MultisetStore> multisetStore;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore;
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore;
};

// Cannot fail; a null dependency that is not marked held is a broken
// invariant (fatal).
std::unique_ptr<model::BlockBuilder> New(Dependencies dependencies);

}  // namespace domain::consensus::processes::blockbuilder
