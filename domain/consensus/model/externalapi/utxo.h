#pragma once

// The interfaces through which the consensus sees UTXO entries, sets and
// diffs. Implemented by the utxo module and by the stored UTXO sets.

#include <cstdint>
#include <memory>
#include <string>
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
  // Same amount, script public key, DAA score and coinbase flag. `other` must
  // be of the same implementation (a broken invariant otherwise).
  virtual bool Equal(const UTXOEntry& other) const = 0;
};

using UTXOEntryPtr = std::shared_ptr<const UTXOEntry>;

struct OutpointAndUTXOEntryPair {
  DomainOutpoint Outpoint;
  UTXOEntryPtr UTXOEntry;
};

// A read-only walk over a UTXO set. Open from creation until Close; First
// and Next on a closed iterator are a broken invariant (fatal), Get and Close
// on one return an error.
class ReadOnlyUTXOSetIterator {
 public:
  virtual ~ReadOnlyUTXOSetIterator() = default;
  // Positions on the first entry; false when there is none. May be called
  // again to restart.
  virtual bool First() = 0;
  // Advances; false past the last entry.
  virtual bool Next() = 0;
  // The entry at the current position. Only after First or Next returned
  // true.
  virtual util::errors::Result<std::pair<DomainOutpoint, UTXOEntryPtr>> Get() = 0;
  virtual util::errors::Result<void> Close() = 0;
};

// Closes a UTXO set iterator on every way out that does not close it itself;
// the normal way out calls Close to learn whether closing failed.
class UTXOSetIteratorCloser {
 public:
  explicit UTXOSetIteratorCloser(ReadOnlyUTXOSetIterator& iterator) : iterator_(iterator) {}
  ~UTXOSetIteratorCloser() {
    if (!closed_) (void)iterator_.Close();
  }
  UTXOSetIteratorCloser(const UTXOSetIteratorCloser&) = delete;
  UTXOSetIteratorCloser& operator=(const UTXOSetIteratorCloser&) = delete;
  util::errors::Result<void> Close() {
    closed_ = true;
    return iterator_.Close();
  }

 private:
  ReadOnlyUTXOSetIterator& iterator_;
  bool closed_ = false;
};

class UTXOCollection {
 public:
  virtual ~UTXOCollection() = default;
  virtual bool Contains(const DomainOutpoint& outpoint) const = 0;
  // The entry, or nullptr when the outpoint is not in the collection.
  virtual UTXOEntryPtr Get(const DomainOutpoint& outpoint) const = 0;
  virtual std::unique_ptr<ReadOnlyUTXOSetIterator> Iterator() const = 0;
  virtual std::int64_t Len() const = 0;
  // A new collection with the same keys, sharing the (immutable) entries.
  virtual std::shared_ptr<UTXOCollection> Clone() const = 0;
  // "[ (<id>, <index>) => <amount>, daaScore: <score>, ... ]", entries sorted
  // by their text.
  virtual std::string String() const = 0;
};

class MutableUTXODiff;

// How one UTXO set becomes another: the entries to add and the entries to
// remove (as they were in the base set), keyed by outpoint. One outpoint can
// be in both collections only with two different DAA scores: the output was
// spent and an output with the same outpoint was created again later.
//
// A UTXODiff is a view: it shares the collections of a mutable diff without
// copying them. A view handed out by MutableUTXODiff::ToImmutable becomes
// invalid for good at the next in-place change of that mutable diff; reading
// an invalid view (any operation but String) is a broken invariant and
// raises the fatal error "Attempt to read from an invalidated UTXODiff".
//
// Not safe for concurrent use. A view read by another task must view a diff
// that is no longer changed in place.
class UTXODiff {
 public:
  virtual ~UTXODiff() = default;
  // A new mutable diff with copies of both collections (entries shared).
  virtual std::shared_ptr<MutableUTXODiff> CloneMutable() const = 0;
  // The diff that turns the set this diff produces into the set `other`
  // produces; both must start from the same base. `other` must be a view of
  // the utxo module ("other is not of type *immutableUTXODiff"); conflicting
  // outpoints fail with "diffFrom: ..." errors.
  virtual util::errors::Result<std::shared_ptr<const UTXODiff>> DiffFrom(
      const UTXODiff& other) const = 0;
  // A view with the roles of the two collections swapped. Shares them: later
  // in-place changes of the diff behind this view show through it. Never
  // invalidated.
  virtual std::shared_ptr<const UTXODiff> Reversed() const = 0;
  // The shared collections; valid as long as this view. Never change them.
  virtual const UTXOCollection& ToAdd() const = 0;
  virtual const UTXOCollection& ToRemove() const = 0;
  // A new diff: this one followed by `other`, which starts from the set this
  // one produces. `other` must be a view of the utxo module; conflicting
  // outpoints fail with "withDiffInPlace: ..." errors. This diff is unchanged.
  virtual util::errors::Result<std::shared_ptr<const UTXODiff>> WithDiff(
      const UTXODiff& other) const = 0;
  // "toAdd: <collection>; toRemove: <collection>". Readable even after the
  // diff behind it changed.
  virtual std::string String() const = 0;
};

// A UTXO diff changed in place. Not safe for concurrent use.
class MutableUTXODiff {
 public:
  virtual ~MutableUTXODiff() = default;
  // Invalidates every view handed out so far, then removes the entry of every
  // input (each input must carry its UTXO entry) and adds every output as a
  // new entry with the given DAA score, in order; errors "removeEntry: Cannot
  // remove outpoint %s twice" and "AddEntry: Cannot add outpoint %s twice".
  //
  // On an error the inputs and outputs handled before the failing one stay
  // applied: the diff is half-applied and every caller must discard it.
  virtual util::errors::Result<void> AddTransaction(const DomainTransaction& transaction,
                                                    std::uint64_t daaScore) = 0;
  // As UTXODiff::DiffFrom.
  virtual util::errors::Result<std::shared_ptr<const UTXODiff>> DiffFrom(
      const UTXODiff& other) const = 0;
  // The collections themselves, changed by later in-place operations.
  virtual const UTXOCollection& ToAdd() const = 0;
  virtual const UTXOCollection& ToRemove() const = 0;
  // A view of this diff, valid until the next in-place change.
  virtual std::shared_ptr<const UTXODiff> ToImmutable() = 0;
  // As UTXODiff::WithDiff; this diff is unchanged.
  virtual util::errors::Result<std::shared_ptr<const UTXODiff>> WithDiff(
      const UTXODiff& other) const = 0;
  // Applies `other` to this diff. Once the type of `other` is accepted, every
  // view handed out so far is invalidated, even when the conflict checks then
  // fail; on a conflict the collections are unchanged.
  virtual util::errors::Result<void> WithDiffInPlace(const UTXODiff& other) = 0;
  // "toAdd: <collection>; toRemove: <collection>".
  virtual std::string String() const = 0;
};

}  // namespace domain::consensus::model::externalapi
