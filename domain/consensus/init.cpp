// Init: the virtual genesis on an empty database, and the genesis block.
//
// The genesis joins a consensus as a block with trusted data: its GHOSTDAG
// data is given (blue score 0, selected parent the virtual genesis, empty
// merge sets), not computed, because computing it would count the virtual
// genesis as a blue and disagree with the genesis header's blue score. The
// steps below are the insertion pipeline for exactly that one block: an
// empty DAA window, one GHOSTDAG entry, the UTXO data every chain starts
// from, and one commit.

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "util/staging/staging.h"

namespace domain::consensus {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;

Result<void> consensus::Init(bool skipAddingGenesis) {
  util::sync::MutexLock guard(&lock_);
  infrastructure::logger::ScopedExecutionTime scope(log(), "Init");
  QEL_RETURN_IF_ERROR(initVirtualGenesisNoLock());
  if (skipAddingGenesis) return {};
  StagingArea stagingArea;
  QEL_ASSIGN_OR_RETURN(std::uint64_t blockCount, p_.blockStore->Count(stagingArea));
  if (blockCount > 0) return {};
  return insertGenesisNoLock();
}

Result<void> consensus::initVirtualGenesisNoLock() {
  StagingArea stagingArea;
  const DomainHash& virtualGenesis = model::VirtualGenesisBlockHash();
  QEL_ASSIGN_OR_RETURN(
      bool exists, p_.blockStatusStore->Exists(*p_.databaseContext, stagingArea, virtualGenesis));
  if (exists) return {};
  p_.blockStatusStore->Stage(stagingArea, virtualGenesis, BlockStatus::StatusUTXOValid);
  QEL_RETURN_IF_ERROR(p_.reachabilityManager->Init(stagingArea));
  for (std::size_t level = 1; level < p_.olderLayoutLevelReachabilityManagers.size(); ++level) {
    QEL_RETURN_IF_ERROR(p_.olderLayoutLevelReachabilityManagers[level]->Init(stagingArea));
  }
  for (const auto& topology : p_.dagTopologyManagers) {
    QEL_RETURN_IF_ERROR(topology->SetParents(stagingArea, virtualGenesis, {}));
  }
  p_.consensusStateStore->StageTips(stagingArea, {virtualGenesis});
  auto empty = externalapi::NewBlockGHOSTDAGData(0, 0, std::nullopt, {}, {}, {});
  for (const auto& store : p_.ghostdagDataStores) {
    store->Stage(stagingArea, virtualGenesis, empty, false);
  }
  return util::staging::CommitAllChanges(*p_.databaseContext, stagingArea);
}

namespace {

// A step-7 failure marks the block invalid unless the block may still turn
// out valid (missing parents, a body that does not match its header, a body
// offered for a pruned block).
bool marksInvalid(const util::errors::Error& err) {
  return err.As<ruleerrors::RuleError>() != nullptr &&
         err.As<ruleerrors::ErrMissingParents>() == nullptr &&
         !err.Is(ruleerrors::ErrBadMerkleRoot()) && !err.Is(ruleerrors::ErrPrunedBlock());
}

}  // namespace

Result<void> consensus::insertGenesisNoLock() {
  // Inserting fills in the transactions' masses, so it works on a copy of
  // the network's block.
  const DomainBlock block = p_.genesisBlock->Clone();
  const DomainHash blockHash = utils::consensushashing::BlockHash(block);
  auto& db = *p_.databaseContext;
  StagingArea stagingArea;

  // The trusted data: no DAA window and the block's own GHOSTDAG data, whose
  // selected parent (the virtual genesis) is never pruned.
  auto data = externalapi::NewBlockGHOSTDAGData(0, 0, model::VirtualGenesisBlockHash(), {}, {}, {});
  QEL_RETURN_IF_ERROR(
      p_.ghostdagDataStores[0]->Get(db, stagingArea, model::VirtualGenesisBlockHash(), false));
  p_.ghostdagDataStores[0]->Stage(stagingArea, blockHash, data, false);
  p_.ghostdagDataStores[0]->Stage(stagingArea, blockHash, data, true);
  p_.daaBlocksStore->StageDAAScore(stagingArea, blockHash, block.Header->DAAScore());

  log().Debugf("Validating block %s", blockHash.String());
  QEL_ASSIGN_OR_RETURN(bool hasStatus, p_.blockStatusStore->Exists(db, stagingArea, blockHash));
  if (hasStatus) {
    QEL_ASSIGN_OR_RETURN(auto status, p_.blockStatusStore->Get(db, stagingArea, blockHash));
    if (status == BlockStatus::StatusInvalid) {
      return ruleerrors::ErrKnownInvalid().Wrapf("block %s is a known invalid block",
                                                 blockHash.String());
    }
    return ruleerrors::ErrDuplicateBlock().Wrapf("block %s already exists", blockHash.String());
  }
  p_.blockHeaderStore->Stage(stagingArea, blockHash, block.Header);
  QEL_RETURN_IF_ERROR(p_.blockValidator->ValidateHeaderInIsolation(stagingArea, blockHash));
  QEL_RETURN_IF_ERROR(p_.blockValidator->ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
      stagingArea, blockHash, true));
  p_.blockStore->Stage(stagingArea, blockHash, block);
  auto contextual = [&]() -> Result<void> {
    QEL_RETURN_IF_ERROR(p_.blockValidator->ValidateBodyInIsolation(stagingArea, blockHash));
    QEL_RETURN_IF_ERROR(p_.blockValidator->ValidateHeaderInContext(stagingArea, blockHash, true));
    return p_.blockValidator->ValidateBodyInContext(stagingArea, blockHash, true);
  }();
  if (!contextual.has_value()) {
    if (!marksInvalid(contextual.error())) return contextual.error();
    StagingArea invalidArea;
    p_.blockStatusStore->Stage(invalidArea, blockHash, BlockStatus::StatusInvalid);
    QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db, invalidArea));
    return contextual.error();
  }

  p_.blockStatusStore->Stage(stagingArea, blockHash, BlockStatus::StatusUTXOPendingVerification);
  QEL_ASSIGN_OR_RETURN(bool hasTip, p_.headersSelectedTipStore->Has(db, stagingArea));
  if (!hasTip) QEL_RETURN_IF_ERROR(p_.headerTipsManager->AddHeaderTip(stagingArea, blockHash));

  // Every chain starts from the genesis's empty UTXO diff and multiset.
  p_.consensusStateStore->StageVirtualUTXODiff(stagingArea, utils::utxo::NewUTXODiff());
  p_.utxoDiffStore->Stage(stagingArea, blockHash, utils::utxo::NewUTXODiff(), std::nullopt);
  p_.multisetStore->Stage(stagingArea, blockHash, *utils::multiset::New());

  QEL_ASSIGN_OR_RETURN(auto added,
                       p_.consensusStateManager->AddBlock(stagingArea, blockHash, true));
  QEL_RETURN_IF_ERROR(p_.pruningManager->UpdatePruningPointByVirtual(stagingArea));
  QEL_RETURN_IF_ERROR(util::staging::CommitAllChanges(db, stagingArea));
  if (added.ReversalData.has_value()) {
    QEL_RETURN_IF_ERROR(p_.consensusStateManager->ReverseUTXODiffs(blockHash, *added.ReversalData));
  }
  QEL_RETURN_IF_ERROR(p_.pruningManager->UpdatePruningPointIfRequired());
  p_.pastMedianTimeManager->InvalidateVirtualPastMedianTimeCache();
  log().Debugf("Block %s validated and inserted", blockHash.String());
  return {};
}

}  // namespace domain::consensus
