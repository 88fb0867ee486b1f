/*
 * Assembles real consensus stores and managers over a test database and seeds them with the
 * virtual genesis, so that blocks can be added on top. The constructor and Reopen both go through
 * build, which creates stores before the managers that use them, initialises reachability, stages
 * the root's data if it is absent and commits everything in one go. Setup failures trip a check,
 * as neither caller returns a result.
 */
#include "domain/consensus/processes/testfixtures/testconsensus.h"

#include "domain/consensus/datastructures/acceptancedatastore/acceptancedatastore.h"
#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/blockstatusstore/blockstatusstore.h"
#include "domain/consensus/datastructures/blockstore/blockstore.h"
#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/headersselectedtipstore/headersselectedtipstore.h"
#include "domain/consensus/datastructures/multisetstore/multisetstore.h"
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/datastructures/utxodiffstore/utxodiffstore.h"
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"
#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::testfixtures {

TestConsensus::TestConsensus(TestConsensusOptions options)
    : options_(options), db_(options.backing) {
  build();
}

// Drops every store and manager before the database is reopened, so that none of these members
// still refers to the old one, then builds new ones. Pointers copied out of the members earlier
// belong to the old set and must be fetched again. A DAGSketch keeps only a reference to this
// object and looks the members up on each call, so it picks up the new ones.
void TestConsensus::Reopen() {
  blockStore.reset();
  blockStatusStore.reset();
  daaBlocksStore.reset();
  acceptanceDataStore.reset();
  multisetStore.reset();
  utxoDiffStore.reset();
  consensusStateStore.reset();
  pruningStore.reset();
  headersSelectedTipStore.reset();
  ghostdagManager.reset();
  dagTopologyManager.reset();
  reachabilityManager.reset();
  headerStore.reset();
  relationStore.reset();
  ghostdagDataStore.reset();
  reachabilityDataStore.reset();
  db_.Reopen();
  build();
}

void TestConsensus::build() {
  const auto& prefix = db_.Prefix();
  auto headers =
      datastructures::blockheaderstore::New(db_.SharedManager(), prefix, options_.cacheSize, false);
  // The message argument tests has_value() again so that error() is not called on a successful
  // result, should the arguments be evaluated even when the check passes.
  QEL_CHECK(headers.has_value(), "cannot make the header store: %s",
            headers.has_value() ? "" : headers.error().Message());
  headerStore = std::move(headers).value();
  relationStore = datastructures::blockrelationstore::New(prefix, options_.cacheSize, false);
  ghostdagDataStore = datastructures::ghostdagdatastore::New(prefix, options_.cacheSize, false);
  reachabilityDataStore =
      datastructures::reachabilitydatastore::New(prefix, options_.cacheSize, false);
  // The managers depend on each other in this order: topology is given the reachability manager,
  // and GHOSTDAG is given topology and the header store. Moving one up would hand it a pointer
  // that is still empty.
  reachabilityManager = reachabilitymanager::NewWithParameters(
      db_.SharedManager(), ghostdagDataStore, reachabilityDataStore, options_.reindexSlack,
      options_.reindexWindow);
  dagTopologyManager = dagtopologymanager::New(db_.SharedManager(), reachabilityManager,
                                               relationStore, ghostdagDataStore);
  ghostdagManager = ghostdagmanager::New(db_.SharedManager(), dagTopologyManager, ghostdagDataStore,
                                         headerStore, options_.k, options_.genesisHash);

  // The stores from here on are not passed to the three managers above; they are there for tests
  // that need them.
  auto blocks =
      datastructures::blockstore::New(db_.SharedManager(), prefix, options_.cacheSize, false);
  QEL_CHECK(blocks.has_value(), "cannot make the block store: %s",
            blocks.has_value() ? "" : blocks.error().Message());
  blockStore = std::move(blocks).value();
  blockStatusStore = datastructures::blockstatusstore::New(prefix, options_.cacheSize, false);
  daaBlocksStore =
      datastructures::daablocksstore::New(prefix, options_.cacheSize, options_.cacheSize, false);
  acceptanceDataStore = datastructures::acceptancedatastore::New(prefix, options_.cacheSize, false);
  multisetStore = datastructures::multisetstore::New(prefix, options_.cacheSize, false);
  utxoDiffStore = datastructures::utxodiffstore::New(prefix, options_.cacheSize, false);
  consensusStateStore = datastructures::consensusstatestore::New(prefix, options_.cacheSize, false);
  pruningStore = datastructures::pruningstore::New(prefix, options_.cacheSize, false);
  headersSelectedTipStore = datastructures::headersselectedtipstore::New(prefix);

  // One area collects the reachability root, the relations and the GHOSTDAG data, so they reach
  // the database in the same commit.
  model::StagingArea area;
  auto init = reachabilityManager->Init(area);
  QEL_CHECK(init.has_value(), "cannot init the reachability tree: %s",
            init.has_value() ? "" : init.error().Message());
  const auto& virtualGenesis = model::VirtualGenesisBlockHash();
  auto hasRoot = relationStore->Has(db_.Manager(), area, virtualGenesis);
  QEL_CHECK(hasRoot.has_value(), "cannot read the virtual genesis's relations: %s",
            hasRoot.has_value() ? "" : hasRoot.error().Message());
  // True on an empty database. After a reopen that kept the data the relations already exist, and
  // staging them again with no parents is skipped.
  if (!*hasRoot) {
    auto set = dagTopologyManager->SetParents(area, virtualGenesis, {});
    QEL_CHECK(set.has_value(), "cannot stage the virtual genesis's relations: %s",
              set.has_value() ? "" : set.error().Message());
    // Blue score and blue work are zero and there is no selected parent, so colouring starts from
    // nothing at the root.
    auto empty = model::externalapi::NewBlockGHOSTDAGData(0, 0, std::nullopt, {}, {}, {});
    ghostdagDataStore->Stage(area, virtualGenesis, empty, false);
    // The same empty data is stored under both values of the last flag, so a lookup of the root
    // with either one finds it. DAGSketch itself reads and writes with false.
    ghostdagDataStore->Stage(area, virtualGenesis, empty, true);
  }
  auto committed = util::staging::CommitAllChanges(db_.Manager(), area);
  QEL_CHECK(committed.has_value(), "cannot commit the reachability tree's root: %s",
            committed.has_value() ? "" : committed.error().Message());
}

}  // namespace domain::consensus::processes::testfixtures
