#include "domain/consensus/processes/testfixtures/testconsensus.h"

#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::testfixtures {

TestConsensusOptions DefaultTestConsensusOptions() {
  TestConsensusOptions options;
  options.reindexSlack = reachabilitymanager::defaultReindexSlack;
  options.reindexWindow = reachabilitymanager::defaultReindexWindow;
  return options;
}

TestConsensus::TestConsensus(TestConsensusOptions options)
    : options_(options), db_(options.backing) {
  build();
}

void TestConsensus::Reopen() {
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
  QEL_CHECK(headers.has_value(), "cannot make the header store: %s",
            headers.has_value() ? "" : headers.error().Message());
  headerStore = std::move(headers).value();
  relationStore = datastructures::blockrelationstore::New(prefix, options_.cacheSize, false);
  ghostdagDataStore = datastructures::ghostdagdatastore::New(prefix, options_.cacheSize, false);
  reachabilityDataStore =
      datastructures::reachabilitydatastore::New(prefix, options_.cacheSize, false);
  reachabilityManager = reachabilitymanager::NewWithParameters(
      db_.SharedManager(), ghostdagDataStore, reachabilityDataStore, options_.reindexSlack,
      options_.reindexWindow);

  model::StagingArea area;
  auto init = reachabilityManager->Init(area);
  QEL_CHECK(init.has_value(), "cannot init the reachability tree: %s",
            init.has_value() ? "" : init.error().Message());
  auto committed = util::staging::CommitAllChanges(db_.Manager(), area);
  QEL_CHECK(committed.has_value(), "cannot commit the reachability tree's root: %s",
            committed.has_value() ? "" : committed.error().Message());
}

}  // namespace domain::consensus::processes::testfixtures
