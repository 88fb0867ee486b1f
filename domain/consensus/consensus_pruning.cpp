// The facade's operations about the pruning point: taking one over from a
// peer (its headers, its anticone with trusted data, its UTXO set in pages,
// then the import itself) and answering a peer that takes ours over.
//
// None of them sends consensus events: a consensus being filled from a
// pruning point has no virtual worth announcing until the import is done and
// the bodies above it are in.

#include <string>
#include <utility>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "util/staging/staging.h"

namespace domain::consensus {

namespace externalapi = model::externalapi;
using util::errors::Error;

// ---- Taking a pruning point over ----

Result<void> consensus::ValidateAndInsertBlockWithTrustedData(
    const externalapi::BlockWithTrustedData& block, bool validateUTXO) {
  util::sync::MutexLock guard(&lock_);
  QEL_ASSIGN_OR_RETURN(
      auto inserted, p_.blockProcessor->ValidateAndInsertBlockWithTrustedData(block, validateUTXO));
  (void)inserted;
  return {};
}

Result<void> consensus::ImportPruningPoints(const std::vector<BlockHeaderPtr>& pruningPoints) {
  util::sync::MutexLock guard(&lock_);
  for (const auto& header : pruningPoints) {
    if (!header) return Error::New("a pruning point header to import is missing");
  }
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(p_.consensusStateManager->ImportPruningPoints(stagingArea, pruningPoints));
  return util::staging::CommitAllChanges(*p_.databaseContext, stagingArea);
}

Result<void> consensus::AppendImportedPruningPointUTXOs(
    const UTXOPairs& outpointAndUTXOEntryPairs) {
  util::sync::MutexLock guard(&lock_);
  for (const auto& pair : outpointAndUTXOEntryPairs) {
    if (!pair.UTXOEntry) return Error::New("an imported pruning point UTXO has no entry");
  }
  return p_.pruningManager->AppendImportedPruningPointUTXOs(outpointAndUTXOEntryPairs);
}

Result<void> consensus::ClearImportedPruningPointData() {
  util::sync::MutexLock guard(&lock_);
  return p_.pruningManager->ClearImportedPruningPointData();
}

Result<void> consensus::ValidateAndInsertImportedPruningPoint(const DomainHash& newPruningPoint) {
  util::sync::MutexLock guard(&lock_);
  return p_.blockProcessor->ValidateAndInsertImportedPruningPoint(newPruningPoint);
}

// ---- Answers about the pruning point ----

Result<DomainHash> consensus::PruningPoint() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  return p_.pruningStore->PruningPoint(*p_.databaseContext, stagingArea);
}

Result<std::vector<BlockHeaderPtr>> consensus::PruningPointHeaders() {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  QEL_ASSIGN_OR_RETURN(std::uint64_t lastIndex,
                       p_.pruningStore->CurrentPruningPointIndex(db, stagingArea));
  std::vector<BlockHeaderPtr> headers;
  headers.reserve(static_cast<std::size_t>(lastIndex) + 1);
  for (std::uint64_t i = 0; i <= lastIndex; ++i) {
    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                         p_.pruningStore->PruningPointByIndex(db, stagingArea, i));
    QEL_ASSIGN_OR_RETURN(auto header,
                         p_.blockHeaderStore->BlockHeader(db, stagingArea, pruningPoint));
    headers.push_back(std::move(header));
  }
  return headers;
}

Result<consensus::Hashes> consensus::PruningPointAndItsAnticone() {
  util::sync::MutexLock guard(&lock_);
  return p_.pruningManager->PruningPointAndItsAnticone();
}

Result<bool> consensus::IsValidPruningPoint(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  QEL_RETURN_IF_ERROR(validateBlockHashExists(p_, stagingArea, blockHash));
  return p_.pruningManager->IsValidPruningPoint(stagingArea, blockHash);
}

Result<bool> consensus::ArePruningPointsViolatingFinality(
    const std::vector<BlockHeaderPtr>& pruningPoints) {
  util::sync::MutexLock guard(&lock_);
  for (const auto& header : pruningPoints) {
    if (!header) return Error::New("a pruning point header to check is missing");
  }
  StagingArea stagingArea;
  return p_.pruningManager->ArePruningPointsViolatingFinality(stagingArea, pruningPoints);
}

Result<consensus::UTXOPairs> consensus::GetPruningPointUTXOs(
    const DomainHash& expectedPruningPointHash,
    const std::optional<externalapi::DomainOutpoint>& fromOutpoint, std::int64_t limit) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  // A page is read only while the pruning point it belongs to is current:
  // pages of two pruning points would make a set neither commits to.
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, p_.pruningStore->PruningPoint(db, stagingArea));
  if (pruningPoint != expectedPruningPointHash) {
    return ruleerrors::ErrWrongPruningPointHash().Wrapf("expected pruning point %s but got %s",
                                                        expectedPruningPointHash.String(),
                                                        pruningPoint.String());
  }
  return p_.pruningStore->PruningPointUTXOs(db, fromOutpoint, limit);
}

// ---- Trusted data handed to a peer ----

Result<consensus::Hashes> consensus::TrustedBlockAssociatedGHOSTDAGDataBlockHashes(
    const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  return p_.pruningManager->TrustedBlockAssociatedGHOSTDAGDataBlockHashes(stagingArea, blockHash);
}

Result<BlockGHOSTDAGDataPtr> consensus::TrustedGHOSTDAGData(const DomainHash& blockHash) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  auto ordinary = p_.ghostdagDataStores[0]->Get(db, stagingArea, blockHash, false);
  if (!ordinary.has_value()) {
    if (!database::IsNotFoundError(ordinary.error())) return ordinary.error();
    return p_.ghostdagDataStores[0]->Get(db, stagingArea, blockHash, true);
  }
  // A block taken over with trusted data has the virtual genesis in place of
  // a selected parent this node does not store; the peer needs the real one.
  if ((*ordinary)->SelectedParent() == model::VirtualGenesisBlockHash()) {
    return p_.ghostdagDataStores[0]->Get(db, stagingArea, blockHash, true);
  }
  return ordinary;
}

Result<externalapi::TrustedDataDataDAAHeader> consensus::TrustedDataDataDAAHeader(
    const DomainHash& trustedBlockHash, const DomainHash& daaBlockHash,
    std::uint64_t daaBlockWindowIndex) {
  util::sync::MutexLock guard(&lock_);
  StagingArea stagingArea;
  auto& db = *p_.databaseContext;
  QEL_ASSIGN_OR_RETURN(auto header,
                       p_.blockHeaderStore->BlockHeader(db, stagingArea, daaBlockHash));
  auto ordinary = p_.ghostdagDataStores[0]->Get(db, stagingArea, daaBlockHash, false);
  if (ordinary.has_value()) {
    return externalapi::TrustedDataDataDAAHeader{std::move(header), std::move(ordinary).value()};
  }
  if (!database::IsNotFoundError(ordinary.error())) return ordinary.error();
  QEL_ASSIGN_OR_RETURN(auto windowEntry,
                       p_.blocksWithTrustedDataDAAWindowStore->DAAWindowBlock(
                           db, stagingArea, trustedBlockHash, daaBlockWindowIndex));
  return externalapi::TrustedDataDataDAAHeader{std::move(header),
                                               std::move(windowEntry.GHOSTDAGData)};
}

}  // namespace domain::consensus
