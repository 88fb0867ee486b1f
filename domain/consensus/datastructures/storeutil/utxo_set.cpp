#include "domain/consensus/datastructures/storeutil/utxo_set.h"

#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/walk.h"

namespace domain::consensus::datastructures::storeutil {

namespace {

using util::errors::Error;
using util::errors::Result;
namespace ser = database::serialization;

constexpr const char* kClosedIterator = "Tried using a closed utxoSetIterator";

// A read error that ends the cursor's walk is one more entry, whose Get
// gives the error (and Close gives it again), so that every walk over the
// iterator meets it: ForEachUTXO, paging, and the iterators layered on this
// one.
class utxoSetIterator final : public ReadOnlyUTXOSetIterator {
 public:
  explicit utxoSetIterator(std::unique_ptr<model::DBCursor> cursor) : cursor_(std::move(cursor)) {}

  bool First() override {
    QEL_CHECK(!isClosed_, kClosedIterator);
    if (readError_) return false;
    return moved(cursor_->First());
  }

  bool Next() override {
    QEL_CHECK(!isClosed_, kClosedIterator);
    if (readError_) return false;
    return moved(cursor_->Next());
  }

  Result<std::pair<DomainOutpoint, UTXOEntryPtr>> Get() override {
    if (isClosed_) return Error::New(kClosedIterator);
    if (readError_) return *readError_;
    QEL_ASSIGN_OR_RETURN(auto key, cursor_->Key());
    QEL_ASSIGN_OR_RETURN(auto value, cursor_->Value());
    QEL_ASSIGN_OR_RETURN(auto outpoint, DeserializeOutpoint(key->Suffix()));
    QEL_ASSIGN_OR_RETURN(auto entry, DeserializeUTXOEntry(value));
    return std::pair<DomainOutpoint, UTXOEntryPtr>(outpoint, std::move(entry));
  }

  Result<void> Close() override {
    if (isClosed_) return Error::New(kClosedIterator);
    isClosed_ = true;
    return cursor_->Close();
  }

 private:
  bool moved(bool onEntry) {
    if (onEntry) return true;
    readError_ = ReadErrorAfterWalk(*cursor_);
    return readError_.has_value();
  }

  std::unique_ptr<model::DBCursor> cursor_;
  std::optional<Error> readError_;
  bool isClosed_ = false;
};

Result<void> walkCollection(
    const model::externalapi::UTXOCollection& collection,
    const std::function<Result<void>(const DomainOutpoint&, const UTXOEntryPtr&)>& visit) {
  auto it = collection.Iterator();
  return WalkThenClose(*it, [&](ReadOnlyUTXOSetIterator& at) -> Result<void> {
    QEL_ASSIGN_OR_RETURN(auto pair, at.Get());
    return visit(pair.first, pair.second);
  });
}

}  // namespace

std::vector<std::uint8_t> SerializeOutpoint(const DomainOutpoint& outpoint) {
  return EncodeMessage(ser::DomainOutpointToDbOutpoint(outpoint));
}

Result<DomainOutpoint> DeserializeOutpoint(std::span<const std::uint8_t> bytes) {
  QEL_ASSIGN_OR_RETURN(auto message, DecodeMessage<ser::pb::DbOutpoint>(bytes, "outpoint"));
  return ser::DbOutpointToDomainOutpoint(message);
}

std::vector<std::uint8_t> SerializeUTXOEntry(const UTXOEntry& entry) {
  return EncodeMessage(ser::UTXOEntryToDBUTXOEntry(entry));
}

Result<UTXOEntryPtr> DeserializeUTXOEntry(std::span<const std::uint8_t> bytes) {
  QEL_ASSIGN_OR_RETURN(auto message, DecodeMessage<ser::pb::DbUtxoEntry>(bytes, "UTXO entry"));
  return ser::DBUTXOEntryToUTXOEntry(message);
}

std::shared_ptr<const model::DBKey> OutpointKey(const model::DBBucket& bucket,
                                                const DomainOutpoint& outpoint) {
  return bucket.Key(SerializeOutpoint(outpoint));
}

std::unique_ptr<ReadOnlyUTXOSetIterator> NewCursorUTXOSetIterator(
    std::unique_ptr<model::DBCursor> cursor) {
  return std::make_unique<utxoSetIterator>(std::move(cursor));
}

Result<std::unique_ptr<ReadOnlyUTXOSetIterator>> UTXOSetIterator(model::DBReader& dbContext,
                                                                 const model::DBBucket& bucket) {
  QEL_ASSIGN_OR_RETURN(auto cursor, dbContext.Cursor(bucket));
  return NewCursorUTXOSetIterator(std::move(cursor));
}

Result<std::vector<OutpointAndUTXOEntryPair>> UTXOSetPage(model::DBReader& dbContext,
                                                          const model::DBBucket& bucket,
                                                          const std::optional<DomainOutpoint>& from,
                                                          std::int64_t limit) {
  QEL_ASSIGN_OR_RETURN(auto cursor, dbContext.Cursor(bucket));
  if (from) {
    auto sought = cursor->Seek(*OutpointKey(bucket, *from));
    if (!sought.has_value()) {
      (void)cursor->Close();
      return sought.error();
    }
  }
  // After a successful Seek, Next moves past `from`; on a fresh cursor it
  // moves to the first entry.
  auto it = NewCursorUTXOSetIterator(std::move(cursor));
  std::vector<OutpointAndUTXOEntryPair> pairs;
  const auto full = [&] { return static_cast<std::int64_t>(pairs.size()) >= limit; };
  QEL_RETURN_IF_ERROR(WalkThenClose(
      *it,
      [&](ReadOnlyUTXOSetIterator& at) -> Result<bool> {
        if (full()) return false;
        QEL_ASSIGN_OR_RETURN(auto pair, at.Get());
        pairs.push_back(OutpointAndUTXOEntryPair{pair.first, std::move(pair.second)});
        return !full();
      },
      WalkStart::kNext));
  return pairs;
}

Result<void> ForEachUTXO(
    ReadOnlyUTXOSetIterator& iterator,
    const std::function<Result<void>(const DomainOutpoint&, const UTXOEntryPtr&)>& visit) {
  for (bool ok = iterator.First(); ok; ok = iterator.Next()) {
    QEL_ASSIGN_OR_RETURN(auto pair, iterator.Get());
    QEL_RETURN_IF_ERROR(visit(pair.first, pair.second));
  }
  return util::errors::Ok();
}

Result<void> DeleteAllKeys(model::DBWriter& dbWriter, const model::DBBucket& bucket) {
  QEL_ASSIGN_OR_RETURN(auto cursor, dbWriter.Cursor(bucket));
  return WalkThenClose(*cursor, [&](model::DBCursor& at) -> Result<void> {
    QEL_ASSIGN_OR_RETURN(auto key, at.Key());
    return dbWriter.Delete(*key);
  });
}

Result<void> WriteUTXODiff(
    model::DBWriter& dbWriter, const model::DBBucket& bucket, const UTXODiff& diff,
    const std::function<void(const DomainOutpoint&)>& onRemoved,
    const std::function<void(const DomainOutpoint&, const UTXOEntryPtr&)>& onAdded) {
  auto removed = walkCollection(
      diff.ToRemove(), [&](const DomainOutpoint& outpoint, const UTXOEntryPtr&) -> Result<void> {
        QEL_RETURN_IF_ERROR(dbWriter.Delete(*OutpointKey(bucket, outpoint)));
        if (onRemoved) onRemoved(outpoint);
        return util::errors::Ok();
      });
  if (!removed.has_value()) return removed;
  // Additions after removals: an outpoint in both ends up stored with its
  // added entry.
  return walkCollection(
      diff.ToAdd(), [&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) -> Result<void> {
        QEL_RETURN_IF_ERROR(
            dbWriter.Put(*OutpointKey(bucket, outpoint), SerializeUTXOEntry(*entry)));
        if (onAdded) onAdded(outpoint, entry);
        return util::errors::Ok();
      });
}

}  // namespace domain::consensus::datastructures::storeutil
