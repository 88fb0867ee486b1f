/*
 * Keeps unspent outputs grouped by script, with a parents list and a running sum of amounts, as
 * raw key-value records. Changes go through add and remove, which net against each other in two
 * in-memory maps; commit writes the result in a single transaction and then clears them. The
 * methods that write straight to the database leave those maps alone and are not atomic. Reads
 * come from the database and are refused while the maps hold keys. The free functions fix the byte
 * layouts, so changing one can make stored records unreachable or unreadable.
 */
#include "domain/utxoindex/store.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "domain/consensus/database/serialization/utxo.h"
#include "domain/utxoindex/log.h"

namespace domain::utxoindex {

namespace {

using util::errors::Error;
using util::errors::Result;
namespace ser = consensus::database::serialization;

constexpr std::uint8_t kOutpointHead[] = {0x0A, 0x22, 0x0A, 0x20};
// 4 + 32 = 36 bytes, the whole outpoint when the index is 0. The parser measures its length limits
// from here.
constexpr size_t kOutpointFixed = sizeof(kOutpointHead) + 32;
constexpr std::uint8_t kIndexTag = 0x10;

// A bucket with an empty path, so a key made from it is just the given bytes.
const db::Bucket& rootBucket() {
  static const db::BucketPtr root = db::MakeBucket({});
  return *root;
}

Error unexpectedEOF() {
  static const Error eof = Error::New("unexpected EOF");
  return eof;
}

Result<std::uint64_t> deserializeUint64(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 8) {
    return Error::Newf("the given value is %d bytes so it cannot be deserialized into uint64",
                       bytes.size());
  }
  // Little-endian: the bytes 36 01 followed by six zeros (hexadecimal) give 0x136 = 310. The cast
  // comes before the shift because a byte would otherwise be promoted to int, too narrow for
  // shifts of up to 56 bits.
  std::uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return v;
}

std::array<std::uint8_t, 8> serializeUint64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Same amount, script public key, DAA score and coinbase flag, whatever the
// entries' implementation.
bool sameEntry(const UTXOEntry& a, const UTXOEntry& b) {
  return a.Amount() == b.Amount() && a.BlockDAAScore() == b.BlockDAAScore() &&
         a.IsCoinbase() == b.IsCoinbase() && a.ScriptPublicKey() == b.ScriptPublicKey();
}

// The supply grown by `added` and shrunk by `removed`, modulo 2^64 as the
// stored sum has always been kept; untouched when the two are equal.
Result<void> updateCirculatingTephSupply(db::DataAccessor& accessor, std::uint64_t added,
                                         std::uint64_t removed) {
  // An update without net change never reads the supply, so it succeeds even when that record is
  // missing or has the wrong length.
  if (added == removed) return util::errors::Ok();
  QEL_ASSIGN_OR_RETURN(auto stored, accessor.Get(circulatingSupplyKey()));
  QEL_ASSIGN_OR_RETURN(auto supply, deserializeUint64(stored));
  // Unsigned arithmetic makes the order of the two steps irrelevant: an overflow in the addition
  // is undone by the subtraction. With 142 stored, 0 added and 30 removed, 112 is written.
  const auto updated = serializeUint64(supply + added - removed);
  return accessor.Put(circulatingSupplyKey(), updated);
}

}  // namespace

db::BucketPtr bucketForScriptPublicKey(const ScriptPublicKey& scriptPublicKey) {
  const std::string key = scriptPublicKey.String();
  return utxoIndexBucket().SubBucket(db::AsBytes(key));
}

std::vector<std::uint8_t> serializeOutpoint(const DomainOutpoint& outpoint) {
  std::vector<std::uint8_t> out(std::begin(kOutpointHead), std::end(kOutpointHead));
  // 42 bytes at most: the fixed 36, the tag, and five varint bytes for a 32-bit index.
  out.reserve(kOutpointFixed + 6);
  const auto id = outpoint.TransactionID.Bytes();
  out.insert(out.end(), id.begin(), id.end());
  // Index 0 is expressed by leaving out both tag and varint. Writing it out would give the same
  // outpoint a second key, which deserializeOutpoint rejects.
  if (outpoint.Index != 0) {
    out.push_back(kIndexTag);
    std::uint32_t v = outpoint.Index;
    // Seven bits per byte, lowest first, with the top bit set on all but the last. Index 300
    // becomes 0xAC (its low seven bits, 0x2C, plus 0x80) and then 0x02.
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::optional<DomainOutpoint> deserializeOutpoint(std::span<const std::uint8_t> bytes) {
  // Valid lengths are 36 and 38 to 42 bytes. 37 would be a tag with no varint after it, and the
  // length test has to precede the comparison that reads the first four bytes.
  if (bytes.size() < kOutpointFixed || bytes.size() == kOutpointFixed + 1 ||
      bytes.size() > kOutpointFixed + 6 ||
      !std::equal(std::begin(kOutpointHead), std::end(kOutpointHead), bytes.begin())) {
    return std::nullopt;
  }
  consensus::model::externalapi::HashArray id;
  std::copy_n(bytes.begin() + sizeof(kOutpointHead), id.size(), id.begin());
  // Wider than the index on purpose: five varint bytes carry 35 bits, so FF FF FF FF 10 adds up to
  // 0x10FFFFFFF. The range check below sees that value, where a 32-bit sum would have dropped the
  // top bit and accepted it.
  std::uint64_t index = 0;
  if (bytes.size() > kOutpointFixed) {
    if (bytes[kOutpointFixed] != kIndexTag) return std::nullopt;
    const auto varint = bytes.subspan(kOutpointFixed + 1);
    for (size_t i = 0; i < varint.size(); ++i) {
      const std::uint8_t b = varint[i];
      const bool last = i + 1 == varint.size();
      // Only the last byte ends the varint, and a minimal varint does not end
      // in a zero byte (nor is it a lone zero: a zero index is left out).
      if (((b & 0x80) == 0) != last) return std::nullopt;
      if (last && b == 0) return std::nullopt;
      index |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    }
    if (index > 0xffffffffu) return std::nullopt;
  }
  return DomainOutpoint{consensus::model::externalapi::DomainTransactionID(id),
                        static_cast<std::uint32_t>(index)};
}

db::Key convertOutpointToKey(const db::Bucket& bucket, const DomainOutpoint& outpoint) {
  return bucket.Key(serializeOutpoint(outpoint));
}

std::vector<std::uint8_t> serializeUTXOEntry(const UTXOEntry& entry) {
  const std::string bytes = ser::UTXOEntryToDBUTXOEntry(entry).SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

Result<UTXOEntryPtr> deserializeUTXOEntry(std::span<const std::uint8_t> bytes) {
  ser::pb::DbUtxoEntry message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error::New("failed to decode stored UTXO entry");
  }
  return ser::DBUTXOEntryToUTXOEntry(message);
}

std::vector<std::uint8_t> serializeHashes(const std::vector<DomainHash>& hashes) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + 32 * hashes.size());
  const auto count = serializeUint64(hashes.size());
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& hash : hashes) {
    const auto bytes = hash.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

Result<std::vector<DomainHash>> deserializeHashes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return unexpectedEOF().Wrap("unexpected EOF while deserializing hashes");
  // The dereference needs no check of its own, since first(8) always passes exactly the length
  // deserializeUint64 demands.
  const std::uint64_t count = *deserializeUint64(bytes.first(8));
  // Divided, not multiplied: a hostile count must not wrap around.
  if (count > (bytes.size() - 8) / 32) {
    return unexpectedEOF().Wrap("unexpected EOF while deserializing hashes");
  }
  std::vector<DomainHash> hashes;
  // Reserving comes after the count check, so the allocation is bounded by the size of the value
  // itself and not by whatever the count claims. Bytes beyond the last counted hash are ignored.
  hashes.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    consensus::model::externalapi::HashArray array;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(8 + 32 * i), array.size(),
                array.begin());
    hashes.emplace_back(array);
  }
  return hashes;
}

// The two root keys continue "utxo-index" with "-" and not with the bucket separator, so a walk
// over utxoIndexBucket never meets them. initializeCirculatingTephSupply depends on that, because
// it decodes each value it meets as a UTXO entry.
db::Key virtualParentsKey() { return rootBucket().Key(db::AsBytes("utxo-index-virtual-parents")); }

db::Key circulatingSupplyKey() {
  return rootBucket().Key(db::AsBytes("utxo-index-circulating-supply"));
}

const db::Bucket& utxoIndexBucket() {
  static const db::BucketPtr bucket = db::MakeBucket(db::AsBytes("utxo-index"));
  return *bucket;
}

utxoIndexStore::utxoIndexStore(std::shared_ptr<db::Database> database)
    : database_(std::move(database)) {}

Result<void> utxoIndexStore::add(const ScriptPublicKey& scriptPublicKey,
                                 const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
  const ScriptPublicKeyString key = scriptPublicKey.String();
  const bool trace = TraceEnabled();
  if (trace) {
    Log().Tracef("Adding outpoint %s:%d to scriptPublicKey %s", outpoint.TransactionID.String(),
                 outpoint.Index, ScriptPublicKeyStringHex(key));
  }
  // The opposite map is consulted first, so that a removal followed by the same addition leaves no
  // database work behind.
  if (auto removals = toRemove_.find(key); removals != toRemove_.end()) {
    auto staged = removals->second.find(outpoint);
    // Only an equal entry cancels: an output spent and created again at
    // another DAA score must end up with the new score.
    if (staged != removals->second.end() && sameEntry(*staged->second, *entry)) {
      if (trace) {
        Log().Tracef("Outpoint %s:%d exists in `toRemove`. Deleting it from there",
                     outpoint.TransactionID.String(), outpoint.Index);
      }
      // Only the outpoint goes; its script key stays with an empty map. isAnythingStaged therefore
      // remains true until commit or discard.
      removals->second.erase(staged);
      return util::errors::Ok();
    }
  }
  auto additions = toAdd_.find(key);
  if (additions == toAdd_.end()) {
    if (trace) Log().Tracef("Creating key %s in `toAdd`", ScriptPublicKeyStringHex(key));
    additions = toAdd_.emplace(key, UTXOOutpointEntryPairs{}).first;
  }
  // The check looks at the outpoint alone, so a second addition with a different amount fails too,
  // and the first entry stays staged.
  if (additions->second.contains(outpoint)) {
    return Error::Newf("cannot add outpoint %s because it's being added already",
                       outpoint.String());
  }
  additions->second.emplace(outpoint, entry);
  if (trace) {
    Log().Tracef("Added outpoint %s:%d to scriptPublicKey %s", outpoint.TransactionID.String(),
                 outpoint.Index, ScriptPublicKeyStringHex(key));
  }
  return util::errors::Ok();
}

Result<void> utxoIndexStore::remove(const ScriptPublicKey& scriptPublicKey,
                                    const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
  const ScriptPublicKeyString key = scriptPublicKey.String();
  const bool trace = TraceEnabled();
  if (trace) {
    Log().Tracef("Removing outpoint %s:%d from scriptPublicKey %s", outpoint.TransactionID.String(),
                 outpoint.Index, ScriptPublicKeyStringHex(key));
  }
  // Checking additions first also settles longer chains. Remove at score 10, add at score 11, then
  // remove at score 11: the last call cancels the addition and leaves the removal of the stored
  // entry, instead of failing as a duplicate removal.
  if (auto additions = toAdd_.find(key); additions != toAdd_.end()) {
    auto staged = additions->second.find(outpoint);
    if (staged != additions->second.end() && sameEntry(*staged->second, *entry)) {
      if (trace) {
        Log().Tracef("Outpoint %s:%d exists in `toAdd`. Deleting it from there",
                     outpoint.TransactionID.String(), outpoint.Index);
      }
      additions->second.erase(staged);
      return util::errors::Ok();
    }
  }
  auto removals = toRemove_.find(key);
  if (removals == toRemove_.end()) {
    if (trace) Log().Tracef("Creating key %s in `toRemove`", ScriptPublicKeyStringHex(key));
    removals = toRemove_.emplace(key, UTXOOutpointEntryPairs{}).first;
  }
  if (removals->second.contains(outpoint)) {
    return Error::Newf("cannot remove outpoint %s because it's being removed already",
                       outpoint.String());
  }
  removals->second.emplace(outpoint, entry);
  if (trace) {
    Log().Tracef("Removed outpoint %s:%d from scriptPublicKey %s", outpoint.TransactionID.String(),
                 outpoint.Index, ScriptPublicKeyStringHex(key));
  }
  return util::errors::Ok();
}

// Replaces the staged list as a whole. It does not count as staging for isAnythingStaged, so reads
// still run and getVirtualParents still returns the committed list.
void utxoIndexStore::updateVirtualParents(std::vector<DomainHash> virtualParents) {
  virtualParents_ = std::move(virtualParents);
}

// The maps are copied, so the result survives the clearing done by commit. A caller who wants the
// net change of an update has to take it before committing.
utxoIndexStore::StagedData utxoIndexStore::stagedData() const {
  return StagedData{toAdd_, toRemove_, virtualParents_};
}

bool utxoIndexStore::isAnythingStaged() const { return !toAdd_.empty() || !toRemove_.empty(); }

Result<void> utxoIndexStore::commit() {
  QEL_ASSIGN_OR_RETURN(auto tx, database_->Begin());
  // The lambda gathers the early returns of the macros in one place, so that a failure at any step
  // after Begin reaches the rollback below.
  auto written = [&]() -> Result<void> {
    std::uint64_t removed = 0;
    std::uint64_t added = 0;
    // Removals first: an outpoint staged on both sides (re-created at another
    // DAA score) must end up written.
    for (const auto& [key, pairs] : toRemove_) {
      // The maps are keyed by the script's string form, so the script is rebuilt from it to obtain
      // the same bucket that lookups use.
      const auto bucket = bucketForScriptPublicKey(
          consensus::model::externalapi::NewScriptPublicKeyFromString(key));
      for (const auto& [outpoint, entry] : pairs) {
        QEL_RETURN_IF_ERROR(tx->DeleteInBucket(*bucket, serializeOutpoint(outpoint)));
        removed += entry->Amount();
      }
    }
    for (const auto& [key, pairs] : toAdd_) {
      const auto bucket = bucketForScriptPublicKey(
          consensus::model::externalapi::NewScriptPublicKeyFromString(key));
      for (const auto& [outpoint, entry] : pairs) {
        QEL_RETURN_IF_ERROR(
            tx->PutInBucket(*bucket, serializeOutpoint(outpoint), serializeUTXOEntry(*entry)));
        added += entry->Amount();
      }
    }
    // Written on each commit, changed or not. Since commit and discard clear the list,
    // updateVirtualParents must be called before each commit; otherwise an empty list replaces the
    // stored one.
    QEL_RETURN_IF_ERROR(tx->Put(virtualParentsKey(), serializeHashes(virtualParents_)));
    QEL_RETURN_IF_ERROR(updateCirculatingTephSupply(*tx, added, removed));
    return tx->Commit();
  }();
  // The error that stopped the writing is the one returned; a failing rollback does not replace
  // it. The staging is kept, so the same commit can be tried again.
  if (!written.has_value()) {
    (void)tx->RollbackUnlessClosed();
    return written;
  }
  discard();
  return util::errors::Ok();
}

void utxoIndexStore::discard() {
  toAdd_ = {};
  toRemove_ = {};
  virtualParents_ = {};
}

// Needs a supply record beforehand unless the amounts sum to 0, so initializeCirculatingTephSupply
// has to run first. Pairs should be new to the index: storing one again overwrites its record but
// adds its amount a second time.
Result<void> utxoIndexStore::addAndCommitOutpointsWithoutTransaction(
    const std::vector<OutpointAndUTXOEntryPair>& pairs) {
  std::uint64_t added = 0;
  for (const auto& pair : pairs) {
    const auto bucket = bucketForScriptPublicKey(pair.UTXOEntry->ScriptPublicKey());
    QEL_RETURN_IF_ERROR(database_->PutInBucket(*bucket, serializeOutpoint(pair.Outpoint),
                                               serializeUTXOEntry(*pair.UTXOEntry)));
    added += pair.UTXOEntry->Amount();
  }
  return updateCirculatingTephSupply(*database_, added, 0);
}

Result<void> utxoIndexStore::updateAndCommitVirtualParentsWithoutTransaction(
    const std::vector<DomainHash>& virtualParents) {
  return database_->Put(virtualParentsKey(), serializeHashes(virtualParents));
}

Result<UTXOOutpointEntryPairs> utxoIndexStore::getUTXOOutpointEntryPairs(
    const ScriptPublicKey& scriptPublicKey) {
  if (isAnythingStaged()) {
    return Error::New("cannot get utxo outpoint entry pairs while staging isn't empty");
  }
  const auto bucket = bucketForScriptPublicKey(scriptPublicKey);
  QEL_ASSIGN_OR_RETURN(auto cursor, database_->Cursor(*bucket));
  UTXOOutpointEntryPairs pairs;
  // Running the walk in a lambda lets the cursor be closed on each path, including a failed read
  // or decode.
  auto walked = [&]() -> Result<void> {
    for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
      QEL_ASSIGN_OR_RETURN(auto suffix, cursor->KeySuffixView());
      // A key of a longer script that shares this bucket's path.
      auto outpoint = deserializeOutpoint(suffix);
      if (!outpoint) continue;
      QEL_ASSIGN_OR_RETURN(auto value, cursor->ValueView());
      QEL_ASSIGN_OR_RETURN(auto entry, deserializeUTXOEntry(value));
      // S and S|"/" share one bucket, and a longer script's key can end in
      // what reads as an outpoint: only the entry tells whose UTXO it is.
      if (!(entry->ScriptPublicKey() == scriptPublicKey)) continue;
      pairs.insert_or_assign(*outpoint, std::move(entry));
    }
    return util::errors::Ok();
  }();
  auto closed = cursor->Close();
  // The walk's error is reported ahead of the one from closing, and no partial result is returned
  // in either case.
  QEL_RETURN_IF_ERROR(walked);
  QEL_RETURN_IF_ERROR(closed);
  return pairs;
}

Result<std::vector<DomainHash>> utxoIndexStore::getVirtualParents() {
  if (isAnythingStaged()) {
    return Error::New("cannot get the virtual parents while staging isn't empty");
  }
  QEL_ASSIGN_OR_RETURN(auto bytes, database_->Get(virtualParentsKey()));
  return deserializeHashes(bytes);
}

Result<std::uint64_t> utxoIndexStore::getCirculatingTephSupply() {
  if (isAnythingStaged()) {
    return Error::New("cannot get circulatingSupply while staging isn't empty");
  }
  QEL_ASSIGN_OR_RETURN(auto bytes, database_->Get(circulatingSupplyKey()));
  return deserializeUint64(bytes);
}

// Has no staging guard and counts stored entries only. An empty index yields a supply of 0, which
// gives later updates a record to start from.
Result<void> utxoIndexStore::initializeCirculatingTephSupply() {
  QEL_ASSIGN_OR_RETURN(auto cursor, database_->Cursor(utxoIndexBucket()));
  std::uint64_t supply = 0;
  auto walked = [&]() -> Result<void> {
    for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
      QEL_ASSIGN_OR_RETURN(auto value, cursor->ValueView());
      QEL_ASSIGN_OR_RETURN(auto entry, deserializeUTXOEntry(value));
      supply += entry->Amount();
    }
    return util::errors::Ok();
  }();
  auto closed = cursor->Close();
  // A failed walk returns before the Put, so the previous supply is not replaced by a partial sum.
  QEL_RETURN_IF_ERROR(walked);
  QEL_RETURN_IF_ERROR(closed);
  return database_->Put(circulatingSupplyKey(), serializeUint64(supply));
}

Result<void> utxoIndexStore::deleteAll() {
  // The root keys go first: if the walk below fails halfway, the parents and supply no longer
  // describe a partly deleted set.
  QEL_RETURN_IF_ERROR(database_->Delete(virtualParentsKey()));
  QEL_RETURN_IF_ERROR(database_->Delete(circulatingSupplyKey()));
  QEL_ASSIGN_OR_RETURN(auto cursor, database_->Cursor(utxoIndexBucket()));
  auto walked = [&]() -> Result<void> {
    for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
      QEL_ASSIGN_OR_RETURN(auto suffix, cursor->KeySuffixView());
      // The suffix is relative to the whole index bucket, so it still holds the script string and
      // separator, and joining it to that bucket gives back the full key. Deleting happens under
      // the open cursor, which must be able to move on from a deleted key.
      QEL_RETURN_IF_ERROR(database_->DeleteInBucket(utxoIndexBucket(), suffix));
    }
    return util::errors::Ok();
  }();
  auto closed = cursor->Close();
  QEL_RETURN_IF_ERROR(walked);
  return closed;
}

}  // namespace domain::utxoindex
