/*
 * Takes a block, with or without its body, through validation and into the stores. The changes of
 * the main steps gather in one staging area, where later steps see what earlier ones staged, and
 * are committed together. Work that needs the committed state follows: reversing UTXO diffs,
 * finishing a pruning point update, logging and reading the virtual's parents for the result. The
 * order of these steps matters, because several of them read what the one before has just staged
 * or stored.
 */
#include "domain/consensus/processes/blockprocessor/blockprocessor.h"

#include <utility>

#include "domain/consensus/database/database.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/processes/blockprocessor/blockprocessor_impl.h"
#include "domain/consensus/processes/blockprocessor/log.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/difficulty/difficulty.h"
#include "util/staging/staging.h"

namespace domain::consensus::processes::blockprocessor {

// The subsystem is registered on the first call and the same logger is handed out afterwards; the
// block logger writes through it too.
infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("BDAG");
  return logger;
}

namespace {

// An empty transaction list is what marks a header-only block. The answer decides the block's
// status and whether the consensus state is touched at all.
bool hasBody(const DomainBlock& block) { return !block.Transactions.empty(); }

// Runs its function on every way out of a scope.
template <typename F>
class onExit {
 public:
  explicit onExit(F f) : f_(std::move(f)) {}
  ~onExit() { f_(); }
  // A copy would run the function a second time when it is destroyed.
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  F f_;
};

}  // namespace

blockProcessor::blockProcessor(Dependencies deps)
    : deps_(std::move(deps)), blockLogger_(deps_.clock) {
  QEL_CHECK(deps_.databaseContext && deps_.clock, "block processor made without its database");
  // The insertion steps use these pointers without testing them for null, so they are checked once
  // here.
  QEL_CHECK(deps_.consensusStateManager && deps_.pruningManager && deps_.blockValidator &&
                deps_.dagTopologyManager && deps_.reachabilityManager &&
                deps_.pastMedianTimeManager && deps_.headerTipsManager,
            "block processor made without one of its managers");
  QEL_CHECK(deps_.blockStore && deps_.blockStatusStore && deps_.multisetStore &&
                deps_.ghostdagDataStore && deps_.consensusStateStore && deps_.pruningStore &&
                deps_.utxoDiffStore && deps_.blockHeaderStore && deps_.headersSelectedTipStore &&
                deps_.daaBlocksStore,
            "block processor made without one of its stores");
}

std::unique_ptr<model::BlockProcessor> New(Dependencies dependencies) {
  return std::make_unique<blockProcessor>(std::move(dependencies));
}

util::errors::Result<model::BlockInsertionResult> blockProcessor::ValidateAndInsertBlock(
    const DomainBlock& block, bool shouldValidateAgainstUTXO) {
  infrastructure::logger::ScopedExecutionTime timing(log(), "ValidateAndInsertBlock");
  // The virtual's past median time may have been computed and kept while the
  // virtual moved in the staging area. Whether that area is then committed
  // or dropped, and whether a later step fails, the kept value may no longer
  // be the stored virtual's, so it is forgotten on every way out.
  onExit invalidate(
      [this] { deps_.pastMedianTimeManager->InvalidateVirtualPastMedianTimeCache(); });
  // Every step below dereferences these; a decoded block always has them.
  if (!block.Header) return util::errors::Error::New("block has no header");
  for (const auto& tx : block.Transactions) {
    if (!tx) return util::errors::Error::New("block has a null transaction");
  }
  // The area belongs to this call alone, so whatever it holds is dropped if a step returns an
  // error before the commit.
  auto stagingArea = model::NewStagingArea();
  return validateAndInsertBlock(*stagingArea, block, shouldValidateAgainstUTXO, false);
}

util::errors::Result<model::BlockInsertionResult> blockProcessor::validateAndInsertBlock(
    StagingArea& stagingArea, const DomainBlock& block, bool shouldValidateAgainstUTXO,
    bool isBlockWithTrustedData) {
  // The hash covers the header only, so a block first stored as a header keeps the same key when
  // its body arrives.
  const DomainHash blockHash = utils::consensushashing::HeaderHash(*block.Header);

  // Validation runs first, so a block that fails it gets no new status or header tip from the
  // steps below.
  QEL_RETURN_IF_ERROR(validateBlock(stagingArea, block, isBlockWithTrustedData));

  QEL_ASSIGN_OR_RETURN(const BlockStatus status,
                       setBlockStatusAfterBlockValidation(stagingArea, block, blockHash));

  QEL_ASSIGN_OR_RETURN(const bool hasHeadersSelectedTip,
                       deps_.headersSelectedTipStore->Has(db(), stagingArea));
  // The old tip has to be read before AddHeaderTip, which may stage a new one; the reindex root
  // step further down compares the two.
  std::optional<DomainHash> oldHeadersSelectedTip;
  if (hasHeadersSelectedTip) {
    QEL_ASSIGN_OR_RETURN(oldHeadersSelectedTip,
                         deps_.headersSelectedTipStore->HeadersSelectedTip(db(), stagingArea));
  }

  // A block that does not have the pruning point in its selected chain
  // cannot lead the headers: the node could never sync along it.
  bool shouldAddHeaderSelectedTip = !hasHeadersSelectedTip;
  // While there is no headers selected tip, the block becomes a header tip without this test, and
  // the pruning point is not read.
  if (hasHeadersSelectedTip) {
    QEL_ASSIGN_OR_RETURN(const DomainHash pruningPoint,
                         deps_.pruningStore->PruningPoint(db(), stagingArea));
    QEL_ASSIGN_OR_RETURN(
        shouldAddHeaderSelectedTip,
        deps_.dagTopologyManager->IsInSelectedParentChainOf(stagingArea, pruningPoint, blockHash));
  }
  if (shouldAddHeaderSelectedTip) {
    QEL_RETURN_IF_ERROR(deps_.headerTipsManager->AddHeaderTip(stagingArea, blockHash));
  }

  // A header without direct parents is taken as the genesis. Its empty UTXO data is staged ahead
  // of AddBlock, so that it is already in the staging area when the consensus state is worked out.
  if (block.Header->DirectParents().empty()) loadUTXODataForGenesis(stagingArea, blockHash);

  model::externalapi::VirtualChangeSet changeSet;
  std::optional<model::UTXODiffReversalData> reversalData;
  // For a header-only block the change set keeps its empty chain changes and UTXO diff, and there
  // is no reversal data to apply after the commit.
  if (hasBody(block)) {
    QEL_ASSIGN_OR_RETURN(auto added, deps_.consensusStateManager->AddBlock(
                                         stagingArea, blockHash, shouldValidateAgainstUTXO));
    changeSet.VirtualSelectedParentChainChanges = std::move(added.SelectedParentChainChanges);
    changeSet.VirtualUTXODiff = std::move(added.VirtualUTXODiff);
    reversalData = std::move(added.ReversalData);
  }

  // The very first block has no earlier tip to compare with, so the reindex root is left alone.
  if (oldHeadersSelectedTip.has_value()) {
    QEL_RETURN_IF_ERROR(updateReachabilityReindexRoot(stagingArea, *oldHeadersSelectedTip));
  }

  // This comes after AddBlock, which may have moved the virtual in this staging area, and before
  // the commit, so that a new pruning point is stored together with the block that caused it.
  if (hasBody(block) && shouldValidateAgainstUTXO) {
    QEL_RETURN_IF_ERROR(deps_.pruningManager->UpdatePruningPointByVirtual(stagingArea));
  }

  // From here on the block is stored: an error returned by a later step does not undo the
  // insertion.
  QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db(), stagingArea));

  // This call is given no staging area and works from stored data, so it has to wait for the
  // commit.
  if (reversalData.has_value()) {
    QEL_RETURN_IF_ERROR(deps_.consensusStateManager->ReverseUTXODiffs(blockHash, *reversalData));
  }

  QEL_RETURN_IF_ERROR(deps_.pruningManager->UpdatePruningPointIfRequired());

  QEL_RETURN_IF_ERROR(logInsertedBlock(block, blockHash));

  {
    // A fresh area holds no staged changes, so the parents read are the stored ones. If the
    // virtual has no entry yet, the list stays empty and the insertion still succeeds; other read
    // errors are returned.
    auto readArea = model::NewStagingArea();
    auto parents = deps_.dagTopologyManager->Parents(*readArea, model::VirtualBlockHash());
    if (parents.has_value()) {
      changeSet.VirtualParents = std::move(parents).value();
    } else if (!database::IsNotFoundError(parents.error())) {
      return parents.error();
    }
  }

  // Reached only when every step above has succeeded, so failed blocks are left out of the
  // summary.
  blockLogger_.LogBlock(block);

  // The status is the one staged before AddBlock ran, either header-only or pending verification;
  // it is not read again here.
  return model::BlockInsertionResult{std::move(changeSet), status};
}

// Picks the status from the presence of a body and stages it over an earlier one. A block known as
// header-only thus moves to pending verification once its body comes, while one that is already
// UTXO valid is refused.
util::errors::Result<BlockStatus> blockProcessor::setBlockStatusAfterBlockValidation(
    StagingArea& stagingArea, const DomainBlock& block, const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(const bool exists,
                       deps_.blockStatusStore->Exists(db(), stagingArea, blockHash));
  if (exists) {
    QEL_ASSIGN_OR_RETURN(const BlockStatus status,
                         deps_.blockStatusStore->Get(db(), stagingArea, blockHash));
    if (status == BlockStatus::StatusUTXOValid) {
      // Only the pruning point is valid before its body arrives, and it is
      // inserted through its own path.
      return util::errors::Error::Newf(
          "block %s that is not the pruning point is not expected to be valid before adding to "
          "to the consensus state manager",
          blockHash.String());
    }
  }
  if (hasBody(block)) {
    const BlockStatus status = BlockStatus::StatusUTXOPendingVerification;
    // The guard saves building the hash and status strings when debug lines are off.
    if (debugEnabled()) {
      log().Debugf("Block %s has body so setting its status as %s", blockHash.String(),
                   model::externalapi::String(status));
    }
    deps_.blockStatusStore->Stage(stagingArea, blockHash, status);
    return status;
  }
  const BlockStatus status = BlockStatus::StatusHeaderOnly;
  if (debugEnabled()) {
    log().Debugf("Block %s is a header-only block so setting its status as %s", blockHash.String(),
                 model::externalapi::String(status));
  }
  deps_.blockStatusStore->Stage(stagingArea, blockHash, status);
  return status;
}

// Gives the genesis its starting point: an empty diff for the virtual, an empty diff for the block
// itself and an empty multiset. Nothing is written until the caller commits.
void blockProcessor::loadUTXODataForGenesis(StagingArea& stagingArea, const DomainHash& blockHash) {
  deps_.consensusStateStore->StageVirtualUTXODiff(stagingArea, utils::utxo::NewUTXODiff());
  deps_.utxoDiffStore->Stage(stagingArea, blockHash, utils::utxo::NewUTXODiff(), std::nullopt);
  deps_.multisetStore->Stage(stagingArea, blockHash, *utils::multiset::New());
}

// Must run after AddHeaderTip, since it reads the tip from the same staging area and moves the
// reindex root only if that tip differs from the old one.
util::errors::Result<void> blockProcessor::updateReachabilityReindexRoot(
    StagingArea& stagingArea, const DomainHash& oldHeadersSelectedTip) {
  QEL_ASSIGN_OR_RETURN(const DomainHash headersSelectedTip,
                       deps_.headersSelectedTipStore->HeadersSelectedTip(db(), stagingArea));
  if (headersSelectedTip == oldHeadersSelectedTip) return util::errors::Ok();
  return deps_.reachabilityManager->UpdateReindexRoot(stagingArea, headersSelectedTip);
}

// Does nothing unless debug logging is on, which spares the store reads below on a normal run.
util::errors::Result<void> blockProcessor::logInsertedBlock(const DomainBlock& block,
                                                            const DomainHash& blockHash) {
  if (!debugEnabled()) return util::errors::Ok();

  log().Debugf("Block %s validated and inserted, network hashrate: %s", blockHash.String(),
               util::difficulty::GetHashrateString(
                   util::difficulty::CompactToBig(block.Header->Bits()), deps_.targetTimePerBlock));

  // Called after the commit, so a fresh area gives figures that include the new block.
  auto readArea = model::NewStagingArea();
  auto virtualData =
      deps_.ghostdagDataStore->Get(db(), *readArea, model::VirtualBlockHash(), false);
  if (!virtualData.has_value()) {
    // A virtual that does not exist yet is no failure: the line with the counts is left out and
    // the insertion goes on.
    if (database::IsNotFoundError(virtualData.error())) {
      log().Debugf("Cannot log data for non-existent virtual");
      return util::errors::Ok();
    }
    log().Debugf("Failed to get virtual GHOSTDAG data: %s", virtualData.error().Message());
    return virtualData.error();
  }
  QEL_ASSIGN_OR_RETURN(const std::uint64_t blockCount, deps_.blockStore->Count(*readArea));
  QEL_ASSIGN_OR_RETURN(const std::uint64_t headerCount, deps_.blockHeaderStore->Count(*readArea));
  log().Debugf("New virtual's blue score: %d. Block count: %d. Header count: %d",
               (*virtualData)->BlueScore(), blockCount, headerCount);
  return util::errors::Ok();
}

}  // namespace domain::consensus::processes::blockprocessor
