#pragma once

// UTXO sets kept in a bucket, one entry per output (the virtual UTXO set, the
// pruning point's UTXO set, the imported one): the key of an outpoint, the
// stored form of an entry, a walk over the bucket, paging, and the bulk
// writes the multi-step updates are made of.
//
// Persisted, and binding on every node database:
//   key   = bucket path | DbOutpoint encoding:
//           0x0A 0x22 0x0A 0x20 | transaction ID (32) | [0x10 | index varint]
//           (the index part only when the index is not 0)
//   value = DbUtxoEntry encoding
// So a bucket is ordered by transaction ID, then by the varint bytes of the
// index: 0 first, and above 127 not numeric (256 = 80 02 sorts before
// 129 = 81 01).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "util/errors/errors.h"

namespace domain::consensus::datastructures::storeutil {

using model::externalapi::DomainOutpoint;
using model::externalapi::OutpointAndUTXOEntryPair;
using model::externalapi::ReadOnlyUTXOSetIterator;
using model::externalapi::UTXODiff;
using model::externalapi::UTXOEntry;
using model::externalapi::UTXOEntryPtr;

std::vector<std::uint8_t> SerializeOutpoint(const DomainOutpoint& outpoint);
util::errors::Result<DomainOutpoint> DeserializeOutpoint(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> SerializeUTXOEntry(const UTXOEntry& entry);
util::errors::Result<UTXOEntryPtr> DeserializeUTXOEntry(std::span<const std::uint8_t> bytes);

std::shared_ptr<const model::DBKey> OutpointKey(const model::DBBucket& bucket,
                                                const DomainOutpoint& outpoint);

// A walk over the bucket the cursor was opened on, in key order, over the
// cursor's snapshot; it owns the cursor. A read error that ends the cursor's
// walk is one last entry whose Get fails with it, and Close fails with it
// too. First and Next on a closed iterator are fatal; Get and Close fail with
// "Tried using a closed utxoSetIterator".
std::unique_ptr<ReadOnlyUTXOSetIterator> NewCursorUTXOSetIterator(
    std::unique_ptr<model::DBCursor> cursor);

// Opens a cursor on the bucket and walks it.
util::errors::Result<std::unique_ptr<ReadOnlyUTXOSetIterator>> UTXOSetIterator(
    model::DBReader& dbContext, const model::DBBucket& bucket);

// Up to `limit` stored entries in key order: from the first when `from` is
// absent, else strictly after `from`, which must be stored (otherwise the
// database's not-found error). A caller pages by passing the last outpoint of
// the previous page.
util::errors::Result<std::vector<OutpointAndUTXOEntryPair>> UTXOSetPage(
    model::DBReader& dbContext, const model::DBBucket& bucket,
    const std::optional<DomainOutpoint>& from, std::int64_t limit);

// Walks `iterator` from its first entry, calling `visit` for each; stops at
// the first error, a read error of the iterator's Get included. Leaves the
// iterator open.
util::errors::Result<void> ForEachUTXO(
    ReadOnlyUTXOSetIterator& iterator,
    const std::function<util::errors::Result<void>(const DomainOutpoint&, const UTXOEntryPtr&)>&
        visit);

// Deletes every key of the bucket, one Delete each, walking a cursor whose
// snapshot the deletions do not disturb. A read error fails it, with the keys
// not yet walked left in place.
util::errors::Result<void> DeleteAllKeys(model::DBWriter& dbWriter, const model::DBBucket& bucket);

// Applies `diff` to the set in the bucket: every removal first, then every
// addition, each in key order, one write each. Running it again gives the
// same set. The visitors, when given, see each outpoint written.
util::errors::Result<void> WriteUTXODiff(
    model::DBWriter& dbWriter, const model::DBBucket& bucket, const UTXODiff& diff,
    const std::function<void(const DomainOutpoint&)>& onRemoved = nullptr,
    const std::function<void(const DomainOutpoint&, const UTXOEntryPtr&)>& onAdded = nullptr);

}  // namespace domain::consensus::datastructures::storeutil
