#pragma once

// The collection and diff types shared by the files of this module. Other
// modules see them only through the externalapi interfaces.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::utils::utxo {

// A collection is copy-on-write, so that a clone, a snapshot for an
// iterator and a diff combined from a large one and a small change cost in
// proportion to the change, not to the collection. The entries are a base
// map, shared by clones and snapshots and never changed while shared, plus
// a delta of this collection's own: entries added over the base (shadowing
// the base's entry of the same outpoint) and base outpoints removed. A
// collection that is the only owner of its base changes the base itself, so
// one that is never cloned costs what a plain map does. compact() folds the
// delta back into a base; the diffs call it before their in-place changes.
//
// The base is shared between collections that different tasks may own, so
// ownership is judged with the reference count: only a count of one (read
// with acquire ordering, the way shared_ptr's own release publishes) lets a
// collection write its base.
class utxoCollection final : public UTXOCollection {
 public:
  explicit utxoCollection(UTXOMap pairs = {});

  bool Contains(const DomainOutpoint& outpoint) const override { return find(outpoint) != nullptr; }
  UTXOEntryPtr Get(const DomainOutpoint& outpoint) const override;
  // Iterates over a snapshot taken now: later changes are not seen.
  std::unique_ptr<ReadOnlyUTXOSetIterator> Iterator() const override;
  std::int64_t Len() const override { return len_; }
  std::shared_ptr<UTXOCollection> Clone() const override { return clone(); }
  std::string String() const override;

  std::shared_ptr<utxoCollection> clone() const;
  // Inserts or replaces.
  void add(const DomainOutpoint& outpoint, UTXOEntryPtr entry);
  void remove(const DomainOutpoint& outpoint);
  void removeMultiple(const utxoCollection& other);
  // The outpoint is a key and its entry has the given DAA score.
  bool containsWithDAAScore(const DomainOutpoint& outpoint, std::uint64_t daaScore) const {
    const UTXOEntryPtr* entry = find(outpoint);
    return entry != nullptr && (*entry)->BlockDAAScore() == daaScore;
  }
  // Folds the delta into the base: in place when the base is this
  // collection's alone, else into a new base once the delta has grown large
  // next to it. REQUIRES: no walk of this collection is under way.
  void compact();

  // Calls visit(outpoint, entry) on every entry, the delta's additions first;
  // a visitor that gives bool stops the walk by giving false. The visitor may
  // replace entries of this collection that the walk has reached (as the
  // diffs' passes do when two arguments are one collection) and may change
  // other collections freely.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    // Held for the walk, so that the base is shared and stays as it is.
    const std::shared_ptr<UTXOMap> base = base_;
    const auto step = [&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
      if constexpr (std::is_same_v<decltype(visit(outpoint, entry)), bool>) {
        return visit(outpoint, entry);
      } else {
        visit(outpoint, entry);
        return true;
      }
    };
    for (const auto& [outpoint, entry] : added_) {
      if (!step(outpoint, entry)) return;
    }
    if (!base) return;
    const bool hidesNone = removed_.empty() && added_.empty();
    for (const auto& [outpoint, entry] : *base) {
      if (!hidesNone && (removed_.contains(outpoint) || added_.contains(outpoint))) continue;
      if (!step(outpoint, entry)) return;
    }
  }

 private:
  // The entry of an outpoint, or null.
  const UTXOEntryPtr* find(const DomainOutpoint& outpoint) const;
  // The base, when this collection may write it.
  UTXOMap* ownBase();

  std::shared_ptr<UTXOMap> base_;
  // Entries over the base; an outpoint here is never in removed_.
  UTXOMap added_;
  // Outpoints of the base that this collection no longer holds.
  OutpointSet removed_;
  std::int64_t len_ = 0;
};

class immutableUTXODiff;

// Always owned by a shared_ptr: views keep the diff they show alive.
class mutableUTXODiff final : public MutableUTXODiff,
                              public std::enable_shared_from_this<mutableUTXODiff> {
 public:
  mutableUTXODiff(std::shared_ptr<utxoCollection> toAdd, std::shared_ptr<utxoCollection> toRemove)
      : toAdd_(std::move(toAdd)), toRemove_(std::move(toRemove)) {}

  util::errors::Result<void> AddTransaction(const DomainTransaction& transaction,
                                            std::uint64_t daaScore) override;
  util::errors::Result<std::shared_ptr<const UTXODiff>> DiffFrom(
      const UTXODiff& other) const override;
  const UTXOCollection& ToAdd() const override { return *toAdd_; }
  const UTXOCollection& ToRemove() const override { return *toRemove_; }
  std::shared_ptr<const UTXODiff> ToImmutable() override;
  util::errors::Result<std::shared_ptr<const UTXODiff>> WithDiff(
      const UTXODiff& other) const override;
  util::errors::Result<void> WithDiffInPlace(const UTXODiff& other) override;
  std::string String() const override;

  // A new diff over the same two collections with their roles swapped.
  std::shared_ptr<mutableUTXODiff> reversed() const;
  // New collections with the same entries; no views.
  std::shared_ptr<mutableUTXODiff> clone() const;
  const utxoCollection& toAdd() const { return *toAdd_; }
  const utxoCollection& toRemove() const { return *toRemove_; }

 private:
  void invalidateImmutableReferences();
  util::errors::Result<void> addEntry(const DomainOutpoint& outpoint, UTXOEntryPtr entry);
  util::errors::Result<void> removeEntry(const DomainOutpoint& outpoint, UTXOEntryPtr entry);
  util::errors::Result<void> withDiffInPlace(const mutableUTXODiff& other);
  util::errors::Result<std::shared_ptr<mutableUTXODiff>> diffFrom(
      const mutableUTXODiff& other) const;

  std::shared_ptr<utxoCollection> toAdd_;
  std::shared_ptr<utxoCollection> toRemove_;
  // The views handed out since the last in-place change. Weak, so that views
  // nobody holds any more do not pile up (expired ones are pruned).
  std::vector<std::weak_ptr<immutableUTXODiff>> immutableReferences_;
};

class immutableUTXODiff final : public UTXODiff {
 public:
  explicit immutableUTXODiff(std::shared_ptr<mutableUTXODiff> diff)
      : mutableUTXODiff_(std::move(diff)) {}

  std::shared_ptr<MutableUTXODiff> CloneMutable() const override;
  util::errors::Result<std::shared_ptr<const UTXODiff>> DiffFrom(
      const UTXODiff& other) const override;
  std::shared_ptr<const UTXODiff> Reversed() const override;
  const UTXOCollection& ToAdd() const override;
  const UTXOCollection& ToRemove() const override;
  util::errors::Result<std::shared_ptr<const UTXODiff>> WithDiff(
      const UTXODiff& other) const override;
  std::string String() const override { return mutableUTXODiff_->String(); }

  // The collections, after the validity check.
  const utxoCollection& toAdd() const;
  const utxoCollection& toRemove() const;
  // The diff behind this view, without the validity check: the algebra reads
  // its arguments this way.
  const mutableUTXODiff& viewed() const { return *mutableUTXODiff_; }
  void invalidate() { isInvalidated_ = true; }

 private:
  void checkValid() const;

  std::shared_ptr<mutableUTXODiff> mutableUTXODiff_;
  bool isInvalidated_ = false;
};

}  // namespace domain::consensus::utils::utxo
