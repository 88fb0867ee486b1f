#pragma once

// In-memory UTXO entries, collections, iterators and diffs, and the byte form
// of one UTXO that the UTXO commitment hashes.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::utxo {

using model::externalapi::DomainOutpoint;
using model::externalapi::DomainTransaction;
using model::externalapi::MutableUTXODiff;
using model::externalapi::ReadOnlyUTXOSetIterator;
using model::externalapi::ScriptPublicKey;
using model::externalapi::UTXOCollection;
using model::externalapi::UTXODiff;
using model::externalapi::UTXOEntry;
using model::externalapi::UTXOEntryPtr;

// The hash of an outpoint in the collections' open-addressing maps, which
// need every bit of a hash well mixed (they probe with the high bits and
// filter with the low ones): two words of the transaction ID and the index,
// folded through one wide multiplication.
struct OutpointHash {
  size_t operator()(const DomainOutpoint& outpoint) const noexcept {
    const auto id = outpoint.TransactionID.Bytes();
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, id.data(), sizeof(head));
    std::memcpy(&tail, id.data() + id.size() - sizeof(tail), sizeof(tail));
    const unsigned __int128 product =
        static_cast<unsigned __int128>(head ^ (tail * 0x9e3779b97f4a7c15ULL) ^ outpoint.Index) *
        0xd6e8feb86659fd93ULL;
    return static_cast<size_t>(static_cast<std::uint64_t>(product >> 64) ^
                               static_cast<std::uint64_t>(product));
  }
};

// The map a collection is made of. Outpoints compare by value. Its entries
// lie in one flat array, so a walk reads them in sequence; a reference to
// one lasts only until the map next grows.
using UTXOMap = absl::flat_hash_map<DomainOutpoint, UTXOEntryPtr, OutpointHash>;
using OutpointSet = absl::flat_hash_set<DomainOutpoint, OutpointHash>;

// A new immutable entry holding its own copy of the script public key.
UTXOEntryPtr NewUTXOEntry(std::uint64_t amount, const ScriptPublicKey& scriptPublicKey,
                          bool isCoinbase, std::uint64_t blockDAAScore);
// The same, taking over the script public key without a copy.
UTXOEntryPtr NewUTXOEntry(std::uint64_t amount, ScriptPublicKey&& scriptPublicKey, bool isCoinbase,
                          std::uint64_t blockDAAScore);

// Makes entries for a walk that makes one for every output it reads, a block
// of them to an allocation instead of one each. Every entry shares the
// ownership of its whole block, so an entry kept holds its block (under a
// kilobyte) in memory: code that keeps a few entries of a long walk for long
// keeps copies (NewUTXOEntry) instead. Used by one thread at a time; the
// entries it makes are like any other, shared freely.
class UTXOEntryBlocks {
 public:
  UTXOEntryBlocks();
  ~UTXOEntryBlocks();
  UTXOEntryBlocks(const UTXOEntryBlocks&) = delete;
  UTXOEntryBlocks& operator=(const UTXOEntryBlocks&) = delete;

  // The script is copied straight into the entry.
  UTXOEntryPtr New(std::uint64_t amount, std::span<const std::uint8_t> script,
                   std::uint16_t scriptVersion, bool isCoinbase, std::uint64_t blockDAAScore);

 private:
  struct block;
  std::shared_ptr<block> current_;
};

// A collection over the given map, taken over without copying.
std::shared_ptr<UTXOCollection> NewUTXOCollection(UTXOMap pairs = {});

// Visits every entry of `collection` in place, in no particular order, until
// `visit` gives false. For this module's collections the references stay
// valid until the collection next changes, so a caller may keep pointers to
// them (to sort the entries, say); for any other collection they are valid
// only during the call, and their iterator's errors are returned. `visit`
// must not change the collection.
util::errors::Result<void> ForEachEntry(
    const UTXOCollection& collection,
    const std::function<bool(const DomainOutpoint&, const UTXOEntryPtr&)>& visit);

// Whether ForEachEntry's references to `collection` outlive the call.
bool HasStableEntries(const UTXOCollection& collection);

// Presents `iterator` with `diff` applied on the fly: first the base items the
// diff does not remove (an outpoint in diff.ToRemove hides a base item only
// with the same DAA score), in the base's order, then diff.ToAdd. A with-diff
// iterator given as `iterator` is flattened: its diff is combined with `diff`
// (whose errors are returned) over its own base. `diff` must be a view of this
// module: "diff is not of type *immutableUTXODiff".
util::errors::Result<std::unique_ptr<ReadOnlyUTXOSetIterator>> IteratorWithDiff(
    std::unique_ptr<ReadOnlyUTXOSetIterator> iterator, std::shared_ptr<const UTXODiff> diff);

// A mutable diff with two empty collections.
std::shared_ptr<MutableUTXODiff> NewMutableUTXODiff();
// A view of a new empty diff; never invalidated.
std::shared_ptr<const UTXODiff> NewUTXODiff();
// A view of a new diff over the two collections themselves (not copies);
// never invalidated. Both must be collections of this module: "toAdd is not
// of type utxoCollection", then "toRemove is not of type utxoCollection".
util::errors::Result<std::shared_ptr<const UTXODiff>> NewUTXODiffFromCollections(
    std::shared_ptr<UTXOCollection> toAdd, std::shared_ptr<UTXOCollection> toRemove);

// The multiset element of one UTXO; all integers little-endian (persisted in
// every UTXO commitment, so it binds every node):
//   transaction ID 32 | index u32 | block DAA score u64 | amount u64 |
//   coinbase u8 (1 or 0) | script version u16 | script length u64 | script
util::errors::Result<std::vector<std::uint8_t>> SerializeUTXO(const UTXOEntry& entry,
                                                              const DomainOutpoint& outpoint);

}  // namespace domain::consensus::utils::utxo
