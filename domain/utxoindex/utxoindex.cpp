#include "domain/utxoindex/utxoindex.h"

#include <optional>
#include <utility>
#include <vector>

#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/utxoindex/log.h"

namespace domain::utxoindex {

namespace {

using util::errors::Error;
using util::errors::Result;
namespace externalapi = consensus::model::externalapi;

constexpr std::int64_t kResetPageSize = 1000;

std::string changesString(const UTXOChanges& changes) {
  auto side = [](const auto& byScript) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, pairs] : byScript) {
      if (!first) out += ' ';
      first = false;
      out += ScriptPublicKeyStringHex(key) + ":[";
      bool firstPair = true;
      for (const auto& [outpoint, entry] : pairs) {
        if (!firstPair) out += ' ';
        firstPair = false;
        out += outpoint.String() + " => " + std::to_string(entry->Amount());
      }
      out += ']';
    }
    return out + "]";
  };
  return "{Added:" + side(changes.Added) + " Removed:" + side(changes.Removed) + "}";
}

}  // namespace

UTXOIndex::UTXOIndex(consensusreference::ConsensusReference consensus,
                     std::shared_ptr<db::Database> database)
    : consensus_(consensus), database_(database), store_(std::move(database)) {}

Result<std::unique_ptr<UTXOIndex>> New(consensusreference::ConsensusReference consensus,
                                       std::shared_ptr<db::Database> database) {
  auto index = std::make_unique<UTXOIndex>(consensus, database);
  // Not shared yet; the lock only satisfies the analysis.
  util::sync::MutexLock lock(&index->mu_);
  QEL_ASSIGN_OR_RETURN(const bool synced, index->isSynced());
  QEL_ASSIGN_OR_RETURN(const bool hasSupply, database->Has(circulatingSupplyKey()));
  if (!synced || !hasSupply) QEL_RETURN_IF_ERROR(index->resetLocked());
  return index;
}

Result<bool> UTXOIndex::isSynced() {
  auto stored = store_.getVirtualParents();
  if (!stored.has_value()) {
    if (db::IsNotFoundError(stored.error())) return false;
    return stored.error();
  }
  QEL_ASSIGN_OR_RETURN(auto info, consensus_.Consensus()->GetVirtualInfo());
  return externalapi::HashesEqual(*stored, info.ParentHashes);
}

Result<void> UTXOIndex::Reset() {
  util::sync::MutexLock lock(&mu_);
  return resetLocked();
}

Result<void> UTXOIndex::resetLocked() {
  Log().Infof("Starting UTXO index reset");
  // Owed from the first write on; only the parents written last settle it.
  resetPending_ = true;
  // What an update left staged belongs to the index being replaced.
  store_.discard();
  QEL_RETURN_IF_ERROR(store_.deleteAll());
  QEL_ASSIGN_OR_RETURN(auto info, consensus_.Consensus()->GetVirtualInfo());
  const std::vector<externalapi::DomainHash> parents = std::move(info.ParentHashes);
  QEL_RETURN_IF_ERROR(store_.initializeCirculatingTephSupply());
  std::optional<DomainOutpoint> from;
  while (true) {
    QEL_ASSIGN_OR_RETURN(auto page,
                         consensus_.Consensus()->GetVirtualUTXOs(parents, from, kResetPageSize));
    QEL_RETURN_IF_ERROR(store_.addAndCommitOutpointsWithoutTransaction(page));
    if (static_cast<std::int64_t>(page.size()) < kResetPageSize) break;
    from = page.back().Outpoint;
  }
  QEL_RETURN_IF_ERROR(store_.updateAndCommitVirtualParentsWithoutTransaction(parents));
  resetPending_ = false;
  Log().Infof("Finished UTXO index reset");
  return util::errors::Ok();
}

Result<UTXOChanges> UTXOIndex::Update(const VirtualChangeSet& virtualChangeSet) {
  infrastructure::logger::ScopedExecutionTime measure(Log(), "UTXOIndex.Update");
  util::sync::MutexLock lock(&mu_);
  const auto& diff = virtualChangeSet.VirtualUTXODiff;
  if (TraceEnabled()) {
    Log().Tracef("Updating UTXO index with VirtualUTXODiff: %s",
                 diff ? "{" + diff->String() + "}" : std::string("<nil>"));
  }
  if (diff) {
    QEL_RETURN_IF_ERROR(removeUTXOs(diff->ToRemove()));
    QEL_RETURN_IF_ERROR(addUTXOs(diff->ToAdd()));
  }
  store_.updateVirtualParents(virtualChangeSet.VirtualParents);
  auto staged = store_.stagedData();
  UTXOChanges changes{std::move(staged.toAdd), std::move(staged.toRemove)};
  if (resetPending_) {
    store_.discard();
  } else {
    QEL_RETURN_IF_ERROR(store_.commit());
  }
  if (TraceEnabled()) {
    Log().Tracef("UTXO index updated with the UTXOChanged: %s", changesString(changes));
  }
  return changes;
}

// Both walks close the collection's iterator on every way out.
Result<void> UTXOIndex::removeUTXOs(const externalapi::UTXOCollection& toRemove) {
  auto it = toRemove.Iterator();
  Result<void> walked = util::errors::Ok();
  for (bool ok = it->First(); ok && walked.has_value(); ok = it->Next()) {
    auto pair = it->Get();
    if (!pair.has_value()) {
      walked = pair.error();
      break;
    }
    const auto& [outpoint, entry] = *pair;
    if (TraceEnabled()) Log().Tracef("Removing outpoint %s from UTXO index", outpoint.String());
    walked = store_.remove(entry->ScriptPublicKey(), outpoint, entry);
  }
  auto closed = it->Close();
  QEL_RETURN_IF_ERROR(walked);
  return closed;
}

Result<void> UTXOIndex::addUTXOs(const externalapi::UTXOCollection& toAdd) {
  auto it = toAdd.Iterator();
  Result<void> walked = util::errors::Ok();
  for (bool ok = it->First(); ok && walked.has_value(); ok = it->Next()) {
    auto pair = it->Get();
    if (!pair.has_value()) {
      walked = pair.error();
      break;
    }
    const auto& [outpoint, entry] = *pair;
    if (TraceEnabled()) Log().Tracef("Adding outpoint %s to UTXO index", outpoint.String());
    walked = store_.add(entry->ScriptPublicKey(), outpoint, entry);
  }
  auto closed = it->Close();
  QEL_RETURN_IF_ERROR(walked);
  return closed;
}

Result<void> UTXOIndex::checkNoResetPending() const {
  if (resetPending_) return Error::New("the UTXO index is not synced: a reset is pending");
  return util::errors::Ok();
}

Result<UTXOOutpointEntryPairs> UTXOIndex::UTXOs(const ScriptPublicKey& scriptPublicKey) {
  infrastructure::logger::ScopedExecutionTime measure(Log(), "UTXOIndex.UTXOs");
  util::sync::MutexLock lock(&mu_);
  QEL_RETURN_IF_ERROR(checkNoResetPending());
  return store_.getUTXOOutpointEntryPairs(scriptPublicKey);
}

Result<std::uint64_t> UTXOIndex::GetCirculatingTephSupply() {
  util::sync::MutexLock lock(&mu_);
  QEL_RETURN_IF_ERROR(checkNoResetPending());
  return store_.getCirculatingTephSupply();
}

}  // namespace domain::utxoindex
