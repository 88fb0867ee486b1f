#pragma once

// The manager's class, for its own sources and tests only: the internal
// operations are called directly by the tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/processes/consensusstatemanager/consensusstatemanager.h"

namespace domain::consensus::processes::consensusstatemanager {

using model::AcceptanceData;
using model::BlockStatus;
using model::DomainHash;
using model::DomainTransaction;
using model::Multiset;
using model::PastUTXOAndAcceptanceData;
using model::StagingArea;
using model::UTXODiffReversalData;
using model::externalapi::BlockGHOSTDAGData;
using model::externalapi::DomainBlock;
using model::externalapi::DomainOutpoint;
using model::externalapi::MutableUTXODiff;
using model::externalapi::UTXODiff;
using model::externalapi::UTXOEntry;
using UTXODiffPtr = std::shared_ptr<const UTXODiff>;

// The status of a block once resolved, and the reversal its chain needs.
struct ResolvedStatus {
  BlockStatus Status = BlockStatus::StatusInvalid;
  std::optional<UTXODiffReversalData> ReversalData;
};

// One block resolved: its status and, when it is StatusUTXOValid and not the
// genesis, its past UTXO set.
struct SingleBlockStatus {
  BlockStatus Status = BlockStatus::StatusInvalid;
  UTXODiffPtr PastUTXODiff;
};

// The selected parent of an unverified chain's oldest block.
struct SelectedParentInfo {
  DomainHash Hash;
  BlockStatus Status = BlockStatus::StatusInvalid;
  UTXODiffPtr PastUTXODiff;
};

// "[a b c]", for the log lines that name several blocks.
std::string hashesString(const std::vector<DomainHash>& hashes);

struct FinalityViolation {
  bool IsViolatingFinality = false;
  bool ShouldSendNotification = false;
};

class consensusStateManager : public model::ConsensusStateManager {
 public:
  explicit consensusStateManager(Dependencies deps);

  util::errors::Result<PastUTXOAndAcceptanceData> CalculatePastUTXOAndAcceptanceData(
      StagingArea& stagingArea, const DomainHash& blockHash) override;
  util::errors::Result<void> PopulateTransactionWithUTXOEntries(
      StagingArea& stagingArea, DomainTransaction& transaction) override;
  util::errors::Result<std::unique_ptr<model::externalapi::ReadOnlyUTXOSetIterator>>
  RestorePastUTXOSetIterator(StagingArea& stagingArea, const DomainHash& blockHash) override;
  util::errors::Result<void> ReverseUTXODiffs(const DomainHash& tipHash,
                                              const UTXODiffReversalData& reversalData) override;
  util::errors::Result<model::AddBlockResult> AddBlock(StagingArea& stagingArea,
                                                       const DomainHash& blockHash,
                                                       bool updateVirtual) override;
  util::errors::Result<model::SelectedChainPath> GetVirtualSelectedParentChainFromBlock(
      StagingArea& stagingArea, const DomainHash& blockHash) override;
  util::errors::Result<model::ResolveVirtualResult> ResolveVirtual(
      std::uint64_t maxBlocksToResolve) override;
  util::errors::Result<void> ImportPruningPoints(
      StagingArea& stagingArea,
      const std::vector<model::externalapi::BlockHeaderPtr>& pruningPoints) override;
  util::errors::Result<void> ImportPruningPointUTXOSet(StagingArea& stagingArea,
                                                       const DomainHash& newPruningPoint) override;
  util::errors::Result<void> RecoverUTXOIfRequired() override;

  // Past UTXO and acceptance data.
  util::errors::Result<PastUTXOAndAcceptanceData>
  calculatePastUTXOAndAcceptanceDataWithSelectedParentUTXO(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const UTXODiffPtr& selectedParentPastUTXO);
  util::errors::Result<UTXODiffPtr> restorePastUTXO(StagingArea& stagingArea,
                                                    const DomainHash& blockHash);
  struct MergeSetResult {
    AcceptanceData Acceptance;
    std::shared_ptr<MutableUTXODiff> AccumulatedDiff;
  };
  util::errors::Result<MergeSetResult> applyMergeSetBlocks(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const UTXODiff& selectedParentPastUTXODiff, std::uint64_t daaScore);
  util::errors::Result<bool> maybeAcceptTransaction(
      StagingArea& stagingArea, DomainTransaction& transaction, const DomainHash& blockHash,
      bool isSelectedParent, MutableUTXODiff& accumulatedUTXODiff, std::uint64_t blockDAAScore);
  util::errors::Result<std::unique_ptr<Multiset>> calculateMultiset(
      StagingArea& stagingArea, const DomainHash& blockHash, const AcceptanceData& acceptanceData,
      const BlockGHOSTDAGData& blockGHOSTDAGData, std::uint64_t daaScore);
  util::errors::Result<void> populateTransactionWithUTXOEntriesFromVirtualOrDiff(
      StagingArea& stagingArea, DomainTransaction& transaction, const UTXODiff* utxoDiff);

  // Block UTXO verification.
  util::errors::Result<void> verifyUTXO(StagingArea& stagingArea, const DomainBlock& block,
                                        const DomainHash& blockHash,
                                        const UTXODiffPtr& pastUTXODiff,
                                        const AcceptanceData& acceptanceData,
                                        const Multiset& multiset);
  util::errors::Result<void> validateUTXOCommitment(const DomainBlock& block,
                                                    const DomainHash& blockHash,
                                                    const Multiset& multiset);
  util::errors::Result<void> validateAcceptedIDMerkleRoot(const DomainBlock& block,
                                                          const DomainHash& blockHash,
                                                          const AcceptanceData& acceptanceData);
  static DomainHash calculateAcceptedIDMerkleRoot(const AcceptanceData& multiblockAcceptanceData);
  util::errors::Result<void> validateCoinbaseTransaction(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const DomainTransaction& coinbaseTransaction);
  util::errors::Result<void> validateBlockTransactionsAgainstPastUTXO(
      StagingArea& stagingArea, const DomainBlock& block, const DomainHash& blockHash,
      const UTXODiffPtr& pastUTXODiff);

  // Block status resolution.
  util::errors::Result<ResolvedStatus> resolveBlockStatus(StagingArea& stagingArea,
                                                          const DomainHash& blockHash,
                                                          bool useSeparateStagingAreaPerBlock);
  util::errors::Result<SingleBlockStatus> resolveSingleBlockStatus(
      StagingArea& stagingArea, const DomainHash& blockHash, const DomainHash& selectedParentHash,
      const UTXODiffPtr& selectedParentPastUTXODiff, bool isResolveTip);
  util::errors::Result<SelectedParentInfo> selectedParentInfo(
      StagingArea& stagingArea, const std::vector<DomainHash>& unverifiedBlocks);
  util::errors::Result<std::vector<DomainHash>> getUnverifiedChainBlocks(
      StagingArea& stagingArea, const DomainHash& blockHash);
  util::errors::Result<FinalityViolation> isViolatingFinality(StagingArea& stagingArea,
                                                              const DomainHash& blockHash);
  util::errors::Result<bool> isNewSelectedTip(StagingArea& stagingArea, const DomainHash& blockHash,
                                              const DomainHash& oldSelectedTip);

  // UTXO diff reversal.
  util::errors::Result<void> commitUTXODiffInSeparateStagingArea(const DomainHash& blockHash,
                                                                 const UTXODiffPtr& utxoDiff,
                                                                 const DomainHash& utxoDiffChild);

  // Adding a block to the virtual.
  util::errors::Result<bool> isCandidateToBeNextVirtualSelectedParent(StagingArea& stagingArea,
                                                                      const DomainHash& blockHash);
  util::errors::Result<std::vector<DomainHash>> addTip(StagingArea& stagingArea,
                                                       const DomainHash& newTipHash);
  util::errors::Result<std::vector<DomainHash>> calculateNewTips(StagingArea& stagingArea,
                                                                 const DomainHash& newTipHash);
  struct VirtualUpdate {
    std::shared_ptr<model::SelectedChainPath> ChainChanges;
    UTXODiffPtr VirtualUTXODiff;
  };
  util::errors::Result<VirtualUpdate> updateVirtual(StagingArea& stagingArea,
                                                    const DomainHash& newBlockHash,
                                                    const std::vector<DomainHash>& tips);
  util::errors::Result<UTXODiffPtr> updateVirtualWithParents(
      StagingArea& stagingArea, const std::vector<DomainHash>& virtualParents);
  util::errors::Result<void> updateSelectedTipUTXODiff(StagingArea& stagingArea,
                                                       const UTXODiffPtr& virtualUTXODiff);

  // Virtual parent selection.
  util::errors::Result<std::vector<DomainHash>> pickVirtualParents(
      StagingArea& stagingArea, const std::vector<DomainHash>& tips);
  util::errors::Result<DomainHash> selectVirtualSelectedParent(StagingArea& stagingArea,
                                                               model::BlockHeap& candidateHeap);
  struct MergeSetIncrease {
    bool CanBeParent = false;
    std::optional<DomainHash> NewCandidate;
    std::uint64_t Increase = 0;
  };
  util::errors::Result<MergeSetIncrease> mergeSetIncrease(
      StagingArea& stagingArea, const DomainHash& candidate,
      const std::vector<DomainHash>& selectedVirtualParents, std::uint64_t mergeSetSize);
  util::errors::Result<void> removeHashesInFutureOf(StagingArea& stagingArea,
                                                    std::vector<DomainHash>& hashes,
                                                    const DomainHash& ancestor);
  util::errors::Result<std::vector<DomainHash>> boundedMergeBreakingParents(
      StagingArea& stagingArea, const std::vector<DomainHash>& parents);

  // Virtual resolution.
  struct PendingTip {
    DomainHash Hash;
    BlockStatus Status = BlockStatus::StatusInvalid;
  };
  util::errors::Result<std::optional<PendingTip>> findNextPendingTip(StagingArea& stagingArea);
  util::errors::Result<std::vector<DomainHash>> tipsInDecreasingGHOSTDAGParentSelectionOrder(
      StagingArea& stagingArea);
  util::errors::Result<std::vector<DomainHash>> getGHOSTDAGLowerTips(StagingArea& stagingArea,
                                                                     const DomainHash& pendingTip);

  // Pruning point UTXO set import.
  util::errors::Result<void> importPruningPointUTXOSet(StagingArea& stagingArea,
                                                       const DomainHash& newPruningPoint);
  util::errors::Result<void> applyImportedPruningPointUTXOSet(StagingArea& stagingArea,
                                                              const DomainHash& newPruningPoint);
  util::errors::Result<void> importVirtualUTXOSetAndPruningPointUTXOSet(
      const DomainHash& pruningPoint);
  util::errors::Result<void> populateTransactionWithUTXOEntriesFromUTXOSet(
      DomainBlock& pruningPoint, model::externalapi::ReadOnlyUTXOSetIterator& iterator);

  // Shared.
  void stageDiff(StagingArea& stagingArea, const DomainHash& blockHash, UTXODiffPtr utxoDiff,
                 const std::optional<DomainHash>& utxoDiffChild);
  util::errors::Result<DomainHash> virtualSelectedParent(StagingArea& stagingArea);

 private:
  model::DBManager& db() { return *deps_.databaseContext; }
  util::errors::Result<model::externalapi::BlockGHOSTDAGDataPtr> ghostdagData(
      StagingArea& stagingArea, const DomainHash& blockHash);

  Dependencies deps_;
};

}  // namespace domain::consensus::processes::consensusstatemanager
