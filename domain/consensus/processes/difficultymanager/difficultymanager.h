#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/difficultymanager.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "util/bigint/bigint.h"
#include "util/mstime/duration.h"

namespace domain::consensus::processes::difficultymanager {

// Over the level-0 stores and managers; the GHOSTDAG manager and the topology
// manager are kept, not consulted. `pruningDepth` bounds the window size a
// caller may ask the hash-rate estimate for. REQUIRES: `targetTimePerBlock`
// of at least one millisecond unless adjustment is disabled (fatal
// otherwise).
std::unique_ptr<model::DifficultyManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore,
    std::shared_ptr<model::BlockHeaderStore> headerStore,
    std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager, util::bigint::BigInt powMax,
    int difficultyAdjustmentWindowSize, bool disableDifficultyAdjustment,
    util::mstime::Duration targetTimePerBlock, model::DomainHash genesisHash,
    std::uint32_t genesisBits, std::uint64_t pruningDepth);

// The smallest window the hash-rate estimate accepts.
inline constexpr int kMinEstimateWindowSize = 1000;

}  // namespace domain::consensus::processes::difficultymanager
