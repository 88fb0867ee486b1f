#pragma once

// The manager's class, for its own sources and tests only: the internal
// operations are called directly by the tests.

#include <cstdint>
#include <memory>
#include <optional>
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
