#pragma once

// Builds one complete consensus instance over a key-value database and a
// one-byte prefix: every store with its bounded cache, every manager, the
// block processor and builder, and the facade; then initialises it and runs
// the start-up recovery of operations a stop interrupted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/difficultymanager.h"
#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/pastmediantimemanager.h"
#include "domain/dagconfig/params.h"
#include "infrastructure/db/database/database.h"
#include "util/bigint/bigint.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"
#include "util/mstime/duration.h"

namespace domain::consensus {

// The network's parameters and the node's three consensus options.
struct Config {
  dagconfig::Params Params;
  // Keep the data of blocks below the pruning point.
  bool IsArchival = false;
  // Check the pruning point UTXO set against its commitment whenever the
  // pruning point moves (reads and hashes the whole set).
  bool EnableSanityCheckPruningUTXOSet = false;
  // Do not insert the genesis block (a staging consensus filled from the
  // active one).
  bool SkipAddingGenesis = false;
  // Threads that check the scripts of a block's transactions, the caller's
  // included: 0 means one per processor core, 1 checks them in order on the
  // caller. The outcome is the same for every value.
  std::uint32_t ScriptCheckThreads = 0;
};

using GHOSTDAGConstructor = std::function<std::unique_ptr<model::GHOSTDAGManager>(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::BlockHeaderStore> headerStore, model::externalapi::KType k,
    model::DomainHash genesisHash)>;

using PastMedianTimeConstructor = std::function<std::unique_ptr<model::PastMedianTimeManager>(
    int timestampDeviationTolerance, std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
    std::shared_ptr<model::BlockHeaderStore> blockHeaderStore,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore, model::DomainHash genesisHash)>;

using DifficultyConstructor = std::function<std::unique_ptr<model::DifficultyManager>(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore,
    std::shared_ptr<model::BlockHeaderStore> headerStore,
    std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager, util::bigint::BigInt powMax,
    int difficultyAdjustmentWindowSize, bool disableDifficultyAdjustment,
    util::mstime::Duration targetTimePerBlock, model::DomainHash genesisHash,
    std::uint32_t genesisBits, std::uint64_t pruningDepth)>;

// The replaceable parts of the object graph. NewFactory fills them with the
// node's own.
struct Factory {
  GHOSTDAGConstructor ghostdagConstructor;
  PastMedianTimeConstructor pastMedianTimeConsructor;
  DifficultyConstructor difficultyConstructor;
  // Whether caches are created at their full size up front; absent means
  // yes.
  std::optional<bool> preallocateCaches;
  // The time the block builder stamps, the future-time limit and the
  // nearly-synced check read; the wall clock when null.
  std::shared_ptr<util::mstime::Clock> clock;
  // Tests only: a new database gets the older layout (a reachability tree
  // per level) and the instance runs on it instead of asking for migration,
  // so that a test can make a database a later start migrates.
  bool olderLayoutForTests = false;
};

Factory NewFactory();

struct NewConsensusResult {
  std::shared_ptr<model::externalapi::Consensus> Consensus;
  // The database holds the older layout of the reachability data: the
  // instance was neither initialised nor recovered, and the domain migrates
  // its data into a new consensus.
  bool ShouldMigrate = false;
};

// Builds an instance under `dbPrefix` and, unless ShouldMigrate, initialises
// it (virtual genesis, genesis block unless config.SkipAddingGenesis) and
// finishes any pruning point update a stop interrupted. When the database was
// repaired or not closed by its last user, or an interrupted update was
// finished, the instance then checks its stored state and refuses to start
// on damage with an error that names --reset-db (a failing start-up step on
// a repaired database says the same); once the check passes the database is
// told so (Database::MarkChecked). `consensusEventsChan`
// may be null: no events are published then. Fails with the failing
// component's own error: the block or header store's stored count, the
// reachability layout, or a start-up step; data an earlier step committed
// stays committed. Takes no lock: the caller shares the instance only once
// this returns.
util::errors::Result<NewConsensusResult> NewConsensus(
    const Factory& factory, const Config& config,
    std::shared_ptr<infrastructure::db::database::Database> db, std::uint8_t dbPrefix,
    std::shared_ptr<model::externalapi::ConsensusEventsChannel> consensusEventsChan);

// The cache sizes the factory derives from the parameters.
struct CacheSizes {
  std::uint64_t finalityDepth = 0;
  std::uint64_t pruningWindowSizeForCaches = 0;
  std::uint64_t pruningWindowSizePlusFinalityDepthForCache = 0;
};
// REQUIRES: a positive TargetTimePerBlock (fatal otherwise).
CacheSizes DeriveCacheSizes(const dagconfig::Params& params);

}  // namespace domain::consensus
