#pragma once

// The facade's class and the parts the factory wires into it, for the
// factory, the facade's own sources and the in-process test harness only.

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/acceptancedatastore.h"
#include "domain/consensus/model/blockbuilder.h"
#include "domain/consensus/model/blockparentbuilder.h"
#include "domain/consensus/model/blockprocessor.h"
#include "domain/consensus/model/blockrelationstore.h"
#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/blockvalidator.h"
#include "domain/consensus/model/coinbasemanager.h"
#include "domain/consensus/model/consensusstatemanager.h"
#include "domain/consensus/model/consensusstatestore.h"
#include "domain/consensus/model/daablocksstore.h"
#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/difficultymanager.h"
#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensus/model/finalitymanager.h"
#include "domain/consensus/model/finalitystore.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/headersselectedstores.h"
#include "domain/consensus/model/headersselectedtipmanager.h"
#include "domain/consensus/model/mergedepthmanager.h"
#include "domain/consensus/model/mergedepthrootstore.h"
#include "domain/consensus/model/multisetstore.h"
#include "domain/consensus/model/parentsmanager.h"
#include "domain/consensus/model/pastmediantimemanager.h"
#include "domain/consensus/model/pruningmanager.h"
#include "domain/consensus/model/pruningproofmanager.h"
#include "domain/consensus/model/pruningstore.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"
#include "domain/consensus/model/syncmanager.h"
#include "domain/consensus/model/transactionvalidator.h"
#include "domain/consensus/model/utxodiffstore.h"
#include "domain/consensus/model/windowstores.h"
#include "infrastructure/logger/logger.h"
#include "util/mstime/clock.h"
#include "util/sync/sync.h"

namespace domain::consensus {

using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockGHOSTDAGDataPtr;
using model::externalapi::BlockHeaderPtr;
using model::externalapi::DomainBlock;
using model::externalapi::DomainTransaction;
using util::errors::Result;

// The facade's logger (tag BDAG).
infrastructure::logger::Logger& log();

// Everything one instance is made of. Set once by the factory; the objects
// are used only under the instance's lock, apart from the transaction
// validator's PopulateMass.
struct consensusParts {
  std::shared_ptr<model::DBManager> databaseContext;
  // Shared with the network's parameters: never written.
  std::shared_ptr<const DomainBlock> genesisBlock;
  DomainHash genesisHash;
  std::int64_t expectedDAAWindowDurationInMilliseconds = 0;
  int maxBlockLevel = 0;
  std::shared_ptr<util::mstime::Clock> clock;

  std::shared_ptr<model::BlockProcessor> blockProcessor;
  std::shared_ptr<model::BlockBuilder> blockBuilder;
  std::shared_ptr<model::ConsensusStateManager> consensusStateManager;
  std::shared_ptr<model::TransactionValidator> transactionValidator;
  std::shared_ptr<model::SyncManager> syncManager;
  std::shared_ptr<model::PastMedianTimeManager> pastMedianTimeManager;
  std::shared_ptr<model::BlockValidator> blockValidator;
  std::shared_ptr<model::CoinbaseManager> coinbaseManager;
  std::vector<std::shared_ptr<model::DAGTopologyManager>> dagTopologyManagers;
  std::shared_ptr<model::DAGTraversalManager> dagTraversalManager;
  std::shared_ptr<model::DifficultyManager> difficultyManager;
  std::vector<std::shared_ptr<model::GHOSTDAGManager>> ghostdagManagers;
  std::shared_ptr<model::HeadersSelectedTipManager> headerTipsManager;
  std::shared_ptr<model::MergeDepthManager> mergeDepthManager;
  std::shared_ptr<model::PruningManager> pruningManager;
  std::shared_ptr<model::PruningProofManager> pruningProofManager;
  std::shared_ptr<model::ReachabilityManager> reachabilityManager;
  // The older layout's per-level trees (index = level), empty in the
  // current layout; each is rooted at the virtual genesis like level 0's.
  std::vector<std::shared_ptr<model::ReachabilityManager>> olderLayoutLevelReachabilityManagers;
  std::shared_ptr<model::FinalityManager> finalityManager;
  std::shared_ptr<model::ParentsManager> parentsManager;
  std::shared_ptr<model::BlockParentBuilder> blockParentBuilder;

  std::shared_ptr<model::AcceptanceDataStore> acceptanceDataStore;
  std::shared_ptr<model::BlockStore> blockStore;
  std::shared_ptr<model::BlockHeaderStore> blockHeaderStore;
  std::shared_ptr<model::PruningStore> pruningStore;
  std::vector<std::shared_ptr<model::GHOSTDAGDataStore>> ghostdagDataStores;
  std::vector<std::shared_ptr<model::BlockRelationStore>> blockRelationStores;
  std::shared_ptr<model::BlockStatusStore> blockStatusStore;
  std::shared_ptr<model::ConsensusStateStore> consensusStateStore;
  std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore;
  std::shared_ptr<model::MultisetStore> multisetStore;
  std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore;
  std::shared_ptr<model::UTXODiffStore> utxoDiffStore;
  std::shared_ptr<model::FinalityStore> finalityStore;
  std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore;
  std::shared_ptr<model::DAABlocksStore> daaBlocksStore;
  std::shared_ptr<model::BlocksWithTrustedDataDAAWindowStore> blocksWithTrustedDataDAAWindowStore;
  std::shared_ptr<model::MergeDepthRootStore> mergeDepthRootStore;
  std::shared_ptr<model::WindowHeapSliceStore> windowHeapSliceStore;

  // Null: no events are published.
  std::shared_ptr<model::externalapi::ConsensusEventsChannel> consensusEventsChan;
};

// Passes for every stored status but Invalid; header-only blocks pass.
// Errors: "block %s does not exist", "block %s is invalid", or the read's.
Result<void> validateBlockHashExists(const consensusParts& p, StagingArea& stagingArea,
                                     const DomainHash& blockHash);

// `cause` as the reason the consensus refuses to start on a damaged
// database, with how to start over.
util::errors::Error DamagedDatabase(const util::errors::Error& cause);

// How many blocks one hold of the lock resolves at most.
inline constexpr std::uint64_t kResolveVirtualChunkSize = 100;
// ResolveVirtual reports progress before every this many chunks.
inline constexpr int kResolveVirtualProgressEveryChunks = 10;

class consensus final : public model::externalapi::Consensus {
 public:
  explicit consensus(consensusParts parts);

  // The parts, for the in-process harness: reading them is safe only while
  // no operation runs.
  const consensusParts& Parts() const { return p_; }

  Result<Hashes> Anticone(const DomainHash& blockHash) override QEL_REQUIRES(!lock_);
  Result<void> AppendImportedPruningPointUTXOs(const UTXOPairs& outpointAndUTXOEntryPairs) override
      QEL_REQUIRES(!lock_);
  Result<void> ApplyPruningPointProof(
      const model::externalapi::PruningPointProof& pruningPointProof) override QEL_REQUIRES(!lock_);
  Result<bool> ArePruningPointsViolatingFinality(
      const std::vector<BlockHeaderPtr>& pruningPoints) override QEL_REQUIRES(!lock_);
  Result<Hashes> BlockDAAWindowHashes(const DomainHash& blockHash) override QEL_REQUIRES(!lock_);
  Result<DomainBlock> BuildBlock(const model::externalapi::DomainCoinbaseData& coinbaseData,
                                 const Transactions& transactions) override QEL_REQUIRES(!lock_);
  Result<model::externalapi::DomainBlockTemplate> BuildBlockTemplate(
      const model::externalapi::DomainCoinbaseData& coinbaseData,
      const Transactions& transactions) override QEL_REQUIRES(!lock_);
  Result<model::externalapi::PruningPointProof> BuildPruningPointProof() override
      QEL_REQUIRES(!lock_);
  Result<void> ClearImportedPruningPointData() override QEL_REQUIRES(!lock_);
  Result<model::externalapi::BlockLocator> CreateBlockLocatorFromPruningPoint(
      const DomainHash& highHash, std::uint32_t limit) override QEL_REQUIRES(!lock_);
  Result<model::externalapi::BlockLocator> CreateFullHeadersSelectedChainBlockLocator() override
      QEL_REQUIRES(!lock_);
  Result<model::externalapi::BlockLocator> CreateHeadersSelectedChainBlockLocator(
      const DomainHash& lowHash, const DomainHash& highHash) override QEL_REQUIRES(!lock_);
  Result<std::uint64_t> EstimateNetworkHashesPerSecond(const DomainHash& startHash,
                                                       int windowSize) override
      QEL_REQUIRES(!lock_);
  Result<Hashes> GetAnticone(const DomainHash& blockHash, const DomainHash& contextHash,
                             std::uint64_t maxBlocks) override QEL_REQUIRES(!lock_);
  Result<std::optional<DomainBlock>> GetBlock(const DomainHash& blockHash) override
      QEL_REQUIRES(!lock_);
  Result<model::externalapi::AcceptanceData> GetBlockAcceptanceData(
      const DomainHash& blockHash) override QEL_REQUIRES(!lock_);
  Result<DomainBlock> GetBlockEvenIfHeaderOnly(const DomainHash& blockHash) override
      QEL_REQUIRES(!lock_);
  Result<BlockHeaderPtr> GetBlockHeader(const DomainHash& blockHash) override QEL_REQUIRES(!lock_);
  Result<model::externalapi::BlockInfo> GetBlockInfo(const DomainHash& blockHash) override
      QEL_REQUIRES(!lock_);
  Result<model::externalapi::BlockParentsAndChildren> GetBlockRelations(
      const DomainHash& blockHash) override QEL_REQUIRES(!lock_);
  Result<std::vector<model::externalapi::AcceptanceData>> GetBlocksAcceptanceData(
      const Hashes& blockHashes) override QEL_REQUIRES(!lock_);
  Result<model::externalapi::HashesBetween> GetHashesBetween(const DomainHash& lowHash,
                                                             const DomainHash& highHash,
                                                             std::uint64_t maxBlocks) override
      QEL_REQUIRES(!lock_);
  Result<DomainHash> GetHeadersSelectedTip() override QEL_REQUIRES(!lock_);
  Result<Hashes> GetMissingBlockBodyHashes(const DomainHash& highHash) override
      QEL_REQUIRES(!lock_);
  Result<UTXOPairs> GetPruningPointUTXOs(
      const DomainHash& expectedPruningPointHash,
      const std::optional<model::externalapi::DomainOutpoint>& fromOutpoint,
      std::int64_t limit) override QEL_REQUIRES(!lock_);
  Result<model::externalapi::SyncInfo> GetSyncInfo() override QEL_REQUIRES(!lock_);
  Result<std::uint64_t> GetVirtualDAAScore() override QEL_REQUIRES(!lock_);
  Result<model::externalapi::VirtualInfo> GetVirtualInfo() override QEL_REQUIRES(!lock_);
  Result<DomainHash> GetVirtualSelectedParent() override QEL_REQUIRES(!lock_);
  Result<model::externalapi::SelectedChainPath> GetVirtualSelectedParentChainFromBlock(
      const DomainHash& blockHash) override QEL_REQUIRES(!lock_);
  Result<UTXOPairs> GetVirtualUTXOs(
      const Hashes& expectedVirtualParents,
      const std::optional<model::externalapi::DomainOutpoint>& fromOutpoint,
      std::int64_t limit) override QEL_REQUIRES(!lock_);
  Result<void> ImportPruningPoints(const std::vector<BlockHeaderPtr>& pruningPoints) override
      QEL_REQUIRES(!lock_);
  Result<void> Init(bool skipAddingGenesis) override QEL_REQUIRES(!lock_);
  Result<bool> IsChainBlock(const DomainHash& blockHash) override QEL_REQUIRES(!lock_);
  Result<bool> IsInSelectedParentChainOf(const DomainHash& blockHashA,
                                         const DomainHash& blockHashB) override
      QEL_REQUIRES(!lock_);
  Result<bool> IsNearlySynced() override QEL_REQUIRES(!lock_);
  Result<bool> IsValidPruningPoint(const DomainHash& blockHash) override QEL_REQUIRES(!lock_);
  void PopulateMass(DomainTransaction& transaction) override;
  Result<DomainHash> PruningPoint() override QEL_REQUIRES(!lock_);
  Result<Hashes> PruningPointAndItsAnticone() override QEL_REQUIRES(!lock_);
  Result<std::vector<BlockHeaderPtr>> PruningPointHeaders() override QEL_REQUIRES(!lock_);
  Result<void> ResolveVirtual(
      const model::externalapi::ResolveVirtualProgressCallback& progressReportCallback) override
      QEL_REQUIRES(!lock_);
  Result<Hashes> Tips() override QEL_REQUIRES(!lock_);
  Result<Hashes> TrustedBlockAssociatedGHOSTDAGDataBlockHashes(const DomainHash& blockHash) override
      QEL_REQUIRES(!lock_);
  Result<model::externalapi::TrustedDataDataDAAHeader> TrustedDataDataDAAHeader(
      const DomainHash& trustedBlockHash, const DomainHash& daaBlockHash,
      std::uint64_t daaBlockWindowIndex) override QEL_REQUIRES(!lock_);
  Result<BlockGHOSTDAGDataPtr> TrustedGHOSTDAGData(const DomainHash& blockHash) override
      QEL_REQUIRES(!lock_);
  Result<void> ValidateAndInsertBlock(std::shared_ptr<const DomainBlock> block,
                                      bool updateVirtual) override QEL_REQUIRES(!lock_);
  Result<void> ValidateAndInsertBlockWithTrustedData(
      const model::externalapi::BlockWithTrustedData& block, bool validateUTXO) override
      QEL_REQUIRES(!lock_);
  Result<void> ValidateAndInsertImportedPruningPoint(const DomainHash& newPruningPoint) override
      QEL_REQUIRES(!lock_);
  Result<void> ValidatePruningPointProof(
      const model::externalapi::PruningPointProof& pruningPointProof) override QEL_REQUIRES(!lock_);
  Result<void> ValidateTransactionAndPopulateWithConsensusData(
      DomainTransaction& transaction) override QEL_REQUIRES(!lock_);
  Result<DomainHash> VirtualMergeDepthRoot() override QEL_REQUIRES(!lock_);

  // The factory's start-up steps after Init; true when they finished an
  // interrupted import or pruning point update.
  Result<bool> recoverAtStartUp() QEL_REQUIRES(!lock_);

  // Checks that the stored state still hangs together: the virtual UTXO set
  // hashes to the virtual's multiset, the pruning point UTXO set to its
  // header's UTXO commitment, the block count is the number of stored
  // blocks, and the tips are exactly the blocks with a body and no child
  // with one. Reads every UTXO and every block, so it runs at start-up only
  // when the data may be damaged. A failure says the database is damaged and
  // how to start over.
  Result<void> CheckStoredState() QEL_REQUIRES(!lock_);

 private:
  struct resolveChunkResult {
    bool isCompletelyResolved = false;
  };

  Result<void> validateAndInsertBlockNoLock(const std::shared_ptr<const DomainBlock>& block,
                                            bool updateVirtual) QEL_REQUIRES(lock_);
  void sendBlockAddedEvent(const std::shared_ptr<const DomainBlock>& block,
                           model::externalapi::BlockStatus status) QEL_REQUIRES(lock_);
  Result<void> sendVirtualChangedEvent(
      std::shared_ptr<model::externalapi::VirtualChangeSet> changeSet, bool wasVirtualUpdated)
      QEL_REQUIRES(lock_);
  void publish(model::externalapi::ConsensusEvent event) QEL_REQUIRES(lock_);
  // The committed status of a block, none when it has none.
  Result<std::optional<model::externalapi::BlockStatus>> committedStatusNoLock(
      const DomainHash& blockHash) QEL_REQUIRES(lock_);
  // The virtual's committed parents, empty before it has any.
  Result<std::vector<DomainHash>> committedVirtualParentsNoLock() QEL_REQUIRES(lock_);
  // An insertion failed: when it had committed the block before failing,
  // its consumers hear of the block and of a virtual change they missed,
  // and a body taken in without the virtual marks the virtual behind.
  void reportFailedInsertionNoLock(const std::shared_ptr<const DomainBlock>& block,
                                   const std::optional<model::externalapi::BlockStatus>& before,
                                   bool updateVirtual) QEL_REQUIRES(lock_);
  // Tells the consumers of a virtual change that was committed but whose
  // event could not be made.
  void reportLostEvent() QEL_REQUIRES(lock_);
  Result<resolveChunkResult> resolveVirtualChunkWithLock(std::uint64_t maxBlocksToResolve)
      QEL_REQUIRES(!lock_);
  Result<resolveChunkResult> resolveVirtualChunkNoLock(std::uint64_t maxBlocksToResolve)
      QEL_REQUIRES(lock_);
  Result<bool> isNearlySyncedNoLock() QEL_REQUIRES(lock_);
  Result<std::uint64_t> virtualDAAScoreNoLock() QEL_REQUIRES(lock_);

  Result<void> checkStoredStateNoLock() QEL_REQUIRES(lock_);

  // Init's two steps.
  Result<void> initVirtualGenesisNoLock() QEL_REQUIRES(lock_);
  Result<void> insertGenesisNoLock() QEL_REQUIRES(lock_);

  // The consensus lock: serialises every operation of the instance (and so
  // every use of its managers, stores and caches). Not re-entrant.
  util::sync::Mutex lock_;
  const consensusParts p_;
  // Blocks were added without bringing the virtual up to date.
  bool virtualNotUpdated_ QEL_GUARDED_BY(lock_) = true;
};

}  // namespace domain::consensus
