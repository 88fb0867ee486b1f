#pragma once

// The stores and managers of the consensus managers' tests over one test
// database, made afresh by Reopen so that no cache outlives a restart. The
// first build stages what a consensus starts with: the reachability tree's
// root, and the virtual genesis's relations and GHOSTDAG data (regular and
// trusted), empty.

#include <cstdint>
#include <memory>

#include "domain/consensus/model/acceptancedatastore.h"
#include "domain/consensus/model/blockrelationstore.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/consensusstatestore.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/headersselectedstores.h"
#include "domain/consensus/model/multisetstore.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"
#include "domain/consensus/model/utxodiffstore.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "domain/consensus/processes/testfixtures/testdatabase.h"

namespace domain::consensus::processes::testfixtures {

struct TestConsensusOptions {
  Backing backing = Backing::kInMemory;
  // Of every store; small caches make the tests read through the database.
  std::int64_t cacheSize = 100;
  // The reachability manager's numbers (the node's by default).
  std::uint64_t reindexSlack = reachabilitymanager::defaultReindexSlack;
  std::uint64_t reindexWindow = reachabilitymanager::defaultReindexWindow;
  // GHOSTDAG's k (the main network's by default).
  model::externalapi::KType k = 18;
  // The genesis the GHOSTDAG manager stops at; by default none in the DAG,
  // whose blocks then descend from the virtual genesis directly, as below a
  // pruned past.
  model::DomainHash genesisHash;
};

inline TestConsensusOptions DefaultTestConsensusOptions() { return {}; }

class TestConsensus {
 public:
  explicit TestConsensus(TestConsensusOptions options = DefaultTestConsensusOptions());

  // Closes and opens the database again, with new stores and managers; the
  // objects handed out before must not be used afterwards.
  void Reopen();

  TestDatabase& Database() { return db_; }
  model::DBManager& DB() { return db_.Manager(); }

  std::shared_ptr<model::BlockHeaderStore> headerStore;
  std::shared_ptr<model::BlockRelationStore> relationStore;
  std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore;
  std::shared_ptr<model::ReachabilityManager> reachabilityManager;
  std::shared_ptr<model::DAGTopologyManager> dagTopologyManager;
  std::shared_ptr<model::GHOSTDAGManager> ghostdagManager;
  // The stores of block bodies and of the UTXO-dependent state.
  std::shared_ptr<model::BlockStore> blockStore;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore;
  std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore;
  std::shared_ptr<model::MultisetStore> multisetStore;
  std::shared_ptr<model::UTXODiffStore> utxoDiffStore;
  std::shared_ptr<model::ConsensusStateStore> consensusStateStore;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore;

 private:
  void build();

  TestConsensusOptions options_;
  TestDatabase db_;
};

}  // namespace domain::consensus::processes::testfixtures
