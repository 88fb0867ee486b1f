#include "domain/consensus/consensus.h"

#include <optional>
#include <utility>
#include <vector>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/staging/staging.h"

namespace domain::consensus {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("BDAG");
  return logger;
}

namespace {

util::errors::Error errVirtualWithoutSelectedParent() {
  return util::errors::Error::New("the virtual's GHOSTDAG data has no selected parent");
}

}  // namespace

consensus::consensus(consensusParts parts) : p_(std::move(parts)) {
  QEL_CHECK(p_.databaseContext && p_.genesisBlock && p_.clock && p_.blockProcessor &&
                p_.blockBuilder && p_.consensusStateManager && p_.transactionValidator &&
                p_.pastMedianTimeManager && p_.blockValidator && p_.pruningManager &&
                p_.reachabilityManager && p_.headerTipsManager,
            "consensus made without one of its managers");
  QEL_CHECK(p_.blockStore && p_.blockHeaderStore && p_.blockStatusStore && p_.consensusStateStore &&
                p_.daaBlocksStore && p_.headersSelectedTipStore && p_.pruningStore &&
                p_.multisetStore && p_.utxoDiffStore && p_.blocksWithTrustedDataDAAWindowStore,
            "consensus made without one of its stores");
  const auto levels = static_cast<std::size_t>(p_.maxBlockLevel) + 1;
  QEL_CHECK(p_.dagTopologyManagers.size() == levels && p_.ghostdagManagers.size() == levels &&
                p_.ghostdagDataStores.size() == levels && p_.blockRelationStores.size() == levels,
            "consensus made with %d block levels but per-level lists of other lengths", levels);
}

// ---- Insertion ----

Result<void> consensus::ValidateAndInsertBlock(std::shared_ptr<const DomainBlock> block,
                                               bool updateVirtual) {
  // A header and null transactions are the block processor's to refuse.
  if (!block) return util::errors::Error::New("no block was given");
  lock_.Lock();
  if (!updateVirtual || !virtualNotUpdated_) {
    auto result = validateAndInsertBlockNoLock(block, updateVirtual);
    lock_.Unlock();
    return result;
  }
  // Earlier insertions left the virtual behind: bring it up to date first,
  // letting other callers in between chunks. The flag is not read again: a
  // resolution with nothing left reports completion.
  for (;;) {
    auto chunk = resolveVirtualChunkNoLock(kResolveVirtualChunkSize);
    if (!chunk.has_value()) {
      lock_.Unlock();
      return chunk.error();
    }
    if (chunk->isCompletelyResolved) {
      auto result = validateAndInsertBlockNoLock(block, updateVirtual);
      lock_.Unlock();
      return result;
    }
    lock_.Unlock();
    lock_.Lock();
  }
}

Result<void> consensus::validateAndInsertBlockNoLock(
    const std::shared_ptr<const DomainBlock>& block, bool updateVirtual) {
  std::optional<BlockStatus> before;
  if (block->Header) {
    QEL_ASSIGN_OR_RETURN(
        before, committedStatusNoLock(utils::consensushashing::HeaderHash(*block->Header)));
  }
  auto insertion = p_.blockProcessor->ValidateAndInsertBlock(*block, updateVirtual);
  if (!insertion.has_value()) {
    reportFailedInsertionNoLock(block, before, updateVirtual);
    return insertion.error();
  }
  auto& inserted = *insertion;
  if (!updateVirtual && inserted.BlockStatus != BlockStatus::StatusHeaderOnly) {
    virtualNotUpdated_ = true;
  }
  sendBlockAddedEvent(block, inserted.BlockStatus);
  auto changeSet =
      std::make_shared<externalapi::VirtualChangeSet>(std::move(inserted.VirtualChangeSet));
  // A header moves nothing of the virtual: there is no change to report.
  if (!changeSet->VirtualSelectedParentChainChanges && !changeSet->VirtualUTXODiff)
    changeSet.reset();
  return sendVirtualChangedEvent(std::move(changeSet), updateVirtual);
}

void consensus::sendBlockAddedEvent(const std::shared_ptr<const DomainBlock>& block,
                                    BlockStatus status) {
  if (!p_.consensusEventsChan) return;
  if (status == BlockStatus::StatusHeaderOnly || status == BlockStatus::StatusInvalid) return;
  publish(std::make_shared<externalapi::BlockAdded>(externalapi::BlockAdded{block}));
}

Result<void> consensus::sendVirtualChangedEvent(
    std::shared_ptr<externalapi::VirtualChangeSet> changeSet, bool wasVirtualUpdated) {
  if (!wasVirtualUpdated || !p_.consensusEventsChan || !changeSet) return {};
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  QEL_ASSIGN_OR_RETURN(auto virtualData, p_.ghostdagDataStores[0]->Get(
                                             db, stagingArea, model::VirtualBlockHash(), false));
  // Stored data: a damaged database must not end the node here.
  if (!virtualData->SelectedParent()) return errVirtualWithoutSelectedParent();
  QEL_ASSIGN_OR_RETURN(
      auto selectedParentData,
      p_.ghostdagDataStores[0]->Get(db, stagingArea, *virtualData->SelectedParent(), false));
  QEL_ASSIGN_OR_RETURN(std::uint64_t daaScore,
                       p_.daaBlocksStore->DAAScore(db, stagingArea, model::VirtualBlockHash()));
  changeSet->VirtualSelectedParentBlueScore = selectedParentData->BlueScore();
  changeSet->VirtualDAAScore = daaScore;
  publish(std::move(changeSet));
  return {};
}

Result<std::optional<BlockStatus>> consensus::committedStatusNoLock(const DomainHash& blockHash) {
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  QEL_ASSIGN_OR_RETURN(bool exists, p_.blockStatusStore->Exists(db, stagingArea, blockHash));
  if (!exists) return std::optional<BlockStatus>();
  QEL_ASSIGN_OR_RETURN(BlockStatus status, p_.blockStatusStore->Get(db, stagingArea, blockHash));
  return std::optional<BlockStatus>(status);
}

Result<std::vector<DomainHash>> consensus::committedVirtualParentsNoLock() {
  StagingArea stagingArea;
  auto parents = p_.dagTopologyManagers[0]->Parents(stagingArea, model::VirtualBlockHash());
  if (parents.has_value()) return std::move(parents).value();
  if (database::IsNotFoundError(parents.error())) return std::vector<DomainHash>{};
  return parents.error();
}

// What the block processor commits first (the block, its status, the
// virtual moving onto it) stays when a later step of the insertion fails
// (reversing older diffs, moving the pruning point). The consumers of the
// events keep state built from them, so they must hear of it: the block as
// committed, and, for the virtual change the failed insertion could not
// report, an EventsLost that has them rebuild from the consensus.
void consensus::reportFailedInsertionNoLock(const std::shared_ptr<const DomainBlock>& block,
                                            const std::optional<BlockStatus>& before,
                                            bool updateVirtual) {
  if (!block->Header) return;
  auto after = committedStatusNoLock(utils::consensushashing::HeaderHash(*block->Header));
  // Unreadable: nothing can be told, and the caller gets the insertion's
  // error all the same.
  if (!after.has_value() || !after->has_value() || *after == before) return;
  // A refusal commits only its verdict, which no consumer follows.
  if (**after == BlockStatus::StatusInvalid) return;
  // As after a successful insertion: a body taken in without moving the
  // virtual leaves it to be resolved first.
  if (!updateVirtual && **after != BlockStatus::StatusHeaderOnly) virtualNotUpdated_ = true;
  sendBlockAddedEvent(block, **after);
  if (updateVirtual && **after != BlockStatus::StatusHeaderOnly) reportLostEvent();
}

void consensus::reportLostEvent() {
  if (!p_.consensusEventsChan) return;
  log().Warnf("A committed virtual change could not be reported: its consumers will be told");
  p_.consensusEventsChan->ReportLost();
}

// The insertion that produced the event is committed by now: failing the
// call would report a stored block as rejected. A full queue drops the event
// instead, and the queue reports the gap to its consumers, which rebuild
// what they keep from the consensus.
void consensus::publish(externalapi::ConsensusEvent event) {
  if (p_.consensusEventsChan->Publish(std::move(event))) return;
  if (p_.consensusEventsChan->IsClosed()) return;
  log().Warnf("consensusEventsChan is full: an event was dropped and its consumers will be told");
}

// ---- Virtual resolution ----

Result<std::uint64_t> consensus::virtualDAAScoreNoLock() {
  StagingArea stagingArea;
  return p_.daaBlocksStore->DAAScore(*p_.databaseContext, stagingArea, model::VirtualBlockHash());
}

Result<std::uint64_t> consensus::GetVirtualDAAScore() {
  util::sync::MutexLock guard(&lock_);
  return virtualDAAScoreNoLock();
}

Result<void> consensus::ResolveVirtual(
    const externalapi::ResolveVirtualProgressCallback& progressReportCallback) {
  QEL_ASSIGN_OR_RETURN(std::uint64_t virtualDAAScoreStart, GetVirtualDAAScore());
  for (int i = 0;; ++i) {
    if (i % kResolveVirtualProgressEveryChunks == 0 && progressReportCallback) {
      QEL_ASSIGN_OR_RETURN(std::uint64_t virtualDAAScore, GetVirtualDAAScore());
      progressReportCallback(virtualDAAScoreStart, virtualDAAScore);
    }
    QEL_ASSIGN_OR_RETURN(auto chunk, resolveVirtualChunkWithLock(kResolveVirtualChunkSize));
    if (chunk.isCompletelyResolved) return {};
  }
}

Result<consensus::resolveChunkResult> consensus::resolveVirtualChunkWithLock(
    std::uint64_t maxBlocksToResolve) {
  util::sync::MutexLock guard(&lock_);
  return resolveVirtualChunkNoLock(maxBlocksToResolve);
}

Result<consensus::resolveChunkResult> consensus::resolveVirtualChunkNoLock(
    std::uint64_t maxBlocksToResolve) {
  std::vector<DomainHash> parentsBefore;
  if (p_.consensusEventsChan) {
    QEL_ASSIGN_OR_RETURN(parentsBefore, committedVirtualParentsNoLock());
  }
  auto resolution = p_.consensusStateManager->ResolveVirtual(maxBlocksToResolve);
  if (!resolution.has_value()) {
    // The virtual may have moved before the failure (a reversal of older
    // diffs runs after the move is committed).
    if (p_.consensusEventsChan) {
      auto parentsAfter = committedVirtualParentsNoLock();
      if (parentsAfter.has_value() && *parentsAfter != parentsBefore) reportLostEvent();
    }
    return resolution.error();
  }
  auto& resolved = *resolution;
  virtualNotUpdated_ = !resolved.IsCompletelyResolved;
  // The chunk is committed: its change goes out whatever fails after it.
  const bool changed = resolved.ChangeSet != nullptr;
  auto sent = sendVirtualChangedEvent(std::move(resolved.ChangeSet), true);
  if (!sent.has_value() && changed && p_.consensusEventsChan) reportLostEvent();
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(p_.pruningManager->UpdatePruningPointByVirtual(stagingArea));
  QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(*p_.databaseContext, stagingArea));
  QEL_RETURN_IF_ERROR(p_.pruningManager->UpdatePruningPointIfRequired());
  QEL_RETURN_IF_ERROR(sent);
  return resolveChunkResult{resolved.IsCompletelyResolved};
}

// ---- Nearly synced, transactions, building ----

Result<bool> consensus::IsNearlySynced() {
  util::sync::MutexLock guard(&lock_);
  return isNearlySyncedNoLock();
}

Result<bool> consensus::isNearlySyncedNoLock() {
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  QEL_ASSIGN_OR_RETURN(auto virtualData, p_.ghostdagDataStores[0]->Get(
                                             db, stagingArea, model::VirtualBlockHash(), false));
  // Stored data: a damaged database must not end the node here.
  if (!virtualData->SelectedParent()) return errVirtualWithoutSelectedParent();
  const DomainHash& selectedParent = *virtualData->SelectedParent();
  if (selectedParent == p_.genesisHash) return false;
  QEL_ASSIGN_OR_RETURN(auto header,
                       p_.blockHeaderStore->BlockHeader(db, stagingArea, selectedParent));
  const std::int64_t now = p_.clock->Now().UnixMilliseconds();
  if (now - header->TimeInMilliseconds() < p_.expectedDAAWindowDurationInMilliseconds) {
    log().Debugf("The selected tip timestamp is recent (%d), so IsNearlySynced returns true",
                 header->TimeInMilliseconds());
    return true;
  }
  log().Debugf("The selected tip timestamp is old (%d), so IsNearlySynced returns false",
               header->TimeInMilliseconds());
  return false;
}

Result<void> consensus::ValidateTransactionAndPopulateWithConsensusData(
    DomainTransaction& transaction) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  const DomainHash& virtualHash = model::VirtualBlockHash();
  QEL_ASSIGN_OR_RETURN(std::uint64_t virtualDAAScore,
                       p_.daaBlocksStore->DAAScore(*p_.databaseContext, stagingArea, virtualHash));
  QEL_RETURN_IF_ERROR(
      p_.transactionValidator->ValidateTransactionInIsolation(transaction, virtualDAAScore));
  QEL_RETURN_IF_ERROR(
      p_.consensusStateManager->PopulateTransactionWithUTXOEntries(stagingArea, transaction));
  QEL_ASSIGN_OR_RETURN(std::int64_t virtualPastMedianTime,
                       p_.pastMedianTimeManager->PastMedianTime(stagingArea, virtualHash));
  QEL_RETURN_IF_ERROR(p_.transactionValidator->ValidateTransactionInContextIgnoringUTXO(
      stagingArea, transaction, virtualHash, virtualPastMedianTime));
  return p_.transactionValidator->ValidateTransactionInContextAndPopulateFee(
      stagingArea, transaction, virtualHash);
}

void consensus::PopulateMass(DomainTransaction& transaction) {
  p_.transactionValidator->PopulateMass(transaction);
}

Result<DomainBlock> consensus::BuildBlock(const externalapi::DomainCoinbaseData& coinbaseData,
                                          const Transactions& transactions) {
  util::sync::MutexLock guard(&lock_);
  QEL_ASSIGN_OR_RETURN(auto built, p_.blockBuilder->BuildBlock(coinbaseData, transactions));
  return std::move(*built.Block);
}

Result<externalapi::DomainBlockTemplate> consensus::BuildBlockTemplate(
    const externalapi::DomainCoinbaseData& coinbaseData, const Transactions& transactions) {
  util::sync::MutexLock guard(&lock_);
  QEL_ASSIGN_OR_RETURN(auto built, p_.blockBuilder->BuildBlock(coinbaseData, transactions));
  QEL_ASSIGN_OR_RETURN(bool nearlySynced, isNearlySyncedNoLock());
  externalapi::DomainBlockTemplate blockTemplate;
  blockTemplate.Block = std::move(built.Block);
  blockTemplate.CoinbaseData = std::make_shared<externalapi::DomainCoinbaseData>(coinbaseData);
  blockTemplate.CoinbaseHasRedReward = built.CoinbaseHasRedReward;
  blockTemplate.IsNearlySynced = nearlySynced;
  return blockTemplate;
}

// ---- Start-up ----

Result<bool> consensus::recoverAtStartUp() {
  util::sync::MutexLock guard(&lock_);
  QEL_ASSIGN_OR_RETURN(
      bool importing,
      p_.consensusStateStore->HadStartedImportingPruningPointUTXOSet(*p_.databaseContext));
  QEL_ASSIGN_OR_RETURN(bool updating,
                       p_.pruningStore->HadStartedUpdatingPruningPointUTXOSet(*p_.databaseContext));
  // An interrupted import reads the imported set, so it is finished before
  // a half-received set is dropped.
  QEL_RETURN_IF_ERROR(p_.consensusStateManager->RecoverUTXOIfRequired());
  QEL_RETURN_IF_ERROR(p_.pruningManager->ClearImportedPruningPointData());
  QEL_RETURN_IF_ERROR(p_.pruningManager->UpdatePruningPointIfRequired());
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(p_.pruningManager->UpdatePruningPointByVirtual(stagingArea));
  QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(*p_.databaseContext, stagingArea));
  QEL_RETURN_IF_ERROR(p_.pruningManager->UpdatePruningPointIfRequired());
  return importing || updating;
}

}  // namespace domain::consensus
