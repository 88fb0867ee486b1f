#pragma once

// The interfaces through which the consensus sees UTXO entries, sets and
// diffs. Implemented by the utxo module and by the stored UTXO sets.

#include <cstdint>
#include <memory>
#include <utility>

#include "domain/consensus/model/externalapi/transaction.h"
#include "util/errors/errors.h"

namespace domain::consensus::model::externalapi {

// One unspent output. Immutable once made; shared freely.
class UTXOEntry {
 public:
  virtual ~UTXOEntry() = default;
  virtual std::uint64_t Amount() const = 0;
  virtual const externalapi::ScriptPublicKey& ScriptPublicKey() const = 0;
  // DAA score of the block that accepted the output.
  virtual std::uint64_t BlockDAAScore() const = 0;
  virtual bool IsCoinbase() const = 0;
  virtual bool Equal(const UTXOEntry& other) const = 0;
};

using UTXOEntryPtr = std::shared_ptr<const UTXOEntry>;

struct OutpointAndUTXOEntryPair {
  DomainOutpoint Outpoint;
  UTXOEntryPtr UTXOEntry;
};

class ReadOnlyUTXOSetIterator {
 public:
  virtual ~ReadOnlyUTXOSetIterator() = default;
  // Positions on the first entry; false when there is none.
  virtual bool First() = 0;
  // Advances; false past the last entry.
  virtual bool Next() = 0;
  // The entry at the current position.
  virtual util::errors::Result<std::pair<DomainOutpoint, UTXOEntryPtr>> Get() = 0;
  virtual util::errors::Result<void> Close() = 0;
};

class UTXOCollection {
 public:
  virtual ~UTXOCollection() = default;
  virtual bool Contains(const DomainOutpoint& outpoint) const = 0;
  // The entry, or nullptr when the outpoint is not in the collection.
  virtual UTXOEntryPtr Get(const DomainOutpoint& outpoint) const = 0;
  virtual std::unique_ptr<ReadOnlyUTXOSetIterator> Iterator() const = 0;
  virtual std::int64_t Len() const = 0;
};

class MutableUTXODiff;

// An immutable set of UTXO changes: entries to add and entries to remove.
class UTXODiff {
 public:
  virtual ~UTXODiff() = default;
  virtual std::shared_ptr<MutableUTXODiff> CloneMutable() const = 0;
  virtual util::errors::Result<std::shared_ptr<const UTXODiff>> DiffFrom(
      const UTXODiff& other) const = 0;
  virtual std::shared_ptr<const UTXODiff> Reversed() const = 0;
  virtual const UTXOCollection& ToAdd() const = 0;
  virtual const UTXOCollection& ToRemove() const = 0;
  virtual util::errors::Result<std::shared_ptr<const UTXODiff>> WithDiff(
      const UTXODiff& other) const = 0;
};

class MutableUTXODiff {
 public:
  virtual ~MutableUTXODiff() = default;
  virtual util::errors::Result<void> AddTransaction(const DomainTransaction& transaction,
                                                    std::uint64_t daaScore) = 0;
  virtual util::errors::Result<std::shared_ptr<const UTXODiff>> DiffFrom(
      const UTXODiff& other) const = 0;
  virtual const UTXOCollection& ToAdd() const = 0;
  virtual const UTXOCollection& ToRemove() const = 0;
  virtual std::shared_ptr<const UTXODiff> ToImmutable() = 0;
  virtual util::errors::Result<std::shared_ptr<const UTXODiff>> WithDiff(
      const UTXODiff& other) const = 0;
  virtual util::errors::Result<void> WithDiffInPlace(const UTXODiff& other) = 0;
};

}  // namespace domain::consensus::model::externalapi
