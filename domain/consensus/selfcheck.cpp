// The start-up check of a consensus whose data may be damaged: after a
// repair of the database, a stop without a close, or a start-up that
// finished an interrupted multi-step update. A database that lost some of
// its records can still open and serve for a long time before a block trips
// over the hole (a fatal abort far from the cause, or worse, a node that
// keeps going on a UTXO set that misses outputs), so the consensus checks
// that its stored sets still agree with the commitments that cover them
// before it serves anything.

#include <set>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;
using util::errors::Error;

namespace {

Result<DomainHash> setHash(externalapi::ReadOnlyUTXOSetIterator& iterator) {
  auto multiset = utils::multiset::New();
  externalapi::UTXOSetIteratorCloser closer(iterator);
  for (bool ok = iterator.First(); ok; ok = iterator.Next()) {
    QEL_ASSIGN_OR_RETURN(auto item, iterator.Get());
    QEL_ASSIGN_OR_RETURN(auto serialized, utils::utxo::SerializeUTXO(*item.second, item.first));
    multiset->Add(serialized);
  }
  QEL_RETURN_IF_ERROR(closer.Close());
  return multiset->Hash();
}

bool hasBody(BlockStatus status) {
  return status == BlockStatus::StatusUTXOValid ||
         status == BlockStatus::StatusUTXOPendingVerification ||
         status == BlockStatus::StatusDisqualifiedFromChain;
}

}  // namespace

Result<void> consensus::checkStoredStateNoLock() {
  auto& db = *p_.databaseContext;
  StagingArea stagingArea;

  // The virtual UTXO set against the virtual's multiset.
  QEL_ASSIGN_OR_RETURN(auto virtualSet,
                       p_.consensusStateStore->VirtualUTXOSetIterator(db, stagingArea));
  QEL_ASSIGN_OR_RETURN(DomainHash virtualSetHash, setHash(*virtualSet));
  auto virtualMultiset = p_.multisetStore->Get(db, stagingArea, model::VirtualBlockHash());
  if (virtualMultiset.has_value()) {
    if ((*virtualMultiset)->Hash() != virtualSetHash) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "the virtual UTXO set hashes to %s, its stored multiset to %s",
                         virtualSetHash.String(), (*virtualMultiset)->Hash().String());
    }
  } else if (!database::IsNotFoundError(virtualMultiset.error())) {
    return virtualMultiset.error();
  } else if (virtualSetHash != utils::multiset::New()->Hash()) {
    return Error::New("the virtual UTXO set is not empty, but the virtual has no multiset");
  }

  // The pruning point UTXO set against the commitment of the pruning point
  // it belongs to.
  QEL_ASSIGN_OR_RETURN(bool hasPruningPoint, p_.pruningStore->HasPruningPoint(db, stagingArea));
  if (hasPruningPoint) {
    QEL_ASSIGN_OR_RETURN(auto setIndex, p_.pruningStore->PruningPointUTXOSetIndex(db));
    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint,
                         setIndex.has_value()
                             ? p_.pruningStore->PruningPointByIndex(db, stagingArea, *setIndex)
                             : p_.pruningStore->PruningPoint(db, stagingArea));
    QEL_ASSIGN_OR_RETURN(auto header,
                         p_.blockHeaderStore->BlockHeader(db, stagingArea, pruningPoint));
    QEL_ASSIGN_OR_RETURN(auto pruningSet, p_.pruningStore->PruningPointUTXOIterator(db));
    QEL_ASSIGN_OR_RETURN(DomainHash pruningSetHash, setHash(*pruningSet));
    if (pruningSetHash != header->UTXOCommitment()) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "the UTXO set of pruning point %s hashes to %s, its header commits to %s",
                         pruningPoint.String(), pruningSetHash.String(),
                         header->UTXOCommitment().String());
    }
  }

  // The stored blocks against their count, and the tips against the blocks
  // with a body and no child with one.
  QEL_ASSIGN_OR_RETURN(std::uint64_t storedCount, p_.blockStore->Count(stagingArea));
  QEL_ASSIGN_OR_RETURN(auto tipList, p_.consensusStateStore->Tips(stagingArea, db));
  const std::set<DomainHash> tips(tipList.begin(), tipList.end());
  const auto statusOf = [&](const DomainHash& hash) -> Result<std::optional<BlockStatus>> {
    QEL_ASSIGN_OR_RETURN(bool exists, p_.blockStatusStore->Exists(db, stagingArea, hash));
    if (!exists) return std::optional<BlockStatus>();
    QEL_ASSIGN_OR_RETURN(BlockStatus status, p_.blockStatusStore->Get(db, stagingArea, hash));
    return std::optional<BlockStatus>(status);
  };
  const auto hasChildWithBody = [&](const DomainHash& hash) -> Result<bool> {
    QEL_ASSIGN_OR_RETURN(auto relations,
                         p_.blockRelationStores[0]->BlockRelation(db, stagingArea, hash));
    for (const auto& child : relations.Children) {
      QEL_ASSIGN_OR_RETURN(auto status, statusOf(child));
      if (status.has_value() && hasBody(*status)) return true;
    }
    return false;
  };
  for (const auto& tip : tips) {
    if (tip == model::VirtualGenesisBlockHash()) continue;
    QEL_ASSIGN_OR_RETURN(auto status, statusOf(tip));
    if (!status.has_value() || !hasBody(*status)) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "tip %s is not a block with a valid body", tip.String());
    }
    QEL_ASSIGN_OR_RETURN(bool covered, hasChildWithBody(tip));
    if (covered) {
      return Error::Newf(util::errors::SourceLocation::current(), "tip %s has a child with a body",
                         tip.String());
    }
  }
  std::uint64_t walked = 0;
  QEL_ASSIGN_OR_RETURN(auto blocks, p_.blockStore->AllBlockHashesIterator(db));
  Result<void> walk = [&]() -> Result<void> {
    for (bool ok = blocks->First(); ok; ok = blocks->Next()) {
      ++walked;
      QEL_ASSIGN_OR_RETURN(DomainHash hash, blocks->Get());
      if (tips.count(hash) != 0) continue;
      QEL_ASSIGN_OR_RETURN(auto status, statusOf(hash));
      if (!status.has_value() || !hasBody(*status)) continue;
      QEL_ASSIGN_OR_RETURN(bool covered, hasChildWithBody(hash));
      if (!covered) {
        return Error::Newf(util::errors::SourceLocation::current(),
                           "block %s has no child with a body, but is not a tip", hash.String());
      }
    }
    return {};
  }();
  QEL_RETURN_IF_ERROR(blocks->Close());
  QEL_RETURN_IF_ERROR(walk);
  if (walked != storedCount) {
    return Error::Newf(util::errors::SourceLocation::current(),
                       "the database holds %d blocks, its block count says %d", walked,
                       storedCount);
  }
  return {};
}

Error DamagedDatabase(const Error& cause) {
  return cause.Wrap(
      "the consensus database is damaged and cannot be used; start over with a fresh database "
      "(--reset-db) and let the node sync again");
}

Result<void> consensus::CheckStoredState() {
  util::sync::MutexLock guard(&lock_);
  infrastructure::logger::ScopedExecutionTime scope(log(), "CheckStoredState");
  auto checked = checkStoredStateNoLock();
  if (!checked.has_value()) return DamagedDatabase(checked.error());
  return {};
}

}  // namespace domain::consensus
