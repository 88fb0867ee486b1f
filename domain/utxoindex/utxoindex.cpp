/*
 * Keeps unspent outputs grouped by script public key, with their running supply, in step with the
 * consensus's virtual. New compares the stored parents with the virtual's and rebuilds through
 * resetLocked when they differ or the supply is missing. After that, Update stages each change set
 * in store_ and commits it, while UTXOs and GetCirculatingTephSupply read back from the same
 * store. resetPending_ ties these paths together: a rebuild that stops early leaves it set, so
 * reads are refused and updates are not written until a rebuild completes.
 */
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

// Also the end marker of a rebuild: a page with fewer entries than this is taken as the last.
constexpr std::int64_t kResetPageSize = 1000;

// Trace text only, showing amounts and no other entry field. One script K with outputs of 5 and 7
// added and nothing removed gives {Added:map[K:[a => 5 b => 7]] Removed:map[]}.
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

// Hands `store` and every entry of `collection` to `visit` until one fails;
// the iterator is closed on every way out, and a walk's failure wins over a
// failure to close. The store is passed in, not captured, so that the
// caller's hold of its lock covers the visits.
template <typename Store, typename Visit>
Result<void> walkUTXOs(const externalapi::UTXOCollection& collection, Store& store, Visit visit) {
  auto it = collection.Iterator();
  Result<void> walked = util::errors::Ok();
  // An empty collection makes First return false, so nothing is visited and the walk succeeds.
  for (bool ok = it->First(); ok && walked.has_value(); ok = it->Next()) {
    auto pair = it->Get();
    if (!pair.has_value()) {
      walked = pair.error();
      break;
    }
    const auto& [outpoint, entry] = *pair;
    walked = visit(store, outpoint, entry);
  }
  auto closed = it->Close();
  QEL_RETURN_IF_ERROR(walked);
  return closed;
}

}  // namespace

// database is copied into database_ before it is moved into store_; members initialize in
// declaration order, so database_ must stay declared ahead of store_.
UTXOIndex::UTXOIndex(consensusreference::ConsensusReference consensus,
                     std::shared_ptr<db::Database> database)
    : consensus_(consensus), database_(database), store_(std::move(database)) {}

Result<std::unique_ptr<UTXOIndex>> New(consensusreference::ConsensusReference consensus,
                                       std::shared_ptr<db::Database> database) {
  // Declared before the lock, so an error return releases the mutex before the index that owns it
  // is destroyed.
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
    // No stored parents means no finished rebuild to rely on, which leads New to a reset; any
    // other read error makes New fail.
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
  // Fixed once, so that every page and the parents recorded at the end refer to the same virtual.
  const std::vector<externalapi::DomainHash> parents = std::move(info.ParentHashes);
  QEL_RETURN_IF_ERROR(store_.initializeCirculatingTephSupply());
  std::optional<DomainOutpoint> from;
  while (true) {
    QEL_ASSIGN_OR_RETURN(auto page,
                         consensus_.Consensus()->GetVirtualUTXOs(parents, from, kResetPageSize));
    QEL_RETURN_IF_ERROR(store_.addAndCommitOutpointsWithoutTransaction(page));
    // With 2500 UTXOs the pages hold 1000, 1000 and 500, and the third ends the loop. With exactly
    // 2000 a third, empty page ends it, so back() below is never called on an empty page.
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
    // Removals go first because an outpoint can be on both sides of a diff, re-created at another
    // DAA score: its old entry is taken out before the new one is put in.
    QEL_RETURN_IF_ERROR(removeUTXOs(diff->ToRemove()));
    QEL_RETURN_IF_ERROR(addUTXOs(diff->ToAdd()));
  }
  store_.updateVirtualParents(virtualChangeSet.VirtualParents);
  // Must be read before the discard or commit below, which empties the staging.
  auto staged = store_.stagedData();
  UTXOChanges changes{std::move(staged.toAdd), std::move(staged.toRemove)};
  if (resetPending_) {
    store_.discard();
  } else {
    // On failure the caller gets the error instead of the changes, and resetPending_ stays false;
    // it is then the store that refuses reads, because its staging isn't empty.
    QEL_RETURN_IF_ERROR(store_.commit());
  }
  if (TraceEnabled()) {
    Log().Tracef("UTXO index updated with the UTXOChanged: %s", changesString(changes));
  }
  return changes;
}

Result<void> UTXOIndex::removeUTXOs(const externalapi::UTXOCollection& toRemove) {
  return walkUTXOs(toRemove, store_, [](auto& store, const auto& outpoint, const auto& entry) {
    // The guard spares building the outpoint's string for every entry when tracing is off.
    if (TraceEnabled()) Log().Tracef("Removing outpoint %s from UTXO index", outpoint.String());
    return store.remove(entry->ScriptPublicKey(), outpoint, entry);
  });
}

Result<void> UTXOIndex::addUTXOs(const externalapi::UTXOCollection& toAdd) {
  return walkUTXOs(toAdd, store_, [](auto& store, const auto& outpoint, const auto& entry) {
    if (TraceEnabled()) Log().Tracef("Adding outpoint %s to UTXO index", outpoint.String());
    return store.add(entry->ScriptPublicKey(), outpoint, entry);
  });
}

// Both reads call this under the lock before touching the store. After a rebuild that failed past
// its first page, the store could hold just 1000 UTXOs, and their sum would pass for the whole
// supply.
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
