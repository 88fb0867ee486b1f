/*
 * Keeps the current tips and the virtual UTXO set, with a cache of UTXO entries in front of the
 * database. Normal changes are staged: tips as one value, the set as one diff, which is written at
 * commit and then applied to the cache. Reads by outpoint ask the staged diff first, then the
 * rest. A full import bypasses staging and writes directly, in a fixed order: start, import,
 * finish. A flag key in the database marks an import as begun until finish removes it.
 */
#include "domain/consensus/datastructures/consensusstatestore/consensusstatestore.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/datastructures/storeutil/staged_state.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/staged_value.h"
#include "domain/consensus/datastructures/storeutil/utxo_set.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/consensus/utils/utxolrucache/utxolrucache.h"

namespace domain::consensus::datastructures::consensusstatestore {

namespace {

using model::DBReader;
using model::DBTransaction;
using model::DBWriter;
using model::DomainHash;
using model::DomainOutpoint;
using model::StagingArea;
using model::UTXODiff;
using model::UTXOEntryPtr;
using util::errors::Error;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted names: the layout of every node database.
constexpr std::string_view tipsKeyName = "tips";
constexpr std::string_view utxoSetBucketName = "virtual-utxo-set";
// Lies beside the UTXO bucket and not inside it, so emptying that bucket during an import leaves
// the flag in place.
constexpr std::string_view importingPruningPointUTXOSetKeyName = "importing-pruning-point-utxo-set";

// The flag's value; only its presence counts.
constexpr std::uint8_t kFlagValue[] = {0x00};

Result<std::vector<std::uint8_t>> serializeTips(const std::vector<DomainHash>& tips) {
  ser::pb::DbTips message;
  ser::DomainHashesToDbHashes(tips, message.mutable_tips());
  return storeutil::EncodeMessage(message);
}

Result<std::vector<DomainHash>> deserializeTips(std::span<const std::uint8_t> bytes) {
  QEL_ASSIGN_OR_RETURN(auto message, storeutil::DecodeMessage<ser::pb::DbTips>(bytes, "tips"));
  return ser::DbHashesToDomainHashes(message.tips());
}

// The virtual UTXO set is changed by a whole diff per staging area. The
// cache follows a commit only once its batch is written, so it never holds
// an entry the database does not.
class consensusStateStore final : public model::ConsensusStateStore {
 public:
  consensusStateStore(const model::DBBucket& prefixBucket, std::int64_t utxoSetCacheSize,
                      bool preallocate)
      : virtualUTXOSetCache_(utils::utxolrucache::New(utxoSetCacheSize, preallocate)),
        tips_(prefixBucket.Key(storeutil::NameBytes(tipsKeyName)), serializeTips, deserializeTips),
        utxoSetBucket_(prefixBucket.Bucket(storeutil::NameBytes(utxoSetBucketName))),
        importingPruningPointUTXOSetKey_(
            prefixBucket.Key(storeutil::NameBytes(importingPruningPointUTXOSetKeyName))),
        virtualUTXODiffStaging_(
            [this](DBTransaction& dbTx, const std::shared_ptr<const UTXODiff>& diff) {
              return commitVirtualUTXODiff(dbTx, diff);
            }) {}

  Result<void> FinishImportingPruningPointUTXOSet(DBWriter& dbContext) override {
    // Must come last: while the flag exists, the stored set may be half written. If the process
    // stops before this point, the flag is still there for the next start to find.
    return dbContext.Delete(*importingPruningPointUTXOSetKey_);
  }

  Result<bool> HadStartedImportingPruningPointUTXOSet(DBWriter& dbContext) override {
    return dbContext.Has(*importingPruningPointUTXOSetKey_);
  }

  Result<bool> HasUTXOByOutpoint(DBReader& dbContext, StagingArea& stagingArea,
                                 const DomainOutpoint& outpoint) override {
    // A null diff means nothing is staged. Otherwise there are three cases: in the additions gives
    // true, only in the removals gives false although the database still has it, and in neither
    // leaves the answer to the database.
    if (const auto& diff = virtualUTXODiffStaging_.Of(stagingArea)) {
      // What the commit will store: an outpoint both removed and added again
      // is present.
      if (diff->ToAdd().Contains(outpoint)) return true;
      if (diff->ToRemove().Contains(outpoint)) return false;
    }
    return dbContext.Has(*storeutil::OutpointKey(*utxoSetBucket_, outpoint));
  }

  Result<void> ImportPruningPointUTXOSetIntoVirtualUTXOSet(
      DBWriter& dbContext, model::ReadOnlyUTXOSetIterator& pruningPointUTXOSetIterator) override {
    // Checked before anything is cleared or deleted, so a call out of order leaves both cache and
    // set as they were.
    QEL_ASSIGN_OR_RETURN(bool started, HadStartedImportingPruningPointUTXOSet(dbContext));
    if (!started) {
      return Error::New(
          "cannot import pruning point UTXO set without calling "
          "StartImportingPruningPointUTXOSet first");
    }
    // The set is rewritten under the cache: nothing cached may survive it.
    virtualUTXOSetCache_.Clear();
    // Without this, outpoints of the old set that are absent from the new one would remain. An
    // error here or in the walk below returns with the flag still set.
    QEL_RETURN_IF_ERROR(storeutil::DeleteAllKeys(dbContext, *utxoSetBucket_));
    return storeutil::ForEachUTXO(
        pruningPointUTXOSetIterator,
        [&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) -> Result<void> {
          // Entries go to the database alone; the cache stays empty and fills again through later
          // reads.
          return dbContext.Put(*storeutil::OutpointKey(*utxoSetBucket_, outpoint),
                               storeutil::SerializeUTXOEntry(*entry));
        });
  }

  bool IsStaged(StagingArea& stagingArea) override {
    return tips_.IsStaged(stagingArea) || virtualUTXODiffStaging_.Of(stagingArea) != nullptr;
  }

  void StageTips(StagingArea& stagingArea, const std::vector<DomainHash>& tipHashes) override {
    tips_.Stage(stagingArea, tipHashes);
  }

  void StageVirtualUTXODiff(StagingArea& stagingArea,
                            std::shared_ptr<const UTXODiff> virtualUTXODiff) override {
    // Replaces any diff already staged in this area; the two are not merged, so the caller must
    // pass the complete change.
    virtualUTXODiffStaging_.Of(stagingArea) = std::move(virtualUTXODiff);
  }

  Result<void> StartImportingPruningPointUTXOSet(DBWriter& dbContext) override {
    return dbContext.Put(*importingPruningPointUTXOSetKey_, kFlagValue);
  }

  Result<std::vector<DomainHash>> Tips(StagingArea& stagingArea, DBReader& dbContext) override {
    return tips_.Get(dbContext, stagingArea);
  }

  Result<UTXOEntryPtr> UTXOByOutpoint(DBReader& dbContext, StagingArea& stagingArea,
                                      const DomainOutpoint& outpoint) override {
    if (const auto& diff = virtualUTXODiffStaging_.Of(stagingArea)) {
      // Additions first: reads before and after the commit agree.
      if (auto added = diff->ToAdd().Get(outpoint)) return added;
      // The removal has to be answered here, since the cache and the database both may still hold
      // the entry until the commit.
      if (diff->ToRemove().Contains(outpoint)) return Error::New("outpoint was not found");
    }
    if (auto cached = virtualUTXOSetCache_.Get(outpoint)) return *cached;
    QEL_ASSIGN_OR_RETURN(auto bytes,
                         dbContext.Get(*storeutil::OutpointKey(*utxoSetBucket_, outpoint)));
    QEL_ASSIGN_OR_RETURN(auto entry, storeutil::DeserializeUTXOEntry(bytes));
    // Only entries read from the database are cached. One found in the staged diff is not, because
    // its area may never be committed.
    virtualUTXOSetCache_.Add(outpoint, entry);
    return entry;
  }

  Result<std::unique_ptr<model::ReadOnlyUTXOSetIterator>> VirtualUTXOSetIterator(
      DBReader& dbContext, StagingArea& stagingArea) override {
    QEL_ASSIGN_OR_RETURN(auto iterator, storeutil::UTXOSetIterator(dbContext, *utxoSetBucket_));
    if (const auto& diff = virtualUTXODiffStaging_.Of(stagingArea)) {
      // Lays the staged diff over the stored entries, so the walk shows the set as it would be
      // after the commit.
      return utils::utxo::IteratorWithDiff(std::move(iterator), diff);
    }
    return iterator;
  }

  Result<std::vector<model::OutpointAndUTXOEntryPair>> VirtualUTXOs(
      DBReader& dbContext, const std::optional<DomainOutpoint>& fromOutpoint,
      std::int64_t limit) override {
    // Takes no staging area, so a page shows committed entries only, unlike the iterator above.
    return storeutil::UTXOSetPage(dbContext, *utxoSetBucket_, fromOutpoint, limit);
  }

 private:
  Result<void> commitVirtualUTXODiff(DBTransaction& dbTx,
                                     const std::shared_ptr<const UTXODiff>& diff) {
    if (!diff) return util::errors::Ok();
    // A negative capacity counts as zero. With room for 100, a diff of 100 additions takes the
    // entry-by-entry path below, and one of 101 takes the path that clears the cache.
    const std::int64_t room = std::max<std::int64_t>(virtualUTXOSetCache_.Capacity(), 0);
    if (diff->ToAdd().Len() > room) {
      // More additions than the cache holds: each would only evict another.
      // The cache starts over instead, with as many of the additions as fit,
      // which also drops every entry the diff changes.
      QEL_RETURN_IF_ERROR(storeutil::WriteUTXODiff(dbTx, *utxoSetBucket_, *diff));
      // Capturing the shared pointer keeps the diff alive until the callback runs, without copying
      // its entries.
      dbTx.OnCommitted([this, diff, room] {
        virtualUTXOSetCache_.Clear();
        // Needed because the walk adds an entry before it compares: with no room it would still
        // add one.
        if (room == 0) return;
        std::int64_t added = 0;
        // The diff's own collections, walked in place, cannot fail.
        (void)utils::utxo::ForEachEntry(
            diff->ToAdd(), [&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
              virtualUTXOSetCache_.Add(outpoint, entry);
              // False stops the walk. With room for 3, the first two additions return true and the
              // third compares 3 < 3, so exactly three are cached.
              return ++added < room;
            });
      });
      return util::errors::Ok();
    }
    // Both lists are filled while the diff is being written and applied later, so a failed write
    // returns before any cache change has been registered.
    std::vector<DomainOutpoint> removed;
    removed.reserve(static_cast<size_t>(diff->ToRemove().Len()));
    std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>> added;
    added.reserve(static_cast<size_t>(diff->ToAdd().Len()));
    QEL_RETURN_IF_ERROR(storeutil::WriteUTXODiff(
        dbTx, *utxoSetBucket_, *diff,
        [&](const DomainOutpoint& outpoint) { removed.push_back(outpoint); },
        [&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
          added.emplace_back(outpoint, entry);
        }));
    dbTx.OnCommitted([this, removed = std::move(removed), added = std::move(added)] {
      // Removals go first. An outpoint in both lists, spent and created again, then ends up cached
      // with its new entry; the other order would drop it again at once.
      for (const auto& outpoint : removed) virtualUTXOSetCache_.Remove(outpoint);
      for (const auto& [outpoint, entry] : added) virtualUTXOSetCache_.Add(outpoint, entry);
    });
    return util::errors::Ok();
  }

  utils::utxolrucache::LRUCache virtualUTXOSetCache_;
  storeutil::StagedValue<std::vector<DomainHash>> tips_;
  std::shared_ptr<const model::DBBucket> utxoSetBucket_;
  std::shared_ptr<const model::DBKey> importingPruningPointUTXOSetKey_;
  // Its state starts as a null pointer in each area, which the methods above read as no diff
  // staged.
  storeutil::StagedState<std::shared_ptr<const UTXODiff>> virtualUTXODiffStaging_;
};

}  // namespace

std::unique_ptr<model::ConsensusStateStore> New(const model::DBBucket& prefixBucket,
                                                std::int64_t utxoSetCacheSize, bool preallocate) {
  // Only names are turned into keys and buckets here; the first database access comes with the
  // first read or write.
  return std::make_unique<consensusStateStore>(prefixBucket, utxoSetCacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::consensusstatestore
