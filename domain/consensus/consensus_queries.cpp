// The facade's read side: block, virtual and synchronisation queries.
//
// Every query holds the consensus lock for its whole duration and reads
// through a fresh staging area that is dropped unused, so it sees exactly
// the committed state. The stores hand out copies of their own (and shared
// immutable headers and GHOSTDAG records), so nothing returned here aliases
// a cache.

#include <string>
#include <utility>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"

namespace domain::consensus {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;
using util::errors::Error;

namespace {

// "[h1 h2 ...]", the form hash lists take in the facade's messages.
std::string hashesString(const std::vector<DomainHash>& hashes) {
  // The separator goes in front of each hash but the first, so no space trails the last one, and
  // an empty list prints as [].
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) out += ' ';
    out += hashes[i].String();
  }
  out += ']';
  return out;
}

// Reads the virtual's record from store 0. The relation stores and topology managers in these
// queries are read at index 0 too, so the answers describe the same DAG and can be compared with
// each other.
Result<BlockGHOSTDAGDataPtr> virtualGHOSTDAGData(const consensusParts& p,
                                                 StagingArea& stagingArea) {
  return p.ghostdagDataStores[0]->Get(*p.databaseContext, stagingArea, model::VirtualBlockHash(),
                                      false);
}

Result<DomainHash> virtualSelectedParent(const consensusParts& p, StagingArea& stagingArea) {
  QEL_ASSIGN_OR_RETURN(auto virtualData, virtualGHOSTDAGData(p, stagingArea));
  // A virtual without a selected parent is a broken invariant and not a condition to report to the
  // caller, so it is checked here, before the optional is dereferenced.
  QEL_CHECK(virtualData->SelectedParent().has_value(), "the virtual has no selected parent");
  return *virtualData->SelectedParent();
}

}  // namespace

// The gate that many queries pass a hash through before handing it to a manager. It must run under
// the caller's lock and in the caller's staging area, so that the check and the read after it see
// the same state. An unknown hash and an invalid block each get a fresh error with a fixed text;
// the database's not-found error is not wrapped in it.
Result<void> validateBlockHashExists(const consensusParts& p, StagingArea& stagingArea,
                                     const DomainHash& blockHash) {
  auto status = p.blockStatusStore->Get(*p.databaseContext, stagingArea, blockHash);
  if (!status.has_value()) {
    if (database::IsNotFoundError(status.error())) {
      return Error::Newf("block %s does not exist", blockHash.String());
    }
    // Any other database failure is passed on unchanged, so that a failed read is not reported as
    // a missing block.
    return status.error();
  }
  // Only an invalid status is refused. A header-only block passes, so a caller that goes on to
  // read body data must expect the store's own not-found error.
  if (*status == BlockStatus::StatusInvalid) {
    return Error::Newf("block %s is invalid", blockHash.String());
  }
  return {};
}

// ---- Block queries ----

Result<std::optional<DomainBlock>> consensus::GetBlock(const DomainHash& blockHash) {
  // The guard is declared before the staging area. Locals are destroyed in reverse order, so the
  // staging area is gone before the lock is released. The other queries keep the same order.
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto block = p_.blockStore->Block(*p_.databaseContext, stagingArea, blockHash);
  if (!block.has_value()) {
    // Header-only blocks have no body in the store: they are not found here.
    if (database::IsNotFoundError(block.error())) return std::optional<DomainBlock>();
    return block.error();
  }
  // The first star opens the Result and the second the pointer inside it. The block can be moved
  // out because the store handed over a copy of its own.
  return std::optional<DomainBlock>(std::move(**block));
}

// Looks for the full block first and falls back to the header. An unknown hash is an error here,
// whereas GetBlock answers it with an empty optional.
Result<DomainBlock> consensus::GetBlockEvenIfHeaderOnly(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  auto block = p_.blockStore->Block(db, stagingArea, blockHash);
  if (block.has_value()) return std::move(**block);
  // Only not-found may lead to the fallback. With any other failure, going on to the header would
  // present a block whose body is stored as header-only.
  if (!database::IsNotFoundError(block.error())) return block.error();
  auto header = p_.blockHeaderStore->BlockHeader(db, stagingArea, blockHash);
  if (!header.has_value()) {
    if (database::IsNotFoundError(header.error())) {
      // Wrapping keeps the not-found error underneath, so callers can still test for it while the
      // text names the block.
      return header.error().Wrapf("block %s does not exist", blockHash.String());
    }
    return header.error();
  }
  // An empty transaction list is how the caller recognises that only the header is held.
  return DomainBlock{std::move(*header), {}};
}

Result<BlockHeaderPtr> consensus::GetBlockHeader(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto header = p_.blockHeaderStore->BlockHeader(*p_.databaseContext, stagingArea, blockHash);
  if (!header.has_value() && database::IsNotFoundError(header.error())) {
    return header.error().Wrapf("block header %s does not exist", blockHash.String());
  }
  // Both the header and any failure other than not-found leave through this line unchanged.
  return header;
}

// Fills the answer in stages and stops at the first one that has nothing more to give: existence,
// then status, then the GHOSTDAG fields. Fields of a stage not reached keep their defaults, so
// callers must look at Exists and BlockStatus before relying on the rest.
Result<externalapi::BlockInfo> consensus::GetBlockInfo(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  externalapi::BlockInfo info;
  QEL_ASSIGN_OR_RETURN(info.Exists, p_.blockStatusStore->Exists(db, stagingArea, blockHash));
  // An unknown hash is a normal answer. Without this return the status read below would fail with
  // not-found.
  if (!info.Exists) return info;
  QEL_ASSIGN_OR_RETURN(info.BlockStatus, p_.blockStatusStore->Get(db, stagingArea, blockHash));
  // An invalid block may never have been coloured.
  if (info.BlockStatus == BlockStatus::StatusInvalid) return info;
  // Header-only blocks get this far and have their blue score, selected parent and merge set
  // filled in.
  QEL_ASSIGN_OR_RETURN(auto data, p_.ghostdagDataStores[0]->Get(db, stagingArea, blockHash, false));
  info.BlueScore = data->BlueScore();
  info.BlueWork = data->BlueWork();
  info.SelectedParent = data->SelectedParent();
  info.MergeSetBlues = data->MergeSetBlues();
  info.MergeSetReds = data->MergeSetReds();
  return info;
}

Result<externalapi::BlockParentsAndChildren> consensus::GetBlockRelations(
    const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  // There is no existence check here, so an unknown hash comes back as the relation store's own
  // not-found error.
  QEL_ASSIGN_OR_RETURN(auto relations, p_.blockRelationStores[0]->BlockRelation(
                                           *p_.databaseContext, stagingArea, blockHash));
  return externalapi::BlockParentsAndChildren{std::move(relations.Parents),
                                              std::move(relations.Children)};
}

Result<externalapi::AcceptanceData> consensus::GetBlockAcceptanceData(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  // The check gives unknown and invalid blocks their named messages. A header-only block passes it
  // and then fails in the store below, since it has no acceptance data.
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, blockHash));
  return p_.acceptanceDataStore->Get(*p_.databaseContext, stagingArea, blockHash);
}

Result<std::vector<externalapi::AcceptanceData>> consensus::GetBlocksAcceptanceData(
    const Hashes& blockHashes) {
  util::sync::MutexLock guard(&lock_);
  // One lock hold and one staging area serve the whole list, so all entries describe the same
  // state.
  StagingArea stagingArea;
  std::vector<externalapi::AcceptanceData> all;
  all.reserve(blockHashes.size());
  for (const auto& blockHash : blockHashes) {
    // The first hash that fails ends the query and the entries gathered so far are dropped. For a
    // valid hash, an unknown one and an invalid one, in that order, the error is about the unknown
    // one. A repeated hash is answered once per occurrence, and an empty list gives an empty
    // answer.
    QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, blockHash));
    QEL_ASSIGN_OR_RETURN(auto acceptanceData,
                         p_.acceptanceDataStore->Get(*p_.databaseContext, stagingArea, blockHash));
    all.push_back(std::move(acceptanceData));
  }
  return all;
}

Result<bool> consensus::IsChainBlock(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  // The chain is measured from the virtual's selected parent, which counts as a chain block
  // itself. A known block off that chain gives false, while an unknown hash gives the topology
  // manager's error.
  QEL_ASSIGN_OR_RETURN(DomainHash selectedParent, virtualSelectedParent(p_, stagingArea));
  return p_.dagTopologyManagers[0]->IsInSelectedParentChainOf(stagingArea, blockHash,
                                                              selectedParent);
}

Result<bool> consensus::IsInSelectedParentChainOf(const DomainHash& blockHashA,
                                                  const DomainHash& blockHashB) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  // A is checked before B, so when both are bad the error names A. The relation includes the block
  // itself: A equal to B gives true.
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, blockHashA));
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, blockHashB));
  return p_.dagTopologyManagers[0]->IsInSelectedParentChainOf(stagingArea, blockHashA, blockHashB);
}

Result<consensus::Hashes> consensus::Anticone(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, blockHash));
  QEL_ASSIGN_OR_RETURN(auto tips, p_.consensusStateStore->Tips(stagingArea, *p_.databaseContext));
  // Starting from all the tips covers the whole DAG, so blocks outside the virtual selected
  // parent's past are found too. GetAnticone looks only below one context block. The last
  // argument, 0, sets no limit on the answer.
  return p_.dagTraversalManager->AnticoneFromBlocks(stagingArea, tips, blockHash, 0);
}

Result<consensus::Hashes> consensus::BlockDAAWindowHashes(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  return p_.dagTraversalManager->DAABlockWindow(stagingArea, blockHash);
}

// ---- The virtual, tips and headers selected tip ----

Result<DomainHash> consensus::GetVirtualSelectedParent() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  return virtualSelectedParent(p_, stagingArea);
}

Result<consensus::Hashes> consensus::Tips() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  return p_.consensusStateStore->Tips(stagingArea, *p_.databaseContext);
}

Result<externalapi::VirtualInfo> consensus::GetVirtualInfo() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  // The virtual is addressed by its reserved hash, so its values come from the same stores and
  // managers that serve ordinary blocks.
  const DomainHash& virtualHash = model::VirtualBlockHash();
  externalapi::VirtualInfo info;
  QEL_ASSIGN_OR_RETURN(auto relations,
                       p_.blockRelationStores[0]->BlockRelation(db, stagingArea, virtualHash));
  info.ParentHashes = std::move(relations.Parents);
  // Difficulty and past median time are asked of the managers for the virtual, which stands where
  // the next block would. A block built now therefore carries these Bits and needs a time later
  // than this PastMedianTime.
  QEL_ASSIGN_OR_RETURN(info.Bits,
                       p_.difficultyManager->RequiredDifficulty(stagingArea, virtualHash));
  QEL_ASSIGN_OR_RETURN(info.PastMedianTime,
                       p_.pastMedianTimeManager->PastMedianTime(stagingArea, virtualHash));
  QEL_ASSIGN_OR_RETURN(auto virtualData, virtualGHOSTDAGData(p_, stagingArea));
  info.BlueScore = virtualData->BlueScore();
  QEL_ASSIGN_OR_RETURN(info.DAAScore, p_.daaBlocksStore->DAAScore(db, stagingArea, virtualHash));
  return info;
}

Result<externalapi::SelectedChainPath> consensus::GetVirtualSelectedParentChainFromBlock(
    const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, blockHash));
  // The path leads from the given block to the virtual's selected chain. From the genesis, Removed
  // is empty and Added holds the chain without the genesis.
  return p_.consensusStateManager->GetVirtualSelectedParentChainFromBlock(stagingArea, blockHash);
}

// This tip may be a header-only block, in which case it lies ahead of the virtual's selected
// parent.
Result<DomainHash> consensus::GetHeadersSelectedTip() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  return p_.headersSelectedTipStore->HeadersSelectedTip(*p_.databaseContext, stagingArea);
}

Result<DomainHash> consensus::VirtualMergeDepthRoot() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  return p_.mergeDepthManager->VirtualMergeDepthRoot(stagingArea);
}

// The difficulty manager walks the window in a staging area of its own; the
// lock keeps insertions out for the whole walk.
Result<std::uint64_t> consensus::EstimateNetworkHashesPerSecond(const DomainHash& startHash,
                                                                int windowSize) {
  util::sync::MutexLock guard(&lock_);
  return p_.difficultyManager->EstimateNetworkHashesPerSecond(startHash, windowSize);
}

// Pages are read only while the virtual is the one the caller pages
// through: a page of a moved virtual would mix two UTXO sets.
Result<consensus::UTXOPairs> consensus::GetVirtualUTXOs(
    const Hashes& expectedVirtualParents,
    const std::optional<externalapi::DomainOutpoint>& fromOutpoint, std::int64_t limit) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  // The parents are read under the same lock hold as the page, so the virtual cannot move between
  // the comparison and the read.
  QEL_ASSIGN_OR_RETURN(auto virtualParents,
                       p_.dagTopologyManagers[0]->Parents(stagingArea, model::VirtualBlockHash()));
  // The comparison depends on order: the same parents in another order are refused as well.
  if (!externalapi::HashesEqual(expectedVirtualParents, virtualParents)) {
    return ruleerrors::ErrGetVirtualUTXOsWrongVirtualParents().Wrapf(
        "expected virtual parents %s but got %s", hashesString(expectedVirtualParents),
        hashesString(virtualParents));
  }
  // Without an outpoint the page starts at the beginning. Otherwise it starts after the given one,
  // so a caller passes the last outpoint of the previous page to go on.
  return p_.consensusStateStore->VirtualUTXOs(*p_.databaseContext, fromOutpoint, limit);
}

// ---- Synchronisation ----

Result<externalapi::HashesBetween> consensus::GetHashesBetween(const DomainHash& lowHash,
                                                               const DomainHash& highHash,
                                                               std::uint64_t maxBlocks) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, lowHash));
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, highHash));
  // A maxBlocks of 0 gives the whole answer. With a limit the walk may stop early, and
  // ActualHighHash tells where; that hash is the low hash of the next call.
  return p_.syncManager->GetHashesBetween(stagingArea, lowHash, highHash, maxBlocks);
}

Result<consensus::Hashes> consensus::GetAnticone(const DomainHash& blockHash,
                                                 const DomainHash& contextHash,
                                                 std::uint64_t maxBlocks) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, blockHash));
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, contextHash));
  // Gives the part of the block's anticone that lies in the context block's past or is the context
  // block itself. The sync manager refuses a block that equals the context or lies in its future.
  return p_.syncManager->GetAnticone(stagingArea, blockHash, contextHash, maxBlocks);
}

Result<consensus::Hashes> consensus::GetMissingBlockBodyHashes(const DomainHash& highHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, highHash));
  // A header-only high block is itself part of the answer. When no body is missing the list is
  // empty, which is a success.
  return p_.syncManager->GetMissingBlockBodyHashes(stagingArea, highHash);
}

Result<externalapi::BlockLocator> consensus::CreateBlockLocatorFromPruningPoint(
    const DomainHash& highHash, std::uint32_t limit) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, highHash));
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                       p_.pruningStore->PruningPoint(*p_.databaseContext, stagingArea));
  // The pruning point is the low end, so only the high hash needs checking. A limit of 0 keeps the
  // full locator; a limit of 3 keeps its three highest entries, and the pruning point may then be
  // left out.
  return p_.syncManager->CreateBlockLocator(stagingArea, pruningPoint, highHash, limit);
}

Result<externalapi::BlockLocator> consensus::CreateFullHeadersSelectedChainBlockLocator() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  // Both ends come from the stores under one lock hold, so they belong together and need no
  // existence check.
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, p_.pruningStore->PruningPoint(db, stagingArea));
  QEL_ASSIGN_OR_RETURN(DomainHash headersSelectedTip,
                       p_.headersSelectedTipStore->HeadersSelectedTip(db, stagingArea));
  return p_.syncManager->CreateHeadersSelectedChainBlockLocator(stagingArea, pruningPoint,
                                                                headersSelectedTip);
}

Result<externalapi::BlockLocator> consensus::CreateHeadersSelectedChainBlockLocator(
    const DomainHash& lowHash, const DomainHash& highHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  // The hashes go unchecked to the sync manager, which refuses one outside the headers selected
  // chain with an error that names it as the low or the high hash. A low end above the high end is
  // refused as well.
  return p_.syncManager->CreateHeadersSelectedChainBlockLocator(stagingArea, lowHash, highHash);
}

Result<externalapi::SyncInfo> consensus::GetSyncInfo() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  return p_.syncManager->GetSyncInfo(stagingArea);
}

}  // namespace domain::consensus
