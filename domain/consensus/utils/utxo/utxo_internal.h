#pragma once

// The collection and diff types shared by the files of this module. Other
// modules see them only through the externalapi interfaces.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::utils::utxo {

class utxoCollection final : public UTXOCollection {
 public:
  explicit utxoCollection(UTXOMap pairs = {}) : pairs_(std::move(pairs)) {}

  bool Contains(const DomainOutpoint& outpoint) const override;
  UTXOEntryPtr Get(const DomainOutpoint& outpoint) const override;
  // Iterates over a snapshot taken now: later changes are not seen.
  std::unique_ptr<ReadOnlyUTXOSetIterator> Iterator() const override;
  std::int64_t Len() const override { return static_cast<std::int64_t>(pairs_.size()); }
  std::shared_ptr<UTXOCollection> Clone() const override { return clone(); }
  std::string String() const override;

  std::shared_ptr<utxoCollection> clone() const;
  // Inserts or replaces.
  void add(const DomainOutpoint& outpoint, UTXOEntryPtr entry);
  void remove(const DomainOutpoint& outpoint) { pairs_.erase(outpoint); }
  void removeMultiple(const utxoCollection& other);
  // The outpoint is a key and its entry has the given DAA score.
  bool containsWithDAAScore(const DomainOutpoint& outpoint, std::uint64_t daaScore) const;
  const UTXOMap& pairs() const { return pairs_; }

 private:
  UTXOMap pairs_;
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
