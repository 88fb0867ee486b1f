/*
 * Walks a UTXO set as it reads with a diff applied, without building the combined set. Entries of
 * the base iterator come first, less those the diff removes, then the diff's additions. Both
 * phases load the current entry, or its read error, through takeCurrent, and Get hands that out.
 * IteratorWithDiff merges stacked diffs into one, so a with-diff iterator never wraps another.
 */
#include <optional>
#include <utility>

#include "domain/consensus/utils/utxo/utxo_internal.h"

namespace domain::consensus::utils::utxo {

namespace {

using util::errors::Error;
using util::errors::Result;

constexpr const char* kClosedWithDiffIterator = "Tried using a closed readOnlyUTXOIteratorWithDiff";

class readOnlyUTXOIteratorWithDiff final : public ReadOnlyUTXOSetIterator {
 public:
  readOnlyUTXOIteratorWithDiff(std::unique_ptr<ReadOnlyUTXOSetIterator> baseIterator,
                               std::shared_ptr<const immutableUTXODiff> diff)
      : baseIterator_(std::move(baseIterator)),
        diff_(std::move(diff)),
        toAddIterator_(diff_->ToAdd().Iterator()) {}

  bool First() override {
    QEL_CHECK(!isClosed_, kClosedWithDiffIterator);
    bool baseNotEmpty = baseIterator_->First();
    // Restarting means walking toAdd from its start again.
    if (auto closed = toAddIterator_->Close(); !closed) {
      // Giving true sends the caller on to Get, which reports the stored error; false would look
      // like an empty set.
      currentErr_ = closed.error();
      return true;
    }
    // The new iterator stands before its first entry, which Next() reaches once the base runs out,
    // so First() is not called on it.
    toAddIterator_ = diff_->ToAdd().Iterator();
    if (!baseNotEmpty) {
      if (diff_->ToAdd().Len() == 0) return false;
      return Next();
    }
    takeCurrent(*baseIterator_);
    if (isRemovedByDiff()) return Next();
    return true;
  }

  bool Next() override {
    QEL_CHECK(!isClosed_, kClosedWithDiffIterator);
    while (baseIterator_->Next()) {
      takeCurrent(*baseIterator_);
      if (!isRemovedByDiff()) return true;
    }
    if (toAddIterator_->Next()) {
      takeCurrent(*toAddIterator_);
      return true;
    }
    return false;
  }

  Result<std::pair<DomainOutpoint, UTXOEntryPtr>> Get() override {
    if (isClosed_) return Error::New(kClosedWithDiffIterator);
    if (currentErr_) return *currentErr_;
    return std::pair<DomainOutpoint, UTXOEntryPtr>{currentOutpoint_, currentUTXOEntry_};
  }

  Result<void> Close() override {
    if (isClosed_) return Error::New(kClosedWithDiffIterator);
    isClosed_ = true;
    // Both are closed before either result is looked at, so a failing base does not leave toAdd
    // open; the base's error wins.
    auto baseClosed = baseIterator_->Close();
    auto toAddClosed = toAddIterator_->Close();
    baseIterator_.reset();
    diff_.reset();
    toAddIterator_.reset();
    currentUTXOEntry_.reset();
    currentErr_.reset();
    if (!baseClosed) return baseClosed;
    return toAddClosed;
  }

  // For flattening a with-diff iterator into a new one over the same base.
  const std::shared_ptr<const immutableUTXODiff>& diff() const { return diff_; }
  // Leaves this iterator without a base, so it must not be walked or closed afterwards.
  std::unique_ptr<ReadOnlyUTXOSetIterator> takeBase() { return std::move(baseIterator_); }

 private:
  void takeCurrent(ReadOnlyUTXOSetIterator& from) {
    auto item = from.Get();
    if (item) {
      currentOutpoint_ = item->first;
      currentUTXOEntry_ = std::move(item->second);
      currentErr_.reset();
    } else {
      currentOutpoint_ = DomainOutpoint{};
      currentUTXOEntry_.reset();
      currentErr_ = item.error();
    }
  }

  // A failed read has no entry to compare; it is kept so that Get reports it.
  bool isRemovedByDiff() const {
    if (currentErr_ || !currentUTXOEntry_) return false;
    // The score must match too: with an outpoint in toRemove at score 5, a base entry at score 5
    // is skipped, one at score 9 stays.
    return diff_->toRemove().containsWithDAAScore(currentOutpoint_,
                                                  currentUTXOEntry_->BlockDAAScore());
  }

  std::unique_ptr<ReadOnlyUTXOSetIterator> baseIterator_;
  std::shared_ptr<const immutableUTXODiff> diff_;
  DomainOutpoint currentOutpoint_;
  UTXOEntryPtr currentUTXOEntry_;
  std::optional<Error> currentErr_;
  // Declared after diff_, because the constructor fills it from diff_ and members are initialised
  // in declaration order.
  std::unique_ptr<ReadOnlyUTXOSetIterator> toAddIterator_;
  bool isClosed_ = false;
};

}  // namespace

Result<std::unique_ptr<ReadOnlyUTXOSetIterator>> IteratorWithDiff(
    std::unique_ptr<ReadOnlyUTXOSetIterator> iterator, std::shared_ptr<const UTXODiff> diff) {
  auto view = std::dynamic_pointer_cast<const immutableUTXODiff>(diff);
  if (!view) return Error::New("diff is not of type *immutableUTXODiff");
  if (auto* withDiff = dynamic_cast<readOnlyUTXOIteratorWithDiff*>(iterator.get())) {
    QEL_ASSIGN_OR_RETURN(auto combined, withDiff->diff()->WithDiff(*view));
    // Base with A, then B, becomes base with A.WithDiff(B). The base taken out is no with-diff
    // iterator, so this recurses only once.
    return IteratorWithDiff(withDiff->takeBase(), std::move(combined));
  }
  return std::unique_ptr<ReadOnlyUTXOSetIterator>(
      std::make_unique<readOnlyUTXOIteratorWithDiff>(std::move(iterator), std::move(view)));
}

}  // namespace domain::consensus::utils::utxo
