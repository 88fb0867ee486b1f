/*
 * Records the net change to a set of unspent transaction outputs as two collections, entries to
 * add and entries to remove, and composes or compares such changes. The mutable diff holds the
 * algorithms: it absorbs transactions entry by entry, applies a second diff after itself, or works
 * out the step between two diffs of one base. Entries are matched by outpoint and DAA score
 * together, so one outpoint can be removed with one score and added with another. The immutable
 * diff is a window onto a mutable one and shares its collections. Views made by ToImmutable are
 * registered with their diff and invalidated before its next in-place change.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo_internal.h"

namespace domain::consensus::utils::utxo {

namespace {

using util::errors::Error;
using util::errors::Result;

constexpr const char* kOtherNotView = "other is not of type *immutableUTXODiff";

// The pointer form of dynamic_cast yields null for another implementation of the interface, which
// callers turn into an error instead of an exception.
const immutableUTXODiff* asView(const UTXODiff& diff) {
  return dynamic_cast<const immutableUTXODiff*>(&diff);
}

// The diff must be owned by a shared_ptr from the start, because ToImmutable calls
// shared_from_this. The two collections are separate objects, since an outpoint may stand in both.
std::shared_ptr<mutableUTXODiff> newEmptyDiff() {
  return std::make_shared<mutableUTXODiff>(std::make_shared<utxoCollection>(),
                                           std::make_shared<utxoCollection>());
}

}  // namespace

// ---- mutableUTXODiff ----

Result<void> mutableUTXODiff::AddTransaction(const DomainTransaction& transaction,
                                             std::uint64_t daaScore) {
  // Runs before the first change, so views handed out earlier cannot show a half-applied
  // transaction. They stay invalid even when an entry is rejected further down.
  invalidateImmutableReferences();
  toAdd_->compact();
  toRemove_->compact();
  for (size_t i = 0; i < transaction.Inputs.size(); ++i) {
    const auto& input = transaction.Inputs[i];
    // An input must already carry the entry it spends: removeEntry reads the DAA score from it to
    // tell a spend of an output added here from a spend of an older one.
    QEL_CHECK(input.UTXOEntry != nullptr, "AddTransaction: input %d of %s carries no UTXO entry", i,
              consensushashing::TransactionID(transaction).String());
    QEL_RETURN_IF_ERROR(removeEntry(input.PreviousOutpoint, input.UTXOEntry));
  }
  bool isCoinbase = transaction.SubnetworkID == subnetworks::SubnetworkIDCoinbase;
  // The ID is computed once and shared by the outputs; the position of an output completes its
  // outpoint, so the third output gets index 2.
  auto txID = consensushashing::TransactionID(transaction);
  for (size_t i = 0; i < transaction.Outputs.size(); ++i) {
    const auto& output = transaction.Outputs[i];
    DomainOutpoint outpoint{txID, static_cast<std::uint32_t>(i)};
    QEL_RETURN_IF_ERROR(addEntry(
        outpoint, NewUTXOEntry(output.Value, output.ScriptPublicKey, isCoinbase, daaScore)));
  }
  return util::errors::Ok();
}

// The result is a fresh diff that nothing but the returned view holds on to, so later changes to
// this diff or to the other one do not invalidate it.
Result<std::shared_ptr<const UTXODiff>> mutableUTXODiff::DiffFrom(const UTXODiff& other) const {
  const auto* view = asView(other);
  if (view == nullptr) return Error::New(kOtherNotView);
  QEL_ASSIGN_OR_RETURN(auto result, diffFrom(view->viewed()));
  return result->ToImmutable();
}

std::shared_ptr<const UTXODiff> mutableUTXODiff::ToImmutable() {
  // Views nobody holds any more need no invalidation; drop them now and then
  // so that a diff read often between changes does not collect them.
  if (immutableReferences_.size() >= 16 && (immutableReferences_.size() & 15) == 0) {
    // Runs when the list length is 16, 32, 48 and so on. If all 16 views are still held, the next
    // sweep waits until 32, which keeps the cost per call low.
    std::erase_if(immutableReferences_, [](const auto& ref) { return ref.expired(); });
  }
  // The view owns the diff, while the diff keeps just a weak reference to the view. Strong
  // references both ways would form a cycle and leak both.
  auto view = std::make_shared<immutableUTXODiff>(shared_from_this());
  immutableReferences_.push_back(view);
  return view;
}

Result<std::shared_ptr<const UTXODiff>> mutableUTXODiff::WithDiff(const UTXODiff& other) const {
  const auto* view = asView(other);
  if (view == nullptr) return Error::New(kOtherNotView);
  // Works on a clone, so the receiver and its registered views are untouched, and a conflict
  // merely discards the clone.
  auto result = clone();
  QEL_RETURN_IF_ERROR(result->withDiffInPlace(view->viewed()));
  return result->ToImmutable();
}

Result<void> mutableUTXODiff::WithDiffInPlace(const UTXODiff& other) {
  const auto* view = asView(other);
  if (view == nullptr) return Error::New(kOtherNotView);
  // Comes after the type check, so a foreign argument leaves existing views valid, but before the
  // conflict checks, so a conflicting diff still invalidates them.
  invalidateImmutableReferences();
  return withDiffInPlace(view->viewed());
}

std::string mutableUTXODiff::String() const {
  return fmt::format("toAdd: {}; toRemove: {}", toAdd_->String(), toRemove_->String());
}

// Swaps the roles of the two collections without copying them, so later in-place changes to this
// diff show through the reversed one. Use clone() where independence is needed.
std::shared_ptr<mutableUTXODiff> mutableUTXODiff::reversed() const {
  return std::make_shared<mutableUTXODiff>(toRemove_, toAdd_);
}

std::shared_ptr<mutableUTXODiff> mutableUTXODiff::clone() const {
  return std::make_shared<mutableUTXODiff>(toAdd_->clone(), toRemove_->clone());
}

void mutableUTXODiff::invalidateImmutableReferences() {
  for (const auto& ref : immutableReferences_) {
    // lock() yields null for a view that has already been destroyed, and that reference is simply
    // skipped.
    if (auto view = ref.lock()) view->invalidate();
  }
  immutableReferences_.clear();
}

Result<void> mutableUTXODiff::addEntry(const DomainOutpoint& outpoint, UTXOEntryPtr entry) {
  // The score must match as well as the outpoint. With e1 removed, adding e1 again leaves nothing,
  // while adding e2 keeps both records: the diff then removes e1 and adds e2.
  if (toRemove_->containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
    // The addition cancels an earlier removal.
    toRemove_->remove(outpoint);
    return util::errors::Ok();
  }
  if (toAdd_->Contains(outpoint)) {
    return Error::Newf("AddEntry: Cannot add outpoint %s twice", outpoint.String());
  }
  toAdd_->add(outpoint, std::move(entry));
  return util::errors::Ok();
}

Result<void> mutableUTXODiff::removeEntry(const DomainOutpoint& outpoint, UTXOEntryPtr entry) {
  // Mirror of addEntry: an output added and spent within this diff disappears from both
  // collections, as the base set never held it.
  if (toAdd_->containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
    // The removal cancels an earlier addition.
    toAdd_->remove(outpoint);
    return util::errors::Ok();
  }
  if (toRemove_->Contains(outpoint)) {
    return Error::Newf("removeEntry: Cannot remove outpoint %s twice", outpoint.String());
  }
  toRemove_->add(outpoint, std::move(entry));
  return util::errors::Ok();
}

// Applies `other` after this diff: `other` starts from the set this one
// produces. Both conflict checks run before anything changes, so a rejected
// `other` leaves this diff as it was. The decisions of each pass read only
// collections that the pass does not write, so the outcome does not depend on
// map order (and `other` may even share collections with this diff).
Result<void> mutableUTXODiff::withDiffInPlace(const mutableUTXODiff& other) {
  utxoCollection& thisAdd = *toAdd_;
  utxoCollection& thisRemove = *toRemove_;
  const utxoCollection& otherAdd = other.toAdd();
  const utxoCollection& otherRemove = other.toRemove();

  std::optional<Error> conflict;
  otherRemove.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    // Two removals of one outpoint conflict unless this diff re-added it in between. If this
    // removes e1 and adds e2, the other may remove e2; the result then just removes e1.
    if (thisRemove.Contains(outpoint) &&
        !thisAdd.containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
      conflict =
          Error::Newf("withDiffInPlace: outpoint %s both in this.toRemove and in other.toRemove",
                      outpoint.String());
    }
    return !conflict;
  });
  if (conflict) return *conflict;
  otherAdd.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr&) {
    auto thisEntry = thisAdd.Get(outpoint);
    // A second addition is accepted when the other diff first removes the entry added here. If
    // this adds e1 and the other removes e1 and adds e2, the result adds e2.
    if (thisEntry && !otherRemove.containsWithDAAScore(outpoint, thisEntry->BlockDAAScore())) {
      conflict = Error::Newf("withDiffInPlace: outpoint %s both in this.toAdd and in other.toAdd",
                             outpoint.String());
    }
    return !conflict;
  });
  if (conflict) return *conflict;

  // Folded now, while no walk is under way: the passes below then change
  // this diff's own maps whenever nothing else shares them.
  thisAdd.compact();
  thisRemove.compact();

  std::vector<DomainOutpoint> cancelled;
  otherRemove.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    // An entry added here and removed by the other diff was never in the base, so it is dropped
    // instead of being recorded as a removal.
    if (thisAdd.containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
      cancelled.push_back(outpoint);
    } else {
      thisRemove.add(outpoint, entry);
    }
  });
  // Has to finish before the additions below, because remove goes by outpoint alone. If this adds
  // e1 and the other removes e1 and adds e2, removing later would take out e2.
  for (const auto& outpoint : cancelled) thisAdd.remove(outpoint);

  cancelled.clear();
  otherAdd.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    // The other diff restores an entry that was removed, so the removal is dropped. This also sees
    // removals copied in by the first pass.
    if (thisRemove.containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
      cancelled.push_back(outpoint);
    } else {
      thisAdd.add(outpoint, entry);
    }
  });
  for (const auto& outpoint : cancelled) thisRemove.remove(outpoint);
  return util::errors::Ok();
}

// Both diffs start from the same base; the result turns the set this one
// produces into the set `other` produces. All checks run before the result is
// built.
Result<std::shared_ptr<mutableUTXODiff>> mutableUTXODiff::diffFrom(
    const mutableUTXODiff& other) const {
  const utxoCollection& thisAdd = *toAdd_;
  const utxoCollection& thisRemove = *toRemove_;
  const utxoCollection& otherAdd = other.toAdd();
  const utxoCollection& otherRemove = other.toRemove();
  // Captured here and not in the callbacks, so the errors built below report the location of this
  // method instead of a lambda.
  const auto where = util::errors::SourceLocation::current();

  std::optional<Error> conflict;
  thisRemove.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& e1) {
    auto e2 = otherAdd.Get(outpoint);
    if (!e2) return true;
    // With one base, the same entry cannot be removed by one diff and added by the other.
    // Different scores are fine if one side explains them: this removes e1 while the other removes
    // e1 and adds e2. Passing this check also means that the two passes filling resultAdd cannot
    // both supply the same outpoint.
    if (e1->BlockDAAScore() == e2->BlockDAAScore() ||
        (!thisAdd.containsWithDAAScore(outpoint, e2->BlockDAAScore()) &&
         !otherRemove.containsWithDAAScore(outpoint, e1->BlockDAAScore()))) {
      conflict =
          Error::Newf(where, "diffFrom: outpoint %s both in this.toAdd and in other.toRemove",
                      outpoint.String());
    }
    return !conflict;
  });
  if (conflict) return *conflict;
  thisAdd.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& e1) {
    auto e2 = otherRemove.Get(outpoint);
    if (!e2) return true;
    // The same rule with the sides swapped. If this removes e1 and adds e2 while the other removes
    // e1, the removal is known here too, and the result removes e2. It likewise keeps the two
    // passes filling resultRemove from supplying one outpoint twice.
    if (e1->BlockDAAScore() == e2->BlockDAAScore() ||
        (!thisRemove.containsWithDAAScore(outpoint, e2->BlockDAAScore()) &&
         !otherAdd.containsWithDAAScore(outpoint, e1->BlockDAAScore()))) {
      conflict =
          Error::Newf(where, "diffFrom: outpoint %s both in this.toRemove and in other.toAdd",
                      outpoint.String());
    }
    return !conflict;
  });
  if (conflict) return *conflict;
  thisRemove.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& e1) {
    auto e2 = otherRemove.Get(outpoint);
    // A base holds one entry per outpoint, so two diffs of the same base cannot remove different
    // entries there.
    if (e2 && e1->BlockDAAScore() != e2->BlockDAAScore()) {
      conflict = Error::Newf(where,
                             "diffFrom: outpoint %s both in this.toRemove and other.toRemove with "
                             "different DAA scores, with no corresponding entry in this.toAdd",
                             outpoint.String());
    }
    return !conflict;
  });
  if (conflict) return *conflict;

  auto result = newEmptyDiff();
  utxoCollection& resultAdd = *result->toAdd_;
  utxoCollection& resultRemove = *result->toRemove_;

  bool inBothAddsAndThisRemove = false;
  bool inBothAddsAndOtherRemove = false;
  thisAdd.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    if (otherAdd.containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
      inBothAddsAndThisRemove = inBothAddsAndThisRemove || thisRemove.Contains(outpoint);
      inBothAddsAndOtherRemove = inBothAddsAndOtherRemove || otherRemove.Contains(outpoint);
    } else {
      // Present after this diff but not added by the other, so the step between them has to remove
      // it. If this adds e1 and the other adds e2, e1 goes here and e2 into resultAdd below.
      resultRemove.add(outpoint, entry);
    }
  });
  // Taken over all such outpoints together, not per outpoint.
  if (inBothAddsAndThisRemove != inBothAddsAndOtherRemove) {
    return Error::New(
        "diffFrom: outpoint both in this.toAdd, other.toAdd, and only one of this.toRemove and "
        "other.toRemove",
        where);
  }

  otherRemove.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    // Removed by the other diff alone: the entry still exists after this diff, so the step removes
    // it.
    if (!thisRemove.containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
      resultRemove.add(outpoint, entry);
    }
  });
  thisRemove.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    // Removed by this diff alone: the other still has the entry, so the step has to put it back.
    if (!otherRemove.containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
      resultAdd.add(outpoint, entry);
    }
  });
  otherAdd.forEach([&](const DomainOutpoint& outpoint, const UTXOEntryPtr& entry) {
    if (!thisAdd.containsWithDAAScore(outpoint, entry->BlockDAAScore())) {
      resultAdd.add(outpoint, entry);
    }
  });
  return result;
}

// ---- immutableUTXODiff ----

void immutableUTXODiff::checkValid() const {
  // A failed check throws a fatal error instead of returning a Result, since reading an outdated
  // view is a mistake in the calling code.
  QEL_CHECK(!isInvalidated_, "Attempt to read from an invalidated UTXODiff");
}

// Validity is tested when the reference is handed out, not on later reads through it, so ask again
// after a change instead of keeping the reference.
const utxoCollection& immutableUTXODiff::toAdd() const {
  checkValid();
  return mutableUTXODiff_->toAdd();
}

const utxoCollection& immutableUTXODiff::toRemove() const {
  checkValid();
  return mutableUTXODiff_->toRemove();
}

std::shared_ptr<MutableUTXODiff> immutableUTXODiff::CloneMutable() const {
  checkValid();
  return mutableUTXODiff_->clone();
}

Result<std::shared_ptr<const UTXODiff>> immutableUTXODiff::DiffFrom(const UTXODiff& other) const {
  checkValid();
  return mutableUTXODiff_->DiffFrom(other);
}

std::shared_ptr<const UTXODiff> immutableUTXODiff::Reversed() const {
  checkValid();
  // Built directly and not through ToImmutable, so it is not registered and stays readable after
  // in-place changes, which it then shows.
  return std::make_shared<const immutableUTXODiff>(mutableUTXODiff_->reversed());
}

const UTXOCollection& immutableUTXODiff::ToAdd() const { return toAdd(); }

const UTXOCollection& immutableUTXODiff::ToRemove() const { return toRemove(); }

Result<std::shared_ptr<const UTXODiff>> immutableUTXODiff::WithDiff(const UTXODiff& other) const {
  checkValid();
  return mutableUTXODiff_->WithDiff(other);
}

// ---- constructors ----

std::shared_ptr<MutableUTXODiff> NewMutableUTXODiff() { return newEmptyDiff(); }

std::shared_ptr<const UTXODiff> NewUTXODiff() {
  return std::make_shared<const immutableUTXODiff>(newEmptyDiff());
}

Result<std::shared_ptr<const UTXODiff>> NewUTXODiffFromCollections(
    std::shared_ptr<UTXOCollection> toAdd, std::shared_ptr<UTXOCollection> toRemove) {
  // A null pointer also fails this cast and gives the same error as a foreign type. The
  // collections are taken over as they are, without copying, so the diff returns the very objects
  // passed in.
  auto add = std::dynamic_pointer_cast<utxoCollection>(std::move(toAdd));
  if (!add) return Error::New("toAdd is not of type utxoCollection");
  auto remove = std::dynamic_pointer_cast<utxoCollection>(std::move(toRemove));
  if (!remove) return Error::New("toRemove is not of type utxoCollection");
  return std::shared_ptr<const UTXODiff>(std::make_shared<const immutableUTXODiff>(
      std::make_shared<mutableUTXODiff>(std::move(add), std::move(remove))));
}

}  // namespace domain::consensus::utils::utxo
