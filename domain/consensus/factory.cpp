/*
 * Builds a complete consensus instance over one key-value database: it creates the stores under a
 * one-byte prefix, wires the managers on top of them and returns the finished object.
 * DeriveCacheSizes turns network parameters into cache sizes, dagStores and dagProcesses build
 * what exists once per block level, and NewConsensus ties these to the single-instance parts. The
 * parts are gathered in one consensusParts value that is moved into the instance at the end, so
 * construction must follow dependency order. A database in the older reachability layout is handed
 * back before initialisation, marked for migration. Otherwise the instance is initialised,
 * recovered and, where the data may be damaged, checked before it is returned.
 */
#include "domain/consensus/factory.h"

#include <algorithm>
#include <utility>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/acceptancedatastore/acceptancedatastore.h"
#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/blockstatusstore/blockstatusstore.h"
#include "domain/consensus/datastructures/blockstore/blockstore.h"
#include "domain/consensus/datastructures/blockwindowheapslicestore/blockwindowheapslicestore.h"
#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/datastructures/daawindowstore/daawindowstore.h"
#include "domain/consensus/datastructures/finalitystore/finalitystore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/headersselectedchainstore/headersselectedchainstore.h"
#include "domain/consensus/datastructures/headersselectedtipstore/headersselectedtipstore.h"
#include "domain/consensus/datastructures/mergedepthrootstore/mergedepthrootstore.h"
#include "domain/consensus/datastructures/multisetstore/multisetstore.h"
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/datastructures/utxodiffstore/utxodiffstore.h"
#include "domain/consensus/processes/blockbuilder/blockbuilder.h"
#include "domain/consensus/processes/blockparentbuilder/blockparentbuilder.h"
#include "domain/consensus/processes/blockprocessor/blockprocessor.h"
#include "domain/consensus/processes/blockvalidator/blockvalidator.h"
#include "domain/consensus/processes/coinbasemanager/coinbasemanager.h"
#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager.h"
#include "domain/consensus/processes/dagtopologymanager/dagtopologymanager.h"
#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"
#include "domain/consensus/processes/difficultymanager/difficultymanager.h"
#include "domain/consensus/processes/finalitymanager/finalitymanager.h"
#include "domain/consensus/processes/ghostdagmanager/ghostdagmanager.h"
#include "domain/consensus/processes/headersselectedtipmanager/headersselectedtipmanager.h"
#include "domain/consensus/processes/mergedepthmanager/mergedepthmanager.h"
#include "domain/consensus/processes/parentsmanager/parentsmanager.h"
#include "domain/consensus/processes/pastmediantimemanager/pastmediantimemanager.h"
#include "domain/consensus/processes/pruningmanager/pruningmanager.h"
#include "domain/consensus/processes/pruningproofmanager/pruningproofmanager.h"
#include "domain/consensus/processes/reachabilitymanager/reachabilitymanager.h"
#include "domain/consensus/processes/syncmanager/syncmanager.h"
#include "domain/consensus/processes/transactionvalidator/transactionvalidator.h"
#include "domain/consensus/utils/txscript/sigcache.h"
#include "util/sync/worker_pool.h"
#include "util/txmass/txmass.h"

namespace domain::consensus {

namespace ds = datastructures;
namespace pr = processes;

namespace {

// Used for stores without a size of their own, and for the block relation and GHOSTDAG stores of
// levels above 0.
constexpr std::int64_t kDefaultCacheSize = 200;
constexpr std::int64_t kHeaderCacheSize = 10'000;
constexpr std::int64_t kTrustedDAAWindowCacheSize = 10'000;
constexpr std::int64_t kVirtualUTXOSetCacheSize = 10'000;
constexpr std::int64_t kPruningStoreCacheSize = 2;
constexpr std::int64_t kWindowHeapSliceCacheSize = 2'000;
// Applied to each of the two signature caches separately, so together they are sized at 20,000.
constexpr std::size_t kSignatureCacheSize = 10'000;

// Converts an unsigned depth to the signed type the store constructors take. The value must not
// exceed 2^63 - 1, since a larger one would come out negative.
std::int64_t asCacheSize(std::uint64_t size) { return static_cast<std::int64_t>(size); }

// The stores of each block level, in the bucket named by the level's byte.
struct perLevelStores {
  // The three vectors grow in step in dagStores, one entry per level, so the same index picks the
  // matching stores from each.
  std::vector<std::shared_ptr<model::BlockRelationStore>> blockRelationStores;
  std::vector<std::shared_ptr<model::ReachabilityDataStore>> reachabilityDataStores;
  std::vector<std::shared_ptr<model::GHOSTDAGDataStore>> ghostdagDataStores;
};

// Creates the three stores for levels 0 to MaxBlockLevel inclusive, so a MaxBlockLevel of 3 gives
// four sets. Level 0 gets the large caches and follows the caller's preallocation choice. Higher
// levels get smaller caches without preallocation, because their cost is multiplied by the number
// of levels.
perLevelStores dagStores(const Config& config, const model::DBBucket& prefixBucket,
                         std::uint64_t pruningWindowSizePlusFinalityDepthForCache,
                         std::uint64_t pruningWindowSizeForCaches, bool preallocateCaches) {
  perLevelStores stores;
  const int levels = config.Params.MaxBlockLevel + 1;
  const std::int64_t plusFinality = asCacheSize(pruningWindowSizePlusFinalityDepthForCache);
  // Level 0 must be able to hold a whole difficulty window even on a network with a shallow
  // pruning depth. With a pruning depth of 1,000 and a difficulty window of 2,600, the result is
  // max(2,000, 2,600) = 2,600. The explicit template argument brings both operands to one type.
  const std::int64_t ghostdagLevel0 = std::max<std::int64_t>(
      2 * asCacheSize(pruningWindowSizeForCaches), config.Params.DifficultyAdjustmentWindowSize);
  for (int level = 0; level < levels; ++level) {
    // The level is its own one-byte bucket key, which limits MaxBlockLevel to 255: level 256 would
    // wrap to 0 and share level 0's bucket. Changing this encoding would make existing per-level
    // data unreachable.
    const std::uint8_t levelByte = static_cast<std::uint8_t>(level);
    auto bucket = prefixBucket.Bucket(std::span<const std::uint8_t>(&levelByte, 1));
    if (level == 0) {
      stores.blockRelationStores.push_back(
          ds::blockrelationstore::New(*bucket, plusFinality, preallocateCaches));
      // Reachability gets twice the span given to block relations, the same size NewConsensus
      // gives the single shared reachability store of the current layout.
      stores.reachabilityDataStores.push_back(
          ds::reachabilitydatastore::New(*bucket, 2 * plusFinality, preallocateCaches));
      stores.ghostdagDataStores.push_back(
          ds::ghostdagdatastore::New(*bucket, ghostdagLevel0, preallocateCaches));
    } else {
      // Preallocation is fixed to false here, whatever the caller asked for, so that memory is not
      // reserved for each extra level up front.
      stores.blockRelationStores.push_back(
          ds::blockrelationstore::New(*bucket, kDefaultCacheSize, false));
      // Reachability keeps a window-sized cache above level 0 as well, though half the size of
      // level 0's, while its two neighbours fall back to the default size.
      stores.reachabilityDataStores.push_back(
          ds::reachabilitydatastore::New(*bucket, plusFinality, false));
      stores.ghostdagDataStores.push_back(
          ds::ghostdagdatastore::New(*bucket, kDefaultCacheSize, false));
    }
  }
  return stores;
}

// Parallel vectors indexed by block level, filled together in dagProcesses. In the current layout
// the reachability entries all point to the same manager, so the index matters there only for the
// older layout.
struct perLevelManagers {
  std::vector<std::shared_ptr<model::ReachabilityManager>> reachabilityManagers;
  std::vector<std::shared_ptr<model::DAGTopologyManager>> dagTopologyManagers;
  std::vector<std::shared_ptr<model::GHOSTDAGManager>> ghostdagManagers;
  std::vector<std::shared_ptr<model::DAGTraversalManager>> dagTraversalManagers;
};

// `reachabilityDataStores` is, per level, the store that level's
// reachability manager works on: the level's own in the older layout, the
// one shared store in the current one.
perLevelManagers dagProcesses(
    const Factory& factory, const Config& config,
    const std::shared_ptr<model::DBManager>& dbManager,
    const std::shared_ptr<model::BlockHeaderStore>& blockHeaderStore,
    const std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore>& daaWindowStore,
    const std::shared_ptr<model::WindowHeapSliceStore>& windowHeapSliceStore,
    const perLevelStores& stores,
    const std::vector<std::shared_ptr<model::ReachabilityDataStore>>& reachabilityDataStores,
    bool isOldReachabilityInitialized) {
  // Each pass builds one level bottom up: reachability, then topology over it, then GHOSTDAG over
  // topology, then traversal over all three. The order cannot change, since each constructor
  // receives the objects made before it.
  perLevelManagers managers;
  // The level count comes from the GHOSTDAG stores. The block relation vector, and in the older
  // layout the reachability vector, must be at least this long because they are indexed without a
  // check. dagStores fills its three vectors equally.
  const auto levels = stores.ghostdagDataStores.size();
  std::shared_ptr<model::ReachabilityManager> shared;
  for (std::size_t level = 0; level < levels; ++level) {
    std::shared_ptr<model::ReachabilityManager> reachability;
    // In the older layout each level's manager is tied to that level's own store, so managers must
    // not be shared between levels.
    if (isOldReachabilityInitialized) {
      reachability = pr::reachabilitymanager::New(dbManager, stores.ghostdagDataStores[level],
                                                  reachabilityDataStores[level]);
    } else {
      // The manager holds nothing but its stores, so one serves every level.
      if (!shared) {
        // Created on the first pass and reused afterwards. Taking entry 0 is enough because
        // NewConsensus has by then put the same store in each entry of reachabilityDataStores.
        shared = pr::reachabilitymanager::New(dbManager, stores.ghostdagDataStores[0],
                                              reachabilityDataStores[0]);
      }
      reachability = shared;
    }
    auto topology = std::shared_ptr<model::DAGTopologyManager>(
        pr::dagtopologymanager::New(dbManager, reachability, stores.blockRelationStores[level],
                                    stores.ghostdagDataStores[level]));
    // GHOSTDAG managers come from the factory rather than from a direct call, so a caller who
    // replaces ghostdagConstructor changes the implementation on each level.
    auto ghostdag = std::shared_ptr<model::GHOSTDAGManager>(
        factory.ghostdagConstructor(dbManager, topology, stores.ghostdagDataStores[level],
                                    blockHeaderStore, config.Params.K, config.Params.GenesisHash));
    // The window store, heap slice store and header store are the same objects on each level,
    // while topology, GHOSTDAG data and the GHOSTDAG manager belong to the level.
    auto traversal = std::shared_ptr<model::DAGTraversalManager>(pr::dagtraversalmanager::New(
        dbManager, topology, stores.ghostdagDataStores[level], reachability, ghostdag,
        daaWindowStore, windowHeapSliceStore, blockHeaderStore, config.Params.GenesisHash,
        static_cast<int>(config.Params.DifficultyAdjustmentWindowSize)));
    // The moves come last because the constructors above still need these pointers. In the current
    // layout reachability is a copy of shared, so moving it leaves shared set for the next pass.
    managers.reachabilityManagers.push_back(std::move(reachability));
    managers.dagTopologyManagers.push_back(std::move(topology));
    managers.ghostdagManagers.push_back(std::move(ghostdag));
    managers.dagTraversalManagers.push_back(std::move(traversal));
  }
  return managers;
}

}  // namespace

// Computes the depths that size the caches and are also passed as real limits to the finality,
// pruning and difficulty managers, so a change here affects more than memory use. With a finality
// depth of 100 and a pruning depth of 250, the combined size is 350.
CacheSizes DeriveCacheSizes(const dagconfig::Params& params) {
  // Checked before FinalityDepth() and PruningDepth() are called, so that neither runs with a zero
  // or negative target time.
  QEL_CHECK(params.TargetTimePerBlock.count() > 0, "network %s has no target time per block",
            params.Name);
  CacheSizes sizes;
  sizes.finalityDepth = params.FinalityDepth();
  sizes.pruningWindowSizeForCaches = params.PruningDepth();
  sizes.pruningWindowSizePlusFinalityDepthForCache =
      sizes.pruningWindowSizeForCaches + sizes.finalityDepth;
  return sizes;
}

// Returns a factory whose three replaceable constructors forward to the standard managers. The
// clock, cache preallocation and older-layout options keep their defaults, and a caller may change
// any of these before passing the factory to NewConsensus.
Factory NewFactory() {
  Factory factory;
  // The shared pointers arrive by value and are moved on, so forwarding adds no further reference
  // count changes.
  factory.ghostdagConstructor = [](std::shared_ptr<model::DBReader> databaseContext,
                                   std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
                                   std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
                                   std::shared_ptr<model::BlockHeaderStore> headerStore,
                                   model::externalapi::KType k, model::DomainHash genesisHash) {
    return pr::ghostdagmanager::New(std::move(databaseContext), std::move(dagTopologyManager),
                                    std::move(ghostdagDataStore), std::move(headerStore), k,
                                    genesisHash);
  };
  factory.pastMedianTimeConsructor = [](int timestampDeviationTolerance,
                                        std::shared_ptr<model::DBReader> databaseContext,
                                        std::shared_ptr<model::DAGTraversalManager> traversal,
                                        std::shared_ptr<model::BlockHeaderStore> headerStore,
                                        std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore,
                                        model::DomainHash genesisHash) {
    return pr::pastmediantimemanager::New(timestampDeviationTolerance, std::move(databaseContext),
                                          std::move(traversal), std::move(headerStore),
                                          std::move(ghostdagStore), genesisHash);
  };
  // Many neighbouring parameters have similar types, above all the integers and the pointers, so
  // the order here must match both the difficulty manager's New and the call in NewConsensus.
  factory.difficultyConstructor =
      [](std::shared_ptr<model::DBReader> databaseContext,
         std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
         std::shared_ptr<model::GHOSTDAGDataStore> ghostdagStore,
         std::shared_ptr<model::BlockHeaderStore> headerStore,
         std::shared_ptr<model::DAABlocksStore> daaBlocksStore,
         std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
         std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
         util::bigint::BigInt powMax, int difficultyAdjustmentWindowSize,
         bool disableDifficultyAdjustment, util::mstime::Duration targetTimePerBlock,
         model::DomainHash genesisHash, std::uint32_t genesisBits, std::uint64_t pruningDepth) {
        return pr::difficultymanager::New(
            std::move(databaseContext), std::move(ghostdagManager), std::move(ghostdagStore),
            std::move(headerStore), std::move(daaBlocksStore), std::move(dagTopologyManager),
            std::move(dagTraversalManager), std::move(powMax), difficultyAdjustmentWindowSize,
            disableDifficultyAdjustment, targetTimePerBlock, genesisHash, genesisBits,
            pruningDepth);
      };
  return factory;
}

// Builds and starts the instance. The boolean in the result is true when the database still needs
// migration, in which case the instance has been wired but not initialised. Failures from opening
// stores, from starting or from the state check come back as errors, while missing constructors or
// a missing genesis block trip a QEL_CHECK.
util::errors::Result<NewConsensusResult> NewConsensus(
    const Factory& factory, const Config& config,
    std::shared_ptr<infrastructure::db::database::Database> db, std::uint8_t dbPrefix,
    std::shared_ptr<model::externalapi::ConsensusEventsChannel> consensusEventsChan) {
  // All three are called unconditionally further down, so an empty one is caught here, before the
  // database is touched.
  QEL_CHECK(factory.ghostdagConstructor && factory.pastMedianTimeConsructor &&
                factory.difficultyConstructor,
            "consensus factory without one of its constructors");
  const auto& params = config.Params;
  // The genesis header is dereferenced later to read its difficulty bits, so both pointers must be
  // set.
  QEL_CHECK(params.GenesisBlock != nullptr && params.GenesisBlock->Header != nullptr,
            "network %s has no genesis block", params.Name);
  const CacheSizes sizes = DeriveCacheSizes(params);
  // An unset option means that caches are preallocated. An explicit false is respected.
  const bool preallocateCaches = factory.preallocateCaches.value_or(true);
  const std::int64_t plusFinality = asCacheSize(sizes.pruningWindowSizePlusFinalityDepthForCache);
  const std::int64_t pruningWindow = asCacheSize(sizes.pruningWindowSizeForCaches);

  // Kept for the start-up check's decision and its clean-up below.
  const std::shared_ptr<infrastructure::db::database::Database> kvDatabase = db;
  // This moves db away, so later code that needs the raw database must go through kvDatabase,
  // which was copied first.
  std::shared_ptr<model::DBManager> dbManager = database::New(std::move(db));
  // The stores that take a bucket live below this single byte, so instances with different
  // prefixes keep their data apart in one database. The bucket reference is valid for the rest of
  // this function because prefixBucket owns the object.
  auto prefixBucket = database::MakeBucket(std::span<const std::uint8_t>(&dbPrefix, 1));
  const auto& bucket = *prefixBucket;

  consensusParts p;
  p.databaseContext = dbManager;
  p.genesisBlock = params.GenesisBlock;
  p.genesisHash = params.GenesisHash;
  p.maxBlockLevel = params.MaxBlockLevel;
  // The block validator, builder and processor all receive this same clock, so replacing it in the
  // factory shifts time consistently for the three.
  p.clock = factory.clock ? factory.clock : util::mstime::SystemClock();
  p.consensusEventsChan = std::move(consensusEventsChan);
  // The block time is cut to whole milliseconds before the multiplication. A target of one second
  // with a window of 2,600 blocks gives 1,000 * 2,600 = 2,600,000 ms.
  p.expectedDAAWindowDurationInMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(params.TargetTimePerBlock).count() *
      params.DifficultyAdjustmentWindowSize;

  // Stores, in the order their caches are sized.
  p.mergeDepthRootStore =
      ds::mergedepthrootstore::New(bucket, kDefaultCacheSize, preallocateCaches);
  p.blocksWithTrustedDataDAAWindowStore =
      ds::daawindowstore::New(bucket, kTrustedDAAWindowCacheSize, preallocateCaches);
  p.acceptanceDataStore =
      ds::acceptancedatastore::New(bucket, kDefaultCacheSize, preallocateCaches);
  // The block store and the header store below are the two whose creation can fail. An error
  // leaves NewConsensus at once, before any manager exists.
  QEL_ASSIGN_OR_RETURN(
      p.blockStore, ds::blockstore::New(dbManager, bucket, kDefaultCacheSize, preallocateCaches));
  QEL_ASSIGN_OR_RETURN(
      p.blockHeaderStore,
      ds::blockheaderstore::New(dbManager, bucket, kHeaderCacheSize, preallocateCaches));
  // Statuses are cached for the pruning window plus the finality depth, the span also used for
  // level 0 block relations.
  p.blockStatusStore = ds::blockstatusstore::New(bucket, plusFinality, preallocateCaches);
  p.multisetStore = ds::multisetstore::New(bucket, kDefaultCacheSize, preallocateCaches);
  p.pruningStore = ds::pruningstore::New(bucket, kPruningStoreCacheSize, preallocateCaches);
  p.utxoDiffStore = ds::utxodiffstore::New(bucket, kDefaultCacheSize, preallocateCaches);
  p.consensusStateStore =
      ds::consensusstatestore::New(bucket, kVirtualUTXOSetCacheSize, preallocateCaches);
  p.headersSelectedTipStore = ds::headersselectedtipstore::New(bucket);
  p.finalityStore = ds::finalitystore::New(bucket, kDefaultCacheSize, preallocateCaches);
  p.headersSelectedChainStore =
      ds::headersselectedchainstore::New(bucket, pruningWindow, preallocateCaches);
  // This store takes two cache sizes, one spanning the pruning window and one spanning the
  // finality depth.
  p.daaBlocksStore = ds::daablocksstore::New(bucket, pruningWindow,
                                             asCacheSize(sizes.finalityDepth), preallocateCaches);
  // This store is given no bucket, unlike its neighbours, so its contents are not placed under the
  // instance's prefix.
  p.windowHeapSliceStore =
      ds::blockwindowheapslicestore::New(kWindowHeapSliceCacheSize, preallocateCaches);
  // The current layout's store sits directly in the prefix bucket, while the per-level ones sit in
  // sub-buckets. It is created before the layout is known and goes unused if the older one is
  // found.
  std::shared_ptr<model::ReachabilityDataStore> newReachabilityDataStore =
      ds::reachabilitydatastore::New(bucket, 2 * plusFinality, preallocateCaches);
  perLevelStores levelStores =
      dagStores(config, bucket, sizes.pruningWindowSizePlusFinalityDepthForCache,
                sizes.pruningWindowSizeForCaches, preallocateCaches);

  // Every level of the older layout has its own reachability tree; the
  // current one keeps a single tree in its own store.
  bool isOldReachabilityInitialized = false;
  {
    // The lookup needs a staging area but stages nothing, so a short-lived empty one is enough.
    // Level 0 holding an entry for the virtual genesis block is what marks the older layout. A
    // fresh database has none and so takes the current layout.
    StagingArea stagingArea;
    QEL_ASSIGN_OR_RETURN(isOldReachabilityInitialized,
                         levelStores.reachabilityDataStores[0]->HasReachabilityData(
                             *dbManager, stagingArea, model::VirtualGenesisBlockHash()));
  }
  // This must be computed before the next line overwrites the flag. Older data without the test
  // option gives migrate and older layout both true. The test option gives older layout without
  // migration, even on an empty database. With neither, both are false.
  const bool shouldMigrate = isOldReachabilityInitialized && !factory.olderLayoutForTests;
  isOldReachabilityInitialized = isOldReachabilityInitialized || factory.olderLayoutForTests;
  // A copy, so that redirecting the entries below leaves levelStores as dagStores built it.
  std::vector<std::shared_ptr<model::ReachabilityDataStore>> reachabilityDataStores =
      levelStores.reachabilityDataStores;
  if (!isOldReachabilityInitialized) {
    // Keeping the vector at full length with one repeated store lets dagProcesses and the code
    // below index it the same way in both layouts.
    std::fill(reachabilityDataStores.begin(), reachabilityDataStores.end(),
              newReachabilityDataStore);
  }
  perLevelManagers levelManagers = dagProcesses(
      factory, config, dbManager, p.blockHeaderStore, p.blocksWithTrustedDataDAAWindowStore,
      p.windowHeapSliceStore, levelStores, reachabilityDataStores, isOldReachabilityInitialized);

  p.ghostdagDataStores = levelStores.ghostdagDataStores;
  p.blockRelationStores = levelStores.blockRelationStores;
  // Entry 0 is level 0's own store in the older layout and the shared store in the current one, so
  // code that needs a single reachability store works with either.
  p.reachabilityDataStore = reachabilityDataStores[0];
  p.reachabilityManager = levelManagers.reachabilityManagers[0];
  p.dagTopologyManagers = levelManagers.dagTopologyManagers;
  p.ghostdagManagers = levelManagers.ghostdagManagers;
  p.dagTraversalManager = levelManagers.dagTraversalManagers[0];
  // Short names for the level 0 objects. They refer into p, so its vectors must not change while
  // they are in use, and none of them may be used after p is moved into the instance.
  const auto& ghostdagDataStore = p.ghostdagDataStores[0];
  const auto& dagTopologyManager = p.dagTopologyManagers[0];
  const auto& ghostdagManager = p.ghostdagManagers[0];
  const auto& dagTraversalManager = p.dagTraversalManager;
  const auto& genesisHash = params.GenesisHash;

  // Managers, each after what it is built over.
  p.parentsManager = pr::parentsmanager::New(genesisHash, params.MaxBlockLevel);
  p.blockParentBuilder = pr::blockparentbuilder::New(
      dbManager, p.blockHeaderStore, dagTopologyManager, p.parentsManager, p.reachabilityDataStore,
      p.pruningStore, genesisHash, params.MaxBlockLevel);
  // One calculator serves both validators: the transaction validator receives it by dereference
  // here, the block validator as a shared pointer further down. Both therefore work from the same
  // mass rates.
  auto txMassCalculator = std::make_shared<const util::txmass::Calculator>(
      params.MassPerTxByte, params.MassPerScriptPubKeyByte, params.MassPerSigOp);
  p.pastMedianTimeManager = factory.pastMedianTimeConsructor(
      static_cast<int>(params.TimestampDeviationTolerance), dbManager, dagTraversalManager,
      p.blockHeaderStore, ghostdagDataStore, genesisHash);
  // The worker pool is created here for script checks and handed to this validator alone, with its
  // size taken from the node's configuration rather than the network parameters.
  p.transactionValidator = pr::transactionvalidator::New(
      pr::transactionvalidator::Config{params.BlockCoinbaseMaturity,
                                       params.EnableNonNativeSubnetworks,
                                       params.MaxCoinbasePayloadLength, params.K,
                                       params.CoinbasePayloadScriptPublicKeyMaxLength},
      dbManager, p.daaBlocksStore, utils::txscript::NewSigCache(kSignatureCacheSize),
      utils::txscript::NewSigCacheECDSA(kSignatureCacheSize), *txMassCalculator,
      std::make_shared<util::sync::WorkerPool>(config.ScriptCheckThreads));
  // The last argument is the network's pruning depth. It is called a cache size because
  // DeriveCacheSizes stores PruningDepth() in that field unchanged.
  p.difficultyManager = factory.difficultyConstructor(
      dbManager, ghostdagManager, ghostdagDataStore, p.blockHeaderStore, p.daaBlocksStore,
      dagTopologyManager, dagTraversalManager, params.PowMax,
      static_cast<int>(params.DifficultyAdjustmentWindowSize), params.DisableDifficultyAdjustment,
      params.TargetTimePerBlock, genesisHash, params.GenesisBlock->Header->Bits(),
      sizes.pruningWindowSizeForCaches);
  p.coinbaseManager = pr::coinbasemanager::New(
      pr::coinbasemanager::Config{params.SubsidyGenesisReward,
                                  params.PreDeflationaryPhaseBaseSubsidy,
                                  params.CoinbasePayloadScriptPublicKeyMaxLength, genesisHash,
                                  params.DeflationaryPhaseDaaScore},
      dbManager, ghostdagDataStore, p.acceptanceDataStore, p.daaBlocksStore, p.blockStore);
  p.headerTipsManager = pr::headersselectedtipmanager::New(
      dbManager, dagTopologyManager, dagTraversalManager, ghostdagManager,
      p.headersSelectedTipStore, p.headersSelectedChainStore);
  p.finalityManager =
      pr::finalitymanager::New(dbManager, dagTopologyManager, p.finalityStore, ghostdagDataStore,
                               p.pruningStore, genesisHash, sizes.finalityDepth);
  // Needs the finality manager, so it must stay below it. It also shares the finality store with
  // that manager.
  p.mergeDepthManager = pr::mergedepthmanager::New(
      dbManager, dagTopologyManager, ghostdagDataStore, p.finalityManager, genesisHash,
      params.MergeDepth, p.pruningStore, p.mergeDepthRootStore, p.finalityStore);

  // The state manager works on level 0 alone: the managers, relation store and GHOSTDAG store
  // handed over here are the level 0 ones. The fields are set by name, so one that is forgotten
  // keeps its default and is not reported by the compiler.
  pr::consensusstatemanager::Dependencies stateDeps;
  stateDeps.databaseContext = dbManager;
  stateDeps.maxBlockParents = params.MaxBlockParents;
  stateDeps.mergeSetSizeLimit = params.MergeSetSizeLimit;
  stateDeps.genesisHash = genesisHash;
  stateDeps.ghostdagManager = ghostdagManager;
  stateDeps.dagTopologyManager = dagTopologyManager;
  stateDeps.dagTraversalManager = dagTraversalManager;
  stateDeps.pastMedianTimeManager = p.pastMedianTimeManager;
  stateDeps.transactionValidator = p.transactionValidator;
  stateDeps.coinbaseManager = p.coinbaseManager;
  stateDeps.mergeDepthManager = p.mergeDepthManager;
  stateDeps.finalityManager = p.finalityManager;
  stateDeps.difficultyManager = p.difficultyManager;
  stateDeps.blockStatusStore = p.blockStatusStore;
  stateDeps.ghostdagDataStore = ghostdagDataStore;
  stateDeps.consensusStateStore = p.consensusStateStore;
  stateDeps.multisetStore = p.multisetStore;
  stateDeps.blockStore = p.blockStore;
  stateDeps.utxoDiffStore = p.utxoDiffStore;
  stateDeps.blockRelationStore = p.blockRelationStores[0];
  stateDeps.acceptanceDataStore = p.acceptanceDataStore;
  stateDeps.blockHeaderStore = p.blockHeaderStore;
  stateDeps.headersSelectedTipStore = p.headersSelectedTipStore;
  stateDeps.pruningStore = p.pruningStore;
  stateDeps.daaBlocksStore = p.daaBlocksStore;
  p.consensusStateManager = pr::consensusstatemanager::New(std::move(stateDeps));

  // What the pruning manager needs to move its UTXO set forward. It includes the consensus state
  // manager, which is why pruning is wired after it.
  pr::pruningmanager::UTXOSetUpdateDeps updateDeps;
  updateDeps.consensusStateManager = p.consensusStateManager;
  updateDeps.consensusStateStore = p.consensusStateStore;
  updateDeps.utxoDiffStore = p.utxoDiffStore;
  updateDeps.acceptanceDataStore = p.acceptanceDataStore;
  updateDeps.blockStatusStore = p.blockStatusStore;
  updateDeps.multiSetStore = p.multisetStore;
  updateDeps.daaBlocksStore = p.daaBlocksStore;
  // These two switches come from the node's configuration, so nodes of the same network may differ
  // in them.
  updateDeps.shouldSanityCheckPruningUTXOSet = config.EnableSanityCheckPruningUTXOSet;
  updateDeps.isArchivalNode = config.IsArchival;
  updateDeps.difficultyAdjustmentWindowSize =
      static_cast<int>(params.DifficultyAdjustmentWindowSize);
  // As with the difficulty manager, the cache size passed after the finality depth is the real
  // pruning depth, so altering it to tune memory would change what gets pruned.
  p.pruningManager = pr::pruningmanager::New(
      dbManager, dagTraversalManager, dagTopologyManager, ghostdagDataStore, p.pruningStore,
      p.blockStore, p.blockHeaderStore, p.reachabilityDataStore, genesisHash, sizes.finalityDepth,
      sizes.pruningWindowSizeForCaches, std::move(updateDeps),
      pr::pruningmanager::PruningPointValidityDeps{p.headersSelectedTipStore, p.finalityManager,
                                                   params.K});

  // Built after the pruning manager, which it takes as a dependency.
  p.syncManager = pr::syncmanager::New(
      dbManager, genesisHash, params.MergeSetSizeLimit, dagTraversalManager, dagTopologyManager,
      ghostdagManager, p.pruningManager, ghostdagDataStore, p.blockStatusStore, p.blockHeaderStore,
      p.blockStore, p.pruningStore, p.headersSelectedChainStore);

  // Unlike the state manager, the block validator receives the GHOSTDAG managers, topology
  // managers and GHOSTDAG stores of every level, with the traversal manager of level 0 only.
  pr::blockvalidator::Dependencies validatorDeps;
  validatorDeps.powMax = params.PowMax;
  validatorDeps.skipPoW = params.SkipProofOfWork;
  validatorDeps.genesisHash = genesisHash;
  validatorDeps.enableNonNativeSubnetworks = params.EnableNonNativeSubnetworks;
  validatorDeps.maxBlockMass = params.MaxBlockMass;
  validatorDeps.mergeSetSizeLimit = params.MergeSetSizeLimit;
  validatorDeps.maxBlockParents = params.MaxBlockParents;
  validatorDeps.timestampDeviationTolerance = params.TimestampDeviationTolerance;
  validatorDeps.targetTimePerBlock = params.TargetTimePerBlock;
  validatorDeps.maxBlockLevel = params.MaxBlockLevel;
  validatorDeps.databaseContext = dbManager;
  validatorDeps.difficultyManager = p.difficultyManager;
  validatorDeps.pastMedianTimeManager = p.pastMedianTimeManager;
  validatorDeps.transactionValidator = p.transactionValidator;
  validatorDeps.ghostdagManagers = p.ghostdagManagers;
  validatorDeps.dagTopologyManagers = p.dagTopologyManagers;
  validatorDeps.dagTraversalManager = dagTraversalManager;
  validatorDeps.coinbaseManager = p.coinbaseManager;
  validatorDeps.mergeDepthManager = p.mergeDepthManager;
  validatorDeps.reachabilityManager = p.reachabilityManager;
  // Set only in the older layout. In the current one both vectors stay empty and the single
  // reachabilityManager serves all levels, so an empty vector tells the layouts apart.
  if (isOldReachabilityInitialized) {
    validatorDeps.olderLayoutLevelReachabilityManagers = levelManagers.reachabilityManagers;
    p.olderLayoutLevelReachabilityManagers = levelManagers.reachabilityManagers;
  }
  validatorDeps.finalityManager = p.finalityManager;
  validatorDeps.blockParentBuilder = p.blockParentBuilder;
  validatorDeps.pruningManager = p.pruningManager;
  validatorDeps.parentsManager = p.parentsManager;
  validatorDeps.pruningStore = p.pruningStore;
  validatorDeps.blockStore = p.blockStore;
  validatorDeps.ghostdagDataStores = p.ghostdagDataStores;
  validatorDeps.blockHeaderStore = p.blockHeaderStore;
  validatorDeps.blockStatusStore = p.blockStatusStore;
  validatorDeps.reachabilityStore = p.reachabilityDataStore;
  validatorDeps.consensusStateStore = p.consensusStateStore;
  validatorDeps.daaBlocksStore = p.daaBlocksStore;
  validatorDeps.txMassCalculator = txMassCalculator;
  validatorDeps.clock = p.clock;
  p.blockValidator = pr::blockvalidator::New(std::move(validatorDeps));

  // The builder shares its difficulty, median time, coinbase and parent-building managers with the
  // validator, so a block's fields are computed by the same objects that later validate them.
  pr::blockbuilder::Dependencies builderDeps;
  builderDeps.databaseContext = dbManager;
  builderDeps.genesisHash = genesisHash;
  builderDeps.clock = p.clock;
  builderDeps.difficultyManager = p.difficultyManager;
  builderDeps.pastMedianTimeManager = p.pastMedianTimeManager;
  builderDeps.coinbaseManager = p.coinbaseManager;
  builderDeps.consensusStateManager = p.consensusStateManager;
  builderDeps.ghostdagManager = ghostdagManager;
  builderDeps.transactionValidator = p.transactionValidator;
  builderDeps.finalityManager = p.finalityManager;
  builderDeps.pruningManager = p.pruningManager;
  builderDeps.blockParentBuilder = p.blockParentBuilder;
  builderDeps.acceptanceDataStore = p.acceptanceDataStore;
  builderDeps.blockRelationStore = p.blockRelationStores[0];
  builderDeps.multisetStore = p.multisetStore;
  builderDeps.ghostdagDataStore = ghostdagDataStore;
  builderDeps.daaBlocksStore = p.daaBlocksStore;
  p.blockBuilder = pr::blockbuilder::New(std::move(builderDeps));

  // Wired after the block validator, on which it depends, and it writes through the same store
  // objects the other managers read. Passing a separately created store here would split their
  // caches.
  pr::blockprocessor::Dependencies processorDeps;
  processorDeps.genesisHash = genesisHash;
  processorDeps.targetTimePerBlock = params.TargetTimePerBlock;
  processorDeps.maxBlockLevel = params.MaxBlockLevel;
  processorDeps.databaseContext = dbManager;
  processorDeps.clock = p.clock;
  processorDeps.consensusStateManager = p.consensusStateManager;
  processorDeps.pruningManager = p.pruningManager;
  processorDeps.blockValidator = p.blockValidator;
  processorDeps.dagTopologyManager = dagTopologyManager;
  processorDeps.reachabilityManager = p.reachabilityManager;
  processorDeps.difficultyManager = p.difficultyManager;
  processorDeps.pastMedianTimeManager = p.pastMedianTimeManager;
  processorDeps.coinbaseManager = p.coinbaseManager;
  processorDeps.headerTipsManager = p.headerTipsManager;
  processorDeps.acceptanceDataStore = p.acceptanceDataStore;
  processorDeps.blockStore = p.blockStore;
  processorDeps.blockStatusStore = p.blockStatusStore;
  processorDeps.blockRelationStore = p.blockRelationStores[0];
  processorDeps.multisetStore = p.multisetStore;
  processorDeps.ghostdagDataStore = ghostdagDataStore;
  processorDeps.consensusStateStore = p.consensusStateStore;
  processorDeps.pruningStore = p.pruningStore;
  processorDeps.reachabilityDataStore = p.reachabilityDataStore;
  processorDeps.utxoDiffStore = p.utxoDiffStore;
  processorDeps.blockHeaderStore = p.blockHeaderStore;
  processorDeps.headersSelectedTipStore = p.headersSelectedTipStore;
  processorDeps.finalityStore = p.finalityStore;
  processorDeps.headersSelectedChainStore = p.headersSelectedChainStore;
  processorDeps.daaBlocksStore = p.daaBlocksStore;
  processorDeps.blocksWithTrustedDataDAAWindowStore = p.blocksWithTrustedDataDAAWindowStore;
  p.blockProcessor = pr::blockprocessor::New(std::move(processorDeps));

  // The proof manager works across levels, so it takes the per-level topology, GHOSTDAG and
  // traversal managers together with the per-level GHOSTDAG stores.
  pr::pruningproofmanager::Dependencies proofDeps;
  proofDeps.databaseContext = dbManager;
  proofDeps.dagTopologyManagers = p.dagTopologyManagers;
  proofDeps.ghostdagManagers = p.ghostdagManagers;
  proofDeps.reachabilityManager = p.reachabilityManager;
  // Taken from levelManagers because p keeps only the level 0 traversal manager.
  proofDeps.dagTraversalManagers = levelManagers.dagTraversalManagers;
  proofDeps.parentsManager = p.parentsManager;
  proofDeps.pruningManager = p.pruningManager;
  proofDeps.ghostdagDataStores = p.ghostdagDataStores;
  proofDeps.pruningStore = p.pruningStore;
  proofDeps.blockHeaderStore = p.blockHeaderStore;
  proofDeps.blockStatusStore = p.blockStatusStore;
  proofDeps.finalityStore = p.finalityStore;
  proofDeps.consensusStateStore = p.consensusStateStore;
  proofDeps.blockRelationStore = p.blockRelationStores[0];
  proofDeps.reachabilityDataStore = p.reachabilityDataStore;
  proofDeps.genesisHash = genesisHash;
  proofDeps.k = params.K;
  proofDeps.pruningProofM = params.PruningProofM;
  proofDeps.maxBlockLevel = params.MaxBlockLevel;
  proofDeps.mergeSetSizeLimit = params.MergeSetSizeLimit;
  proofDeps.skipProofOfWork = params.SkipProofOfWork;
  p.pruningProofManager = pr::pruningproofmanager::New(std::move(proofDeps));

  // From here on p and the short names that refer into it must not be used. The rest goes through
  // instance and kvDatabase.
  auto instance = std::make_shared<consensus>(std::move(p));
  // Returned before Init, recovery and the state check, so none of them runs on data still in the
  // older layout. The caller learns from the true flag that migration comes first.
  if (shouldMigrate) return NewConsensusResult{std::move(instance), true};
  // Read ahead of the start-up steps because the error path below also depends on it.
  const auto findings = kvDatabase->Findings();
  const bool mayBeDamaged = findings.Repaired || findings.UncleanStop;
  // The lambda gives both steps one error path, so a failure in either is reported the same way.
  // Init runs first, and recovery is skipped if it fails.
  Result<bool> started = [&]() -> Result<bool> {
    QEL_RETURN_IF_ERROR(instance->Init(config.SkipAddingGenesis));
    return instance->recoverAtStartUp();
  }();
  // On repaired data, which may lack records, a start-up step that trips
  // says the database is damaged.
  if (!started.has_value()) {
    // Only a repair turns the error into a damaged-database one. After a mere unclean stop the
    // original error is returned as it is.
    return findings.Repaired ? DamagedDatabase(started.error()) : started.error();
  }
  // True when start-up had to finish an interrupted update, which calls for the check even if the
  // database itself reported nothing.
  const bool recovered = *started;
  // The check hashes every UTXO of two sets and reads every block: about
  // 3.6 s per million outputs where a raw walk of the same buckets takes
  // 0.24 s (bench/selfcheck_bench.cpp), minutes on a main network UTXO set.
  // So it runs only when the data may be damaged: after a repair, a stop
  // without a close, or a finished interrupted update.
  if (recovered || mayBeDamaged) {
    // When several causes apply, the log names the first in this order. A repaired database that
    // also had an interrupted update is reported as a repair.
    log().Infof("Checking the stored consensus state after %s",
                findings.Repaired      ? "a repair of the database"
                : findings.UncleanStop ? "a stop without a close"
                                       : "an interrupted update");
    QEL_RETURN_IF_ERROR(instance->CheckStoredState());
    // Checked: the damaged files a repair kept are no longer needed, and a
    // close is a clean stop again. A failed check leaves both, so the next
    // start checks (and refuses) again.
    QEL_RETURN_IF_ERROR(kvDatabase->MarkChecked());
  }
  // Reached with a started instance, and the false flag tells the caller that no migration is
  // needed.
  return NewConsensusResult{std::move(instance), false};
}

}  // namespace domain::consensus
