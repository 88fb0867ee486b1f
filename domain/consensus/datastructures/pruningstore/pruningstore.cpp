/*
 * Stores numbered pruning points, the index of the current one, a candidate, and the UTXO sets
 * that go with them, all below one prefix bucket. Changes take one of two paths. Pruning points,
 * the current index, the candidate and the start flag collect in a StagingArea and reach the
 * database when that area is committed. The UTXO sets, the imported multiset, the set's index and
 * the removal of the flag are written at once through the writer or transaction passed in. An
 * imported set is gathered in a bucket of its own and later copied over the pruning point's set.
 */
#include "domain/consensus/datastructures/pruningstore/pruningstore.h"

#include <array>
#include <vector>

#include "domain/consensus/database/binaryserialization/binaryserialization.h"
#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/storeutil/hash_codecs.h"
#include "domain/consensus/datastructures/storeutil/staged_state.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/staged_value.h"
#include "domain/consensus/datastructures/storeutil/utxo_set.h"
#include "domain/consensus/datastructures/storeutil/walk.h"

namespace domain::consensus::datastructures::pruningstore {

namespace {

using model::DBReader;
using model::DBTransaction;
using model::DBWriter;
using model::DomainHash;
using model::DomainOutpoint;
using model::StagingArea;
using util::errors::Error;
using util::errors::Result;
namespace bin = database::binaryserialization;
namespace ser = database::serialization;

// Persisted names: the layout of every node database.
constexpr std::string_view pruningPointByIndexBucketName = "pruning-point-by-index";
// The text says "block" where the constant says "point", and it has to stay so. Under another name
// an existing database would seem to have no pruning point, and StagePruningPoint would begin
// again at index 0.
constexpr std::string_view currentPruningPointIndexKeyName = "pruning-block-index";
constexpr std::string_view candidatePruningPointHashKeyName = "candidate-pruning-point-hash";
constexpr std::string_view pruningPointUTXOSetBucketName = "pruning-point-utxo-set";
constexpr std::string_view updatingPruningPointUTXOSetKeyName = "updating-pruning-point-utxo-set";
constexpr std::string_view pruningPointUTXOSetIndexKeyName = "pruning-point-utxo-set-index";
constexpr std::string_view importedPruningPointUTXOsBucketName = "imported-pruning-point-utxos";
constexpr std::string_view importedPruningPointMultisetKeyName = "imported-pruning-point-multiset";

// The flag's value; only its presence counts.
constexpr std::uint8_t kFlagValue[] = {0x00};

// Index keys are big-endian so that the bucket sorts by index.
std::array<std::uint8_t, 8> indexKeySuffix(std::uint64_t index) {
  std::array<std::uint8_t, 8> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // The first byte takes the highest bits (shift 56) and the last the lowest (shift 0). Index
    // 258 ends in the bytes 1, 2. With the low byte first, 256 (0, 1, ...) would sort before 255
    // (255, 0, ...).
    out[i] = static_cast<std::uint8_t>(index >> (8 * (out.size() - 1 - i)));
  }
  return out;
}

// The stored value has its low byte first, unlike the key: index 6 is written as 6, 0, 0, 0, 0, 0,
// 0, 0 here, but as 0, 0, 0, 0, 0, 0, 0, 6 in a key.
Result<std::vector<std::uint8_t>> serializeIndex(const std::uint64_t& index) {
  return bin::SerializeUint64(index);
}

// A value of the wrong length, three bytes for instance, comes back as an error and not as a
// made-up index.
Result<std::uint64_t> deserializeIndex(std::span<const std::uint8_t> bytes) {
  return bin::DeserializeUint64(bytes);
}

// Two of the members hold lambdas that capture `this`, so an instance must stay at the address
// where it was built; New creates it in place on the heap. Keys and buckets are worked out once,
// in the constructor.
class pruningStore final : public model::PruningStore {
 public:
  pruningStore(const model::DBBucket& prefixBucket, std::int64_t cacheSize, bool preallocate)
      : pruningPointByIndexBucket_(
            prefixBucket.Bucket(storeutil::NameBytes(pruningPointByIndexBucketName))),
        pruningPointByIndex_(
            storeutil::StoreCodec<std::uint64_t, DomainHash>{
                [this](const std::uint64_t& index) {
                  // Runs whenever a key is needed, not during construction, and reads the bucket
                  // through `this`.
                  return pruningPointByIndexBucket_->Key(indexKeySuffix(index));
                },
                storeutil::SerializeDbHash, storeutil::DeserializeDbHash},
            cacheSize, preallocate),
        currentPruningPointIndex_(
            prefixBucket.Key(storeutil::NameBytes(currentPruningPointIndexKeyName)), serializeIndex,
            deserializeIndex),
        pruningPointCandidate_(
            prefixBucket.Key(storeutil::NameBytes(candidatePruningPointHashKeyName)),
            storeutil::SerializeDbHash, storeutil::DeserializeDbHash),
        pruningPointUTXOSetBucket_(
            prefixBucket.Bucket(storeutil::NameBytes(pruningPointUTXOSetBucketName))),
        updatingPruningPointUTXOSetKey_(
            prefixBucket.Key(storeutil::NameBytes(updatingPruningPointUTXOSetKeyName))),
        pruningPointUTXOSetIndexKey_(
            prefixBucket.Key(storeutil::NameBytes(pruningPointUTXOSetIndexKeyName))),
        importedPruningPointUTXOsBucket_(
            prefixBucket.Bucket(storeutil::NameBytes(importedPruningPointUTXOsBucketName))),
        importedPruningPointMultisetKey_(
            prefixBucket.Key(storeutil::NameBytes(importedPruningPointMultisetKeyName))),
        startUpdatingPruningPointUTXOSet_([this](DBTransaction& dbTx, const bool& start) {
          // An untouched flag writes nothing, so asking IsStaged about an area cannot end in a
          // stored flag.
          if (!start) return util::errors::Ok();
          return dbTx.Put(*updatingPruningPointUTXOSetKey_, kFlagValue);
        }) {}

  // Adds to whatever the import bucket already holds, so a large set can arrive over several
  // calls. A repeated outpoint overwrites its earlier entry, and an empty list writes nothing. The
  // first failed Put ends the loop; the entries put before it stay in the transaction, which the
  // caller has to abandon. Each pair must carry an entry, since the pointer is dereferenced.
  Result<void> AppendImportedPruningPointUTXOs(
      DBTransaction& dbTx,
      const std::vector<model::OutpointAndUTXOEntryPair>& outpointAndUTXOEntryPairs) override {
    for (const auto& pair : outpointAndUTXOEntryPairs) {
      QEL_RETURN_IF_ERROR(
          dbTx.Put(*storeutil::OutpointKey(*importedPruningPointUTXOsBucket_, pair.Outpoint),
                   storeutil::SerializeUTXOEntry(*pair.UTXOEntry)));
    }
    return util::errors::Ok();
  }

  Result<void> ClearImportedPruningPointMultiset(DBWriter& dbContext) override {
    return dbContext.Delete(*importedPruningPointMultisetKey_);
  }

  // Empties the import bucket only; a set already copied out of it stays in place.
  Result<void> ClearImportedPruningPointUTXOs(DBWriter& dbContext) override {
    return storeutil::DeleteAllKeys(dbContext, *importedPruningPointUTXOsBucket_);
  }

  Result<void> CommitImportedPruningPointUTXOSet(DBWriter& dbContext) override {
    // The old set goes first, because copying only adds and overwrites: an outpoint missing from
    // the import would otherwise survive. An empty import therefore leaves an empty set. No
    // transaction is opened here, so whether the deletion and the copy land together depends on
    // the writer passed in.
    QEL_RETURN_IF_ERROR(storeutil::DeleteAllKeys(dbContext, *pruningPointUTXOSetBucket_));
    QEL_ASSIGN_OR_RETURN(auto cursor, dbContext.Cursor(*importedPruningPointUTXOsBucket_));
    // The copies go to a different bucket from the one being walked, so the walk does not meet its
    // own writes. The import stays as it was, and running the whole method again gives the same
    // set.
    return storeutil::WalkThenClose(*cursor,
                                    [&](model::DBCursor& at) { return copyEntry(dbContext, at); });
  }

  Result<std::uint64_t> CurrentPruningPointIndex(DBReader& dbContext,
                                                 StagingArea& stagingArea) override {
    return currentPruningPointIndex_.Get(dbContext, stagingArea);
  }

  // Takes effect through the writer at once, whereas the start of an update is staged and appears
  // only with its area's commit.
  Result<void> FinishUpdatingPruningPointUTXOSet(DBWriter& dbContext) override {
    return dbContext.Delete(*updatingPruningPointUTXOSetKey_);
  }

  // Takes no staging area, so a start that is staged but not yet committed is not reported.
  Result<bool> HadStartedUpdatingPruningPointUTXOSet(DBWriter& dbContext) override {
    return dbContext.Has(*updatingPruningPointUTXOSetKey_);
  }

  // Judged by the current index alone; the bucket of pruning points is not looked at.
  Result<bool> HasPruningPoint(DBReader& dbContext, StagingArea& stagingArea) override {
    return currentPruningPointIndex_.Has(dbContext, stagingArea);
  }

  Result<bool> HasPruningPointCandidate(DBReader& dbContext, StagingArea& stagingArea) override {
    return pruningPointCandidate_.Has(dbContext, stagingArea);
  }

  Result<std::unique_ptr<model::Multiset>> ImportedPruningPointMultiset(
      DBReader& dbContext) override {
    // A missing multiset ends here with the database's not-found error passed on, so callers can
    // test for it with IsNotFoundError.
    QEL_ASSIGN_OR_RETURN(auto bytes, dbContext.Get(*importedPruningPointMultisetKey_));
    QEL_ASSIGN_OR_RETURN(auto message,
                         storeutil::DecodeMessage<ser::pb::DbMultiset>(bytes, "multiset"));
    return ser::DBMultisetToMultiset(message);
  }

  Result<std::unique_ptr<model::ReadOnlyUTXOSetIterator>> ImportedPruningPointUTXOIterator(
      DBReader& dbContext) override {
    return storeutil::UTXOSetIterator(dbContext, *importedPruningPointUTXOsBucket_);
  }

  bool IsStaged(StagingArea& stagingArea) override {
    // A staged current index always comes with a staged pruning point.
    return pruningPointByIndex_.IsStaged(stagingArea) ||
           pruningPointCandidate_.IsStaged(stagingArea) ||
           startUpdatingPruningPointUTXOSet_.Of(stagingArea);
  }

  // Two lookups: the current index, then the hash stored under it. Both use the same area, so a
  // pruning point staged a moment ago is already the answer. With no index yet, the first lookup's
  // not-found error is returned.
  Result<DomainHash> PruningPoint(DBReader& dbContext, StagingArea& stagingArea) override {
    QEL_ASSIGN_OR_RETURN(auto index, CurrentPruningPointIndex(dbContext, stagingArea));
    return PruningPointByIndex(dbContext, stagingArea, index);
  }

  Result<DomainHash> PruningPointByIndex(DBReader& dbContext, StagingArea& stagingArea,
                                         std::uint64_t index) override {
    return pruningPointByIndex_.Get(dbContext, stagingArea, index);
  }

  Result<DomainHash> PruningPointCandidate(DBReader& dbContext, StagingArea& stagingArea) override {
    return pruningPointCandidate_.Get(dbContext, stagingArea);
  }

  Result<std::unique_ptr<model::ReadOnlyUTXOSetIterator>> PruningPointUTXOIterator(
      DBReader& dbContext) override {
    return storeutil::UTXOSetIterator(dbContext, *pruningPointUTXOSetBucket_);
  }

  Result<std::vector<model::OutpointAndUTXOEntryPair>> PruningPointUTXOs(
      DBReader& dbContext, const std::optional<DomainOutpoint>& fromOutpoint,
      std::int64_t limit) override {
    return storeutil::UTXOSetPage(dbContext, *pruningPointUTXOSetBucket_, fromOutpoint, limit);
  }

  Result<void> StagePruningPoint(DBWriter& dbContext, StagingArea& stagingArea,
                                 const DomainHash& pruningPointBlockHash) override {
    QEL_ASSIGN_OR_RETURN(auto current, currentIndex(dbContext, stagingArea));
    // With current index 5 the new point gets 6; with none stored it gets 0. The lookup sees the
    // area's own changes, so repeated calls on one area count upwards without a commit in between.
    const std::uint64_t next = current ? *current + 1 : 0;
    return StagePruningPointByIndex(dbContext, stagingArea, pruningPointBlockHash, next);
  }

  Result<void> StagePruningPointByIndex(DBReader& dbContext, StagingArea& stagingArea,
                                        const DomainHash& pruningPointBlockHash,
                                        std::uint64_t index) override {
    // Guards against staging an index twice in the same area. A committed index is not checked, so
    // a later area may replace its hash.
    if (auto staged = pruningPointByIndex_.Staged(stagingArea, index)) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "%s is already staged for pruning point with index %d", staged->String(),
                         index);
    }
    // Read before staging anything, so a failed read leaves the area as it
    // was.
    QEL_ASSIGN_OR_RETURN(auto current, currentIndex(dbContext, stagingArea));
    pruningPointByIndex_.Stage(stagingArea, index, pruningPointBlockHash);
    // The current index never moves down here. If it is 5, staging index 3 changes that point's
    // hash only, while staging 8 makes 8 current. Without any current index even 0 is recorded.
    // This is the one place that stages the current index, always right after a pruning point, and
    // IsStaged relies on that.
    if (!current || index > *current) currentPruningPointIndex_.Stage(stagingArea, index);
    return util::errors::Ok();
  }

  // Staging a second candidate in the same area replaces the first.
  void StagePruningPointCandidate(StagingArea& stagingArea, const DomainHash& candidate) override {
    pruningPointCandidate_.Stage(stagingArea, candidate);
  }

  // Sets the flag in the area only. The key is written by the commit, along with whatever else the
  // area holds.
  void StageStartUpdatingPruningPointUTXOSet(StagingArea& stagingArea) override {
    startUpdatingPruningPointUTXOSet_.Of(stagingArea) = true;
  }

  Result<void> UpdateImportedPruningPointMultiset(DBTransaction& dbTx,
                                                  const model::Multiset& multiset) override {
    return dbTx.Put(*importedPruningPointMultisetKey_,
                    storeutil::EncodeMessage(ser::MultisetToDBMultiset(multiset)));
  }

  Result<std::optional<std::uint64_t>> PruningPointUTXOSetIndex(DBReader& dbContext) override {
    auto bytes = dbContext.Get(*pruningPointUTXOSetIndexKey_);
    if (!bytes.has_value()) {
      // Absence is an ordinary answer here and gives an empty optional, unlike
      // CurrentPruningPointIndex, which reports it as an error. Other failures are still passed
      // on.
      if (database::IsNotFoundError(bytes.error())) return std::optional<std::uint64_t>();
      return bytes.error();
    }
    QEL_ASSIGN_OR_RETURN(std::uint64_t index, deserializeIndex(*bytes));
    return std::optional<std::uint64_t>(index);
  }

  // Writes the index alone, just as UpdatePruningPointUTXOSet writes the entries alone. The caller
  // has to do both for the index to describe the stored set.
  Result<void> UpdatePruningPointUTXOSetIndex(DBWriter& dbContext, std::uint64_t index) override {
    QEL_ASSIGN_OR_RETURN(auto bytes, serializeIndex(index));
    return dbContext.Put(*pruningPointUTXOSetIndexKey_, bytes);
  }

  Result<void> UpdatePruningPointUTXOSet(DBWriter& dbContext,
                                         const model::UTXODiff& diff) override {
    return storeutil::WriteUTXODiff(dbContext, *pruningPointUTXOSetBucket_, diff);
  }

 private:
  // The current index, or none when no pruning point exists yet.
  Result<std::optional<std::uint64_t>> currentIndex(DBReader& dbContext, StagingArea& stagingArea) {
    auto current = CurrentPruningPointIndex(dbContext, stagingArea);
    if (current.has_value()) return std::optional<std::uint64_t>(*current);
    // Only absence may turn into "none". If a database or decoding error did so too,
    // StagePruningPoint would take index 0 and overwrite the first pruning point.
    if (database::IsNotFoundError(current.error())) return std::optional<std::uint64_t>();
    return current.error();
  }

  // Copies the cursor's entry, bytes unchanged, into the pruning point's set.
  Result<void> copyEntry(DBWriter& dbContext, model::DBCursor& cursor) {
    QEL_ASSIGN_OR_RETURN(auto key, cursor.Key());
    QEL_ASSIGN_OR_RETURN(auto value, cursor.Value());
    // The suffix is the key without its bucket, so the entry keeps its outpoint bytes and only the
    // bucket changes.
    return dbContext.Put(*pruningPointUTXOSetBucket_->Key(key->Suffix()), value);
  }

  // Kept as a member because the key lambda of pruningPointByIndex_ looks it up on each use.
  std::shared_ptr<const model::DBBucket> pruningPointByIndexBucket_;
  storeutil::StagedStore<std::uint64_t, DomainHash> pruningPointByIndex_;
  storeutil::StagedValue<std::uint64_t> currentPruningPointIndex_;
  storeutil::StagedValue<DomainHash> pruningPointCandidate_;
  std::shared_ptr<const model::DBBucket> pruningPointUTXOSetBucket_;
  std::shared_ptr<const model::DBKey> updatingPruningPointUTXOSetKey_;
  std::shared_ptr<const model::DBKey> pruningPointUTXOSetIndexKey_;
  std::shared_ptr<const model::DBBucket> importedPruningPointUTXOsBucket_;
  std::shared_ptr<const model::DBKey> importedPruningPointMultisetKey_;
  // One flag per staging area: set when an update is staged, read by IsStaged, and turned into a
  // database key at commit.
  storeutil::StagedState<bool> startUpdatingPruningPointUTXOSet_;
};

}  // namespace

std::unique_ptr<model::PruningStore> New(const model::DBBucket& prefixBucket,
                                         std::int64_t cacheSize, bool preallocate) {
  return std::make_unique<pruningStore>(prefixBucket, cacheSize, preallocate);
}

}  // namespace domain::consensus::datastructures::pruningstore
