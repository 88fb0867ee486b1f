#include "domain/consensus/datastructures/storeutil/utxo_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>

#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/storeutil/walk.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::datastructures::storeutil {

namespace {

using util::errors::Error;
using util::errors::Result;
namespace ser = database::serialization;

// The stored outpoint and entry are protobuf messages (DbOutpoint,
// DbUtxoEntry). Every node writes them in the one canonical form below, which
// is what the protobuf encoder gives: fields in number order, a zero scalar
// and an empty byte string left out, the script public key always present.
// Walks and point reads decode that form straight from the stored bytes;
// anything else (fields out of order, repeated or unknown, a value out of
// range) goes to the protobuf decoder, so the result is always the one
// protobuf gives.
//
//   outpoint = 0x0A 0x22 0x0A 0x20 | transaction ID (32) | [0x10 | index varint]
//   entry    = [0x08 | amount varint] | 0x12 | length varint | script public key
//              | [0x18 | DAA score varint] | [0x20 0x01]
//   script public key = [0x0A | length varint | script] | [0x10 | version varint]

constexpr std::uint8_t kOutpointHead[] = {0x0A, 0x22, 0x0A, 0x20};
constexpr size_t kOutpointFixed = sizeof(kOutpointHead) + 32;

size_t varintSize(std::uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::uint8_t* putVarint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

// A varint of at most `maxBytes` bytes; nothing when it runs past the end or
// is longer (the protobuf decoder then decides).
std::optional<std::uint64_t> getLongVarint(std::span<const std::uint8_t> bytes, size_t& pos,
                                           size_t maxBytes) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < maxBytes && pos < bytes.size(); ++i) {
    const std::uint8_t b = bytes[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A tenth byte carries only the top bit of a 64-bit value.
      if (i == 9 && b > 1) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// Most stored numbers are one byte long; those cost no loop.
[[gnu::always_inline]] inline std::optional<std::uint64_t> getVarint(
    std::span<const std::uint8_t> bytes, size_t& pos, size_t maxBytes) {
  if (pos < bytes.size() && bytes[pos] < 0x80) return bytes[pos++];
  return getLongVarint(bytes, pos, maxBytes);
}

// The key suffix of an outpoint, on the stack.
class outpointBytes {
 public:
  explicit outpointBytes(const DomainOutpoint& outpoint) {
    std::uint8_t* out =
        std::copy(std::begin(kOutpointHead), std::end(kOutpointHead), bytes_.data());
    const auto id = outpoint.TransactionID.Bytes();
    out = std::copy(id.begin(), id.end(), out);
    if (outpoint.Index != 0) {
      *out++ = 0x10;
      out = putVarint(out, outpoint.Index);
    }
    size_ = static_cast<size_t>(out - bytes_.data());
  }
  std::span<const std::uint8_t> span() const { return {bytes_.data(), size_}; }

 private:
  std::array<std::uint8_t, kOutpointFixed + 1 + 5> bytes_;
  size_t size_;
};

// Into `out`; false, with `out` unspecified, when the bytes are not in the
// canonical form.
bool decodeCanonicalOutpoint(std::span<const std::uint8_t> bytes, DomainOutpoint& out) {
  if (bytes.size() < kOutpointFixed ||
      !std::equal(std::begin(kOutpointHead), std::end(kOutpointHead), bytes.begin())) {
    return false;
  }
  std::uint64_t index = 0;
  if (bytes.size() > kOutpointFixed) {
    size_t pos = kOutpointFixed;
    if (bytes[pos++] != 0x10) return false;
    auto v = getVarint(bytes, pos, 5);
    if (!v || *v > 0xffffffffu || pos != bytes.size()) return false;
    index = *v;
  }
  model::externalapi::HashArray id;
  std::copy_n(bytes.begin() + sizeof(kOutpointHead), id.size(), id.begin());
  out.TransactionID = model::externalapi::DomainTransactionID(id);
  out.Index = static_cast<std::uint32_t>(index);
  return true;
}

// Appends the entry's stored form to `out`.
void appendUTXOEntry(const UTXOEntry& entry, std::vector<std::uint8_t>& out) {
  const auto& spk = entry.ScriptPublicKey();
  const size_t scriptSize = spk.Script.size();
  size_t spkSize = 0;
  if (scriptSize != 0) spkSize += 1 + varintSize(scriptSize) + scriptSize;
  if (spk.Version != 0) spkSize += 1 + varintSize(spk.Version);
  size_t size = 1 + varintSize(spkSize) + spkSize;
  if (entry.Amount() != 0) size += 1 + varintSize(entry.Amount());
  if (entry.BlockDAAScore() != 0) size += 1 + varintSize(entry.BlockDAAScore());
  if (entry.IsCoinbase()) size += 2;

  const size_t start = out.size();
  out.resize(start + size);
  std::uint8_t* at = out.data() + start;
  if (entry.Amount() != 0) {
    *at++ = 0x08;
    at = putVarint(at, entry.Amount());
  }
  *at++ = 0x12;
  at = putVarint(at, spkSize);
  if (scriptSize != 0) {
    *at++ = 0x0A;
    at = putVarint(at, scriptSize);
    at = std::copy(spk.Script.begin(), spk.Script.end(), at);
  }
  if (spk.Version != 0) {
    *at++ = 0x10;
    at = putVarint(at, spk.Version);
  }
  if (entry.BlockDAAScore() != 0) {
    *at++ = 0x18;
    at = putVarint(at, entry.BlockDAAScore());
  }
  if (entry.IsCoinbase()) {
    *at++ = 0x20;
    *at++ = 0x01;
  }
  QEL_CHECK(at == out.data() + out.size(), "UTXO entry encoded to %d bytes, sized for %d",
            at - (out.data() + start), size);
}

// `make` makes the entry from its decoded fields.
template <typename Make>
UTXOEntryPtr decodeCanonicalUTXOEntry(std::span<const std::uint8_t> bytes, Make&& make) {
  size_t pos = 0;
  const auto field = [&](std::uint8_t tag) {
    if (pos < bytes.size() && bytes[pos] == tag) {
      ++pos;
      return true;
    }
    return false;
  };
  std::uint64_t amount = 0;
  if (field(0x08)) {
    auto v = getVarint(bytes, pos, 10);
    if (!v) return nullptr;
    amount = *v;
  }
  if (!field(0x12)) return nullptr;
  auto spkSize = getVarint(bytes, pos, 5);
  if (!spkSize || *spkSize > bytes.size() - pos) return nullptr;
  const auto spkBytes = bytes.subspan(pos, static_cast<size_t>(*spkSize));
  pos += spkBytes.size();

  size_t at = 0;
  std::span<const std::uint8_t> script;
  if (at < spkBytes.size() && spkBytes[at] == 0x0A) {
    ++at;
    auto len = getVarint(spkBytes, at, 5);
    if (!len || *len > spkBytes.size() - at) return nullptr;
    script = spkBytes.subspan(at, static_cast<size_t>(*len));
    at += script.size();
  }
  std::uint64_t version = 0;
  if (at < spkBytes.size() && spkBytes[at] == 0x10) {
    ++at;
    auto v = getVarint(spkBytes, at, 5);
    if (!v || *v > 0xffff) return nullptr;
    version = *v;
  }
  if (at != spkBytes.size()) return nullptr;

  std::uint64_t daaScore = 0;
  if (field(0x18)) {
    auto v = getVarint(bytes, pos, 10);
    if (!v) return nullptr;
    daaScore = *v;
  }
  bool isCoinbase = false;
  if (field(0x20)) {
    if (pos >= bytes.size() || bytes[pos] > 1) return nullptr;
    isCoinbase = bytes[pos++] == 1;
  }
  if (pos != bytes.size()) return nullptr;
  return make(amount, script, static_cast<std::uint16_t>(version), isCoinbase, daaScore);
}

// The stored entry as protobuf decodes it: for bytes not in the canonical
// form.
Result<UTXOEntryPtr> decodeProtobufUTXOEntry(std::span<const std::uint8_t> bytes) {
  QEL_ASSIGN_OR_RETURN(auto message, DecodeMessage<ser::pb::DbUtxoEntry>(bytes, "UTXO entry"));
  return ser::DBUTXOEntryToUTXOEntry(message);
}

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
    onEntry_ = cursor_->First();
    if (onEntry_) views_ = cursor_->EntryView();
    return moved(onEntry_);
  }

  bool Next() override {
    QEL_CHECK(!isClosed_, kClosedIterator);
    if (readError_) return false;
    onEntry_ = cursor_->NextEntry(views_);
    return moved(onEntry_);
  }

  Result<std::pair<DomainOutpoint, UTXOEntryPtr>> Get() override {
    if (isClosed_) return Error::New(kClosedIterator);
    if (readError_) return *readError_;
    // Off an entry, the cursor says why nothing can be read.
    if (!onEntry_) views_ = cursor_->EntryView();
    if (!views_.has_value()) return views_.error();
    // Views into the cursor, decoded before it moves. Read in place: copying
    // the pair of views out whole would load what was just stored in halves.
    const auto& [key, value] = *views_;
    DomainOutpoint outpoint;
    if (!decodeCanonicalOutpoint(key, outpoint)) {
      QEL_ASSIGN_OR_RETURN(outpoint, DeserializeOutpoint(key));
    }
    UTXOEntryPtr entry = decodeCanonicalUTXOEntry(
        value, [this](std::uint64_t amount, std::span<const std::uint8_t> script,
                      std::uint16_t version, bool isCoinbase, std::uint64_t daaScore) {
          return entries_.New(amount, script, version, isCoinbase, daaScore);
        });
    if (!entry) {
      QEL_ASSIGN_OR_RETURN(entry, decodeProtobufUTXOEntry(value));
    }
    return Result<std::pair<DomainOutpoint, UTXOEntryPtr>>(std::in_place, outpoint,
                                                           std::move(entry));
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
  // Whether the cursor's last move reached an entry, and that entry's views,
  // read with the move.
  bool onEntry_ = false;
  Result<model::DBCursor::EntryViews> views_{model::DBCursor::EntryViews()};
  // A walk makes an entry for every output, so it makes them in blocks.
  utils::utxo::UTXOEntryBlocks entries_;
  std::optional<Error> readError_;
  bool isClosed_ = false;
};

// A collection's entries in the order of their keys, gathered in one pass
// over the collection without encoding anything. LevelDB takes a batch in key
// order several times faster than one in hash order, and lays what it took
// in memory in that order, so that a walk of a freshly written set reads it
// in sequence instead of jumping about. Each item is encoded only when it is
// written, straight from the collection's own entry into the batch, so the
// set is never held in a second, encoded form.
class orderedCollection {
 public:
  // The key of one entry as numbers that order as the key's bytes do, so
  // that the sort reads nothing but the items themselves.
  struct item {
    // The transaction ID in big-endian words.
    std::array<std::uint64_t, 4> id;
    // The index's varint bytes left-aligned: no varint is a prefix of
    // another, and only index 0 (no index bytes in the key) packs to 0.
    std::uint64_t indexKey;
    const UTXOEntryPtr* entry;
    // The entry itself, read in key order without going through the
    // collection's slot again.
    const UTXOEntry* value;

    DomainOutpoint Outpoint() const {
      model::externalapi::HashArray bytes;
      for (size_t word = 0; word < id.size(); ++word) {
        const std::uint64_t w = __builtin_bswap64(id[word]);
        std::memcpy(bytes.data() + 8 * word, &w, sizeof(w));
      }
      // The index back from its varint bytes.
      std::uint64_t index = 0;
      for (int shift = 56, group = 0; shift >= 0; shift -= 8, group += 7) {
        const std::uint64_t b = (indexKey >> shift) & 0xff;
        index |= (b & 0x7f) << group;
        if ((b & 0x80) == 0) break;
      }
      return {model::externalapi::DomainTransactionID(bytes), static_cast<std::uint32_t>(index)};
    }
  };

  // REQUIRES: the collection stays unchanged while this lives (it points
  // into the collection's entries, or into its own copies of them).
  static Result<orderedCollection> Of(const model::externalapi::UTXOCollection& collection) {
    orderedCollection out;
    // Each item of a large collection goes straight into the group of its
    // key's first byte, so that the sort never moves an item across the
    // whole set: grouping the finished items instead swapped each one to a
    // random place in memory far larger than the caches. The groups are
    // sized for keys spread evenly, as hashes are; any other spread only
    // makes some of them grow. A small collection, such as a block's
    // change, is one group.
    const auto expected = static_cast<size_t>(std::max<std::int64_t>(collection.Len(), 0));
    const bool grouped = expected >= kSmallestSpread;
    if (grouped) {
      for (auto& group : out.groups_) group.reserve(expected / kGroups + expected / (4 * kGroups));
    } else {
      out.groups_[0].reserve(expected);
    }
    const bool stable = utils::utxo::HasStableEntries(collection);
    QEL_RETURN_IF_ERROR(utils::utxo::ForEachEntry(
        collection, [&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
          const UTXOEntryPtr* kept = stable ? &entry : &out.owned_.emplace_back(entry);
          const size_t group = grouped ? outpoint.TransactionID.Bytes()[0] : 0;
          out.groups_[group].push_back(itemOf(outpoint, kept));
          return true;
        }));
    // Each group is then small enough to be ordered inside the processor's
    // caches.
    for (auto& group : out.groups_) {
      sortFrom(group.data(), group.data() + group.size(), grouped ? 1 : 0);
    }
    return out;
  }

  // Visits the items in key order. The entries are read in that order, which
  // is not the order they lie in memory, so each entry and its script are
  // fetched a few items ahead of their visit.
  template <typename Visit>
  Result<void> InKeyOrder(bool readsEntries, Visit&& visit) const {
    constexpr size_t kEntryAhead = 8;
    constexpr size_t kScriptAhead = 4;
    for (const auto& items : groups_) {
      const size_t n = items.size();
      for (size_t i = 0; i < n; ++i) {
        if (readsEntries) {
          if (i + kEntryAhead < n) __builtin_prefetch(items[i + kEntryAhead].value);
          if (i + kScriptAhead < n) {
            __builtin_prefetch(items[i + kScriptAhead].value->ScriptPublicKey().Script.data());
          }
        }
        QEL_RETURN_IF_ERROR(visit(items[i]));
      }
    }
    return util::errors::Ok();
  }

 private:
  static item itemOf(const DomainOutpoint& outpoint, const UTXOEntryPtr* entry) {
    item at{{}, 0, entry, entry->get()};
    const auto bytes = outpoint.TransactionID.Bytes();
    for (size_t word = 0; word < at.id.size(); ++word) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + 8 * word, sizeof(w));
      at.id[word] = __builtin_bswap64(w);
    }
    if (outpoint.Index != 0) {
      std::array<std::uint8_t, 8> varint{};
      putVarint(varint.data(), outpoint.Index);
      for (const std::uint8_t b : varint) at.indexKey = (at.indexKey << 8) | b;
    }
    return at;
  }

  static bool less(const item& a, const item& b) {
    if (a.id[0] != b.id[0]) return a.id[0] < b.id[0];
    if (a.id[1] != b.id[1]) return a.id[1] < b.id[1];
    if (a.id[2] != b.id[2]) return a.id[2] < b.id[2];
    if (a.id[3] != b.id[3]) return a.id[3] < b.id[3];
    return a.indexKey < b.indexKey;
  }

  // Byte `at` of the key's transaction ID.
  static size_t keyByte(const item& it, size_t at) {
    return static_cast<size_t>((it.id[at / 8] >> (56 - 8 * (at % 8))) & 0xff);
  }

  // Groups [first, last) by key byte `at` in place, one swap per misplaced
  // item, then orders each group the same way by the next byte: two such
  // passes leave groups small enough for a plain sort in the processor's
  // caches, where a sort of the whole would compare every item twenty times
  // over memory far larger than them.
  static void sortFrom(item* first, item* last, size_t at) {
    constexpr size_t kSmallestGrouped = 256;
    constexpr size_t kGroupedBytes = 2;
    const auto n = static_cast<size_t>(last - first);
    if (n < kSmallestGrouped || at == kGroupedBytes) {
      std::sort(first, last, less);
      return;
    }
    std::array<size_t, 257> start{};
    for (const item* it = first; it != last; ++it) ++start[keyByte(*it, at) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::array<size_t, 256> next;
    std::copy_n(start.begin(), next.size(), next.begin());
    for (size_t b = 0; b < 256; ++b) {
      while (next[b] < start[b + 1]) {
        const size_t to = keyByte(first[next[b]], at);
        if (to == b) {
          ++next[b];
        } else {
          std::swap(first[next[b]], first[next[to]++]);
        }
      }
    }
    for (size_t b = 0; b < 256; ++b) sortFrom(first + start[b], first + start[b + 1], at + 1);
  }

  static constexpr size_t kGroups = 256;
  static constexpr size_t kSmallestSpread = 1 << 16;
  // The items by the first byte of their key.
  std::array<std::vector<item>, kGroups> groups_;
  // Copies of the entries of a collection whose walk hands out copies; a
  // deque, so that the items' pointers into it stay valid as it grows.
  std::deque<UTXOEntryPtr> owned_;
};

}  // namespace

std::vector<std::uint8_t> SerializeOutpoint(const DomainOutpoint& outpoint) {
  outpointBytes key(outpoint);
  return {key.span().begin(), key.span().end()};
}

Result<DomainOutpoint> DeserializeOutpoint(std::span<const std::uint8_t> bytes) {
  if (DomainOutpoint fast; decodeCanonicalOutpoint(bytes, fast)) return fast;
  QEL_ASSIGN_OR_RETURN(auto message, DecodeMessage<ser::pb::DbOutpoint>(bytes, "outpoint"));
  return ser::DbOutpointToDomainOutpoint(message);
}

std::vector<std::uint8_t> SerializeUTXOEntry(const UTXOEntry& entry) {
  std::vector<std::uint8_t> bytes;
  appendUTXOEntry(entry, bytes);
  return bytes;
}

Result<UTXOEntryPtr> DeserializeUTXOEntry(std::span<const std::uint8_t> bytes) {
  auto fast = decodeCanonicalUTXOEntry(
      bytes, [](std::uint64_t amount, std::span<const std::uint8_t> script, std::uint16_t version,
                bool isCoinbase, std::uint64_t daaScore) {
        return utils::utxo::NewUTXOEntry(
            amount,
            model::externalapi::ScriptPublicKey{model::externalapi::ScriptBytes(script), version},
            isCoinbase, daaScore);
      });
  if (fast) return fast;
  return decodeProtobufUTXOEntry(bytes);
}

std::shared_ptr<const model::DBKey> OutpointKey(const model::DBBucket& bucket,
                                                const DomainOutpoint& outpoint) {
  return bucket.Key(outpointBytes(outpoint).span());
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
  // Sized for a whole page up front; a huge limit from a caller reserves no
  // more than a large page's worth.
  constexpr std::int64_t kMostReserved = 1 << 16;
  pairs.reserve(static_cast<size_t>(std::clamp<std::int64_t>(limit, 0, kMostReserved)));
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
  {
    QEL_ASSIGN_OR_RETURN(auto removed, orderedCollection::Of(diff.ToRemove()));
    QEL_RETURN_IF_ERROR(
        removed.InKeyOrder(false, [&](const orderedCollection::item& at) -> Result<void> {
          const DomainOutpoint outpoint = at.Outpoint();
          QEL_RETURN_IF_ERROR(dbWriter.DeleteInBucket(bucket, outpointBytes(outpoint).span()));
          if (onRemoved) onRemoved(outpoint);
          return util::errors::Ok();
        }));
  }
  // Additions after removals: an outpoint in both ends up stored with its
  // added entry.
  QEL_ASSIGN_OR_RETURN(auto added, orderedCollection::Of(diff.ToAdd()));
  std::vector<std::uint8_t> value;
  return added.InKeyOrder(true, [&](const orderedCollection::item& at) -> Result<void> {
    const DomainOutpoint outpoint = at.Outpoint();
    value.clear();
    appendUTXOEntry(*at.value, value);
    QEL_RETURN_IF_ERROR(dbWriter.PutInBucket(bucket, outpointBytes(outpoint).span(), value));
    if (onAdded) onAdded(outpoint, *at.entry);
    return util::errors::Ok();
  });
}

}  // namespace domain::consensus::datastructures::storeutil
