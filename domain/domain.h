#pragma once

// The node's single owner of consensus instances: the active consensus, at
// most one staging consensus built beside it on the other database prefix,
// the consensus events channel both publish into, and the mining manager.

#include <memory>
#include <optional>

#include "domain/consensus/factory.h"
#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensusreference/consensusreference.h"
#include "domain/miningmanager/mempool/config.h"
#include "domain/miningmanager/miningmanager.h"
#include "infrastructure/db/database/database.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"

namespace domain {

class Domain {
 public:
  using ConsensusPtr = std::shared_ptr<consensus::model::externalapi::Consensus>;

  virtual ~Domain() = default;

  // Makes the staging consensus the active one: the two prefix records swap
  // in one transaction, the staging instance goes into the active slot, then
  // the former active data is deleted once no one but the domain holds the
  // former instance. A deletion that fails or waits too long is logged and
  // left to the next New or DeleteStagingConsensus; the commit still
  // succeeds. Errors: "there's no inactive prefix to commit" (also when no
  // staging instance exists), "cannot commit a staging consensus when
  // there's no active consensus", database errors (nothing swapped).
  virtual util::errors::Result<void> CommitStagingConsensus() = 0;
  // The active consensus at the moment of the call; the holder keeps a
  // usable instance after a swap. Any task, takes no lock.
  virtual ConsensusPtr Consensus() = 0;
  // A reference that reads the active consensus anew on every call, so its
  // holder follows a commit of the staging consensus. Valid while the domain
  // lives.
  virtual consensusreference::ConsensusReference ConsensusReference() = 0;
  virtual std::shared_ptr<consensus::model::externalapi::ConsensusEventsChannel>
  ConsensusEventsChannel() = 0;
  // Deletes the staging prefix's data and drops the staging instance;
  // succeeds with nothing to do. On a database error the instance stays.
  virtual util::errors::Result<void> DeleteStagingConsensus() = 0;
  // A staging consensus on the other prefix, without the genesis block.
  // Errors: "cannot create staging consensus when a staging consensus
  // already exists", "cannot create a staging consensus when there's no
  // active consensus", "A fresh consensus should never return
  // shouldMigrate=true", database and consensus errors.
  virtual util::errors::Result<void> InitStagingConsensusWithoutGenesis() = 0;
  virtual miningmanager::MiningManager& MiningManager() = 0;
  // REQUIRES: a staging consensus exists (fatal otherwise).
  virtual ConsensusPtr StagingConsensus() = 0;
};

// What tests replace; both may be left empty for the node's own.
struct Options {
  // Builds every consensus instance. Empty: consensus::NewFactory().
  std::optional<consensus::Factory> factory;
  // The clock of the consensus instances (unless the factory has one) and
  // of the mining manager. Null: the system clock.
  std::shared_ptr<util::mstime::Clock> clock;
};

// Deletes a staging prefix left behind, records prefix 0 as active in a new
// database, builds the active consensus, migrates an older layout into a new
// consensus, and creates the mining manager. Any error ends it unchanged.
util::errors::Result<std::unique_ptr<Domain>> New(
    const consensus::Config& consensusConfig, const miningmanager::mempool::Config& mempoolConfig,
    std::shared_ptr<infrastructure::db::database::Database> db, Options options = {});

}  // namespace domain
