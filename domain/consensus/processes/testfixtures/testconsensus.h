#pragma once

// The stores and managers of the consensus managers' tests over one test
// database, made afresh by Reopen so that no cache outlives a restart.

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockrelationstore.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"
#include "domain/consensus/processes/testfixtures/testdatabase.h"

namespace domain::consensus::processes::testfixtures {

struct TestConsensusOptions {
  Backing backing = Backing::kInMemory;
  // Of every store; small caches make the tests read through the database.
  std::int64_t cacheSize = 100;
  // The reachability manager's numbers (the node's by default).
  std::uint64_t reindexSlack;
  std::uint64_t reindexWindow;
};

// The node's reindex slack and window.
TestConsensusOptions DefaultTestConsensusOptions();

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

 private:
  void build();

  TestConsensusOptions options_;
  TestDatabase db_;
};

}  // namespace domain::consensus::processes::testfixtures
