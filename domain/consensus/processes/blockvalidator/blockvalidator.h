#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/blockparentbuilder.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/blockvalidator.h"
#include "domain/consensus/model/coinbasemanager.h"
#include "domain/consensus/model/consensusstatestore.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/difficultymanager.h"
#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/finalitymanager.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/mergedepthmanager.h"
#include "domain/consensus/model/parentsmanager.h"
#include "domain/consensus/model/pastmediantimemanager.h"
#include "domain/consensus/model/pruningmanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"
#include "domain/consensus/model/transactionvalidator.h"
#include "util/bigint/bigint.h"
#include "util/mstime/clock.h"
#include "util/mstime/duration.h"
#include "util/txmass/txmass.h"

namespace domain::consensus::processes::blockvalidator {

// Everything the validator reads and calls, in the consensus factory's
// order; none of the pointers may be null. The per-level lists hold one
// entry per block level, 0 to maxBlockLevel.
struct Dependencies {
  util::bigint::BigInt powMax;
  bool skipPoW = false;
  model::DomainHash genesisHash;
  bool enableNonNativeSubnetworks = false;
  std::uint64_t maxBlockMass = 0;
  std::uint64_t mergeSetSizeLimit = 0;
  model::externalapi::KType maxBlockParents = 0;
  std::int64_t timestampDeviationTolerance = 0;
  util::mstime::Duration targetTimePerBlock{0};
  int maxBlockLevel = 0;

  std::shared_ptr<model::DBReader> databaseContext;

  std::shared_ptr<model::DifficultyManager> difficultyManager;
  std::shared_ptr<model::PastMedianTimeManager> pastMedianTimeManager;
  std::shared_ptr<model::TransactionValidator> transactionValidator;
  std::vector<std::shared_ptr<model::GHOSTDAGManager>> ghostdagManagers;
  std::vector<std::shared_ptr<model::DAGTopologyManager>> dagTopologyManagers;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager;
  std::shared_ptr<model::CoinbaseManager> coinbaseManager;
  std::shared_ptr<model::MergeDepthManager> mergeDepthManager;
  std::shared_ptr<model::ReachabilityManager> reachabilityManager;
  // Only for a database in the older layout, where every level keeps a
  // reachability tree of its own (index = level; empty otherwise): a block
  // joins the tree of each level up to its own once its GHOSTDAG data there
  // is known.
  std::vector<std::shared_ptr<model::ReachabilityManager>> olderLayoutLevelReachabilityManagers;
  std::shared_ptr<model::FinalityManager> finalityManager;
  std::shared_ptr<model::BlockParentBuilder> blockParentBuilder;
  std::shared_ptr<model::PruningManager> pruningManager;
  std::shared_ptr<model::ParentsManager> parentsManager;

  std::shared_ptr<model::PruningStore> pruningStore;
  std::shared_ptr<model::BlockStore> blockStore;
  std::vector<std::shared_ptr<model::GHOSTDAGDataStore>> ghostdagDataStores;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityStore;
  std::shared_ptr<model::ConsensusStateStore> consensusStateStore;
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore;
  std::shared_ptr<const util::txmass::Calculator> txMassCalculator;

  // The time the future-time limit is measured from.
  std::shared_ptr<util::mstime::Clock> clock;
};

// Cannot fail; a null dependency, or per-level lists shorter than
// maxBlockLevel + 1, are a broken invariant (fatal).
std::unique_ptr<model::BlockValidator> New(Dependencies dependencies);

// Whether two headers' parents agree: the same number of levels and, level by
// level, the same number of hashes with every hash of each side found on the
// other, so the answer never depends on which side comes first.
bool ParentsMatch(const std::vector<model::externalapi::BlockLevelParents>& a,
                  const std::vector<model::externalapi::BlockLevelParents>& b);

}  // namespace domain::consensus::processes::blockvalidator
