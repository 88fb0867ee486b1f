/*
 * Checks the diff operations against tables of expected outcomes and then checks who shares or
 * invalidates what. Changes are written in a compact form, a map from outpoint to the DAA scores
 * added and removed; makeDiff turns that into a real diff and changesOf reads one back, so results
 * compare as plain maps. The table tests run each row through a view and through a mutable diff
 * and expect the same answer. The remaining tests cover foreign implementations, transactions,
 * invalidated views and collections shared by reversed diffs. Error texts are compared in full, so
 * rewording a message breaks them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::utils::utxo {
namespace {

using model::externalapi::DomainTransactionID;
using model::externalapi::DomainTransactionInput;
using model::externalapi::DomainTransactionOutput;
using util::errors::FatalError;

constexpr const char* kInvalidated = "Attempt to read from an invalidated UTXODiff";

// The id fills the first byte of an otherwise zero transaction ID, so different ids give different
// outpoints.
DomainOutpoint outpoint(std::uint8_t id, std::uint32_t index = 0) {
  model::externalapi::HashArray bytes{};
  bytes[0] = id;
  return {DomainTransactionID(bytes), index};
}

// The entry of an outpoint with a given DAA score; the amount tells the
// scores apart in failure messages.
UTXOEntryPtr entry(std::uint64_t daaScore) {
  // The amount follows from the score, 1001 for score 1, so changesOf can rebuild the expected
  // entry from the score alone.
  return NewUTXOEntry(1000 + daaScore, {{0x51}, 0}, false, daaScore);
}

// What one diff does to one outpoint: the DAA score of the entry it adds
// and of the entry it removes, if any.
struct Change {
  std::optional<std::uint64_t> add;
  std::optional<std::uint64_t> remove;
  friend bool operator==(const Change&, const Change&) = default;
};

constexpr Change kNothing{};
Change adds(std::uint64_t s) { return {s, std::nullopt}; }
Change removes(std::uint64_t s) { return {std::nullopt, s}; }
// The arguments follow the order of events, removal first, while the struct stores the addition
// first: removesAdds(1, 2) becomes {2, 1}, which removes e1 and adds e2.
Change removesAdds(std::uint64_t r, std::uint64_t a) { return {a, r}; }

std::string describe(const Change& c) {
  std::string out;
  if (c.remove) out += fmt::format("removes e{} ", *c.remove);
  if (c.add) out += fmt::format("adds e{}", *c.add);
  return out.empty() ? "nothing" : out;
}

using Changes = std::map<DomainOutpoint, Change>;

// An outpoint whose change has both halves lands in both maps, as with a removal of e1 followed by
// an addition of e2.
std::shared_ptr<const UTXODiff> makeDiff(const Changes& changes) {
  UTXOMap toAdd, toRemove;
  for (const auto& [o, c] : changes) {
    if (c.add) toAdd[o] = entry(*c.add);
    if (c.remove) toRemove[o] = entry(*c.remove);
  }
  return NewUTXODiffFromCollections(NewUTXOCollection(std::move(toAdd)),
                                    NewUTXOCollection(std::move(toRemove)))
      .value();
}

// Merges both collections into one map: the first pass fills the add half and the second the
// remove half, creating a row when the outpoint is new. Outpoints without a change get no row.
Changes changesOf(const UTXOCollection& toAdd, const UTXOCollection& toRemove) {
  Changes out;
  auto collect = [&](const UTXOCollection& collection, bool isAdd) {
    auto it = collection.Iterator();
    for (bool ok = it->First(); ok; ok = it->Next()) {
      auto [o, e] = it->Get().value();
      // Entries are shared, never rebuilt: the amount must still match.
      EXPECT_TRUE(e->Equal(*entry(e->BlockDAAScore())));
      (isAdd ? out[o].add : out[o].remove) = e->BlockDAAScore();
    }
    EXPECT_TRUE(it->Close());
  };
  collect(toAdd, true);
  collect(toRemove, false);
  return out;
}

Changes changesOf(const UTXODiff& diff) { return changesOf(diff.ToAdd(), diff.ToRemove()); }

// One row of an outcome table: the change of `this`, of `other`, and either
// the result or the error text ("%s" is the outpoint).
struct Row {
  Change self;
  Change other;
  std::optional<Change> result;
  // Null marks a row that must succeed, in which case result has to be set; the loops dereference
  // it.
  const char* error = nullptr;
};

std::string rowName(const Row& r) {
  return fmt::format("this {} | other {}", describe(r.self), describe(r.other));
}

Changes single(const Change& c) {
  // No change means an empty map, not a row with an empty Change. changesOf yields no such row, so
  // the comparison would fail otherwise.
  if (c == kNothing) return {};
  return {{outpoint(1), c}};
}

// Each row goes through WithDiff on a view, WithDiff on a mutable clone and WithDiffInPlace on
// another clone. In the row where this removes e1 and adds e2 and the other removes e2, the e2
// parts cancel and the removal of e1 remains.
TEST(UTXODiffTest, WithDiffOutcomes) {
  const char* check1 = "withDiffInPlace: outpoint %s both in this.toRemove and in other.toRemove";
  const char* check2 = "withDiffInPlace: outpoint %s both in this.toAdd and in other.toAdd";
  const std::vector<Row> rows = {
      {adds(1), removes(1), kNothing},
      {removes(1), adds(1), kNothing},
      {adds(1), removesAdds(1, 2), adds(2)},
      {removes(1), adds(2), removesAdds(1, 2)},
      {removesAdds(1, 2), removes(2), removes(1)},
      {removes(1), removes(1), std::nullopt, check1},
      {adds(1), adds(1), std::nullopt, check2},
      {kNothing, adds(1), adds(1)},
      {kNothing, removes(1), removes(1)},
      {adds(1), kNothing, adds(1)},
      {removes(1), kNothing, removes(1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(rowName(row));
    auto self = makeDiff(single(row.self));
    auto other = makeDiff(single(row.other));
    // Taken before the calls, so that the checks below can show that the receiver did not change,
    // whether the row succeeds or fails.
    auto before = changesOf(*self);

    auto viaView = self->WithDiff(*other);
    auto mutableSelf = self->CloneMutable();
    auto viaMutable = mutableSelf->WithDiff(*other);
    // A separate clone, because the in-place call changes its receiver and would spoil the check
    // on mutableSelf.
    auto inPlace = self->CloneMutable();
    auto inPlaceResult = inPlace->WithDiffInPlace(*other);

    if (row.error != nullptr) {
      // The row holds a pattern, and single() places its change at outpoint(1), so that outpoint
      // completes the expected text.
      std::string want = util::errors::Sprintf(row.error, outpoint(1).String());
      ASSERT_FALSE(viaView);
      EXPECT_EQ(viaView.error().Message(), want);
      ASSERT_FALSE(viaMutable);
      EXPECT_EQ(viaMutable.error().Message(), want);
      ASSERT_FALSE(inPlaceResult);
      EXPECT_EQ(inPlaceResult.error().Message(), want);
      // The checks run before anything changes.
      EXPECT_EQ(changesOf(inPlace->ToAdd(), inPlace->ToRemove()), before);
    } else {
      Changes want = single(*row.result);
      ASSERT_TRUE(viaView) << viaView.error().Message();
      EXPECT_EQ(changesOf(**viaView), want);
      ASSERT_TRUE(viaMutable) << viaMutable.error().Message();
      EXPECT_EQ(changesOf(**viaMutable), want);
      ASSERT_TRUE(inPlaceResult) << inPlaceResult.error().Message();
      EXPECT_EQ(changesOf(inPlace->ToAdd(), inPlace->ToRemove()), want);
    }
    // WithDiff leaves its receiver alone.
    EXPECT_EQ(changesOf(*self), before);
    EXPECT_EQ(changesOf(mutableSelf->ToAdd(), mutableSelf->ToRemove()), before);
  }

  // All successful rows at once, one outpoint each: outpoints do not
  // interfere with one another.
  Changes self, other, want;
  std::uint8_t id = 1;
  for (const auto& row : rows) {
    // Failing rows are left out, since one conflict would reject the whole combined diff.
    if (row.error != nullptr) continue;
    if (!(row.self == kNothing)) self[outpoint(id)] = row.self;
    if (!(row.other == kNothing)) other[outpoint(id)] = row.other;
    // A row whose changes cancel must leave no trace, so nothing is expected at its outpoint. The
    // id still advances, which keeps the three maps aligned.
    if (!(*row.result == kNothing)) want[outpoint(id)] = *row.result;
    ++id;
  }
  auto combined = makeDiff(self)->WithDiff(*makeDiff(other));
  ASSERT_TRUE(combined);
  EXPECT_EQ(changesOf(**combined), want);
}

// Both diffs of a row start from the same base. When this adds e1 and the other adds e2, the step
// between them removes e1 and adds e2. Rows that no common base could produce, such as removals of
// e1 and e2 at one outpoint, must be rejected.
TEST(UTXODiffTest, DiffFromOutcomes) {
  const char* check1 = "diffFrom: outpoint %s both in this.toAdd and in other.toRemove";
  const char* check2 = "diffFrom: outpoint %s both in this.toRemove and in other.toAdd";
  const char* check3 =
      "diffFrom: outpoint %s both in this.toRemove and other.toRemove with different DAA scores, "
      "with no corresponding entry in this.toAdd";
  const std::vector<Row> rows = {
      {adds(1), adds(1), kNothing},
      {adds(1), kNothing, removes(1)},
      {kNothing, adds(1), adds(1)},
      {removes(1), removes(1), kNothing},
      {removes(1), kNothing, adds(1)},
      {kNothing, removes(1), removes(1)},
      {adds(1), adds(2), removesAdds(1, 2)},
      {removesAdds(1, 2), removes(1), removes(2)},
      {removes(1), removesAdds(1, 2), adds(2)},
      {removes(1), adds(1), std::nullopt, check1},
      {adds(1), removes(1), std::nullopt, check2},
      {removes(1), removes(2), std::nullopt, check3},
      // In both toAdd collections but only in this.toRemove.
      {removesAdds(1, 2), adds(2), std::nullopt,
       "diffFrom: outpoint both in this.toAdd, other.toAdd, and only one of this.toRemove and "
       "other.toRemove"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(rowName(row));
    auto self = makeDiff(single(row.self));
    auto other = makeDiff(single(row.other));
    auto before = changesOf(*self);

    auto viaView = self->DiffFrom(*other);
    // The temporary clone can go away at once, because the result is built in a diff of its own.
    auto viaMutable = self->CloneMutable()->DiffFrom(*other);
    if (row.error != nullptr) {
      std::string want = util::errors::Sprintf(row.error, outpoint(1).String());
      ASSERT_FALSE(viaView);
      EXPECT_EQ(viaView.error().Message(), want);
      ASSERT_FALSE(viaMutable);
      EXPECT_EQ(viaMutable.error().Message(), want);
    } else {
      Changes want = single(*row.result);
      ASSERT_TRUE(viaView) << viaView.error().Message();
      EXPECT_EQ(changesOf(**viaView), want);
      ASSERT_TRUE(viaMutable) << viaMutable.error().Message();
      EXPECT_EQ(changesOf(**viaMutable), want);
      // this followed by (this -> other) gives other.
      auto back = self->WithDiff(**viaView);
      ASSERT_TRUE(back) << back.error().Message();
      // For this adding e1 and the other adding e2, the step removes e1 and adds e2. Applied after
      // this, it cancels e1 and leaves the addition of e2, which is the other diff.
      EXPECT_EQ(changesOf(**back), changesOf(*other));
    }
    EXPECT_EQ(changesOf(*self), before);
  }
}

TEST(UTXODiffTest, DiffFromBothAddsCheckSpansAllOutpoints) {
  // One outpoint in both adds and this.toRemove only, another in both adds
  // and other.toRemove only: taken together, both sides have one.
  auto self = makeDiff({{outpoint(1), removesAdds(1, 2)}, {outpoint(2), adds(2)}});
  auto other = makeDiff({{outpoint(1), adds(2)}, {outpoint(2), removesAdds(1, 2)}});
  auto result = self->DiffFrom(*other);
  ASSERT_TRUE(result) << result.error().Message();
  // e2 is added on both sides and drops out. At outpoint 1 this diff alone removed e1, so it is
  // added back; at outpoint 2 the other alone removed it, so it is removed.
  EXPECT_EQ(changesOf(**result), (Changes{{outpoint(1), adds(1)}, {outpoint(2), removes(1)}}));
}

// Implements the interface without being an immutableUTXODiff, so the cast in asView fails. The
// operations under test return their error before calling its methods.
class foreignDiff final : public UTXODiff {
 public:
  std::shared_ptr<MutableUTXODiff> CloneMutable() const override { return nullptr; }
  util::errors::Result<std::shared_ptr<const UTXODiff>> DiffFrom(const UTXODiff&) const override {
    return util::errors::Error::New("unused");
  }
  std::shared_ptr<const UTXODiff> Reversed() const override { return nullptr; }
  const UTXOCollection& ToAdd() const override { return *empty_; }
  const UTXOCollection& ToRemove() const override { return *empty_; }
  util::errors::Result<std::shared_ptr<const UTXODiff>> WithDiff(const UTXODiff&) const override {
    return util::errors::Error::New("unused");
  }
  std::string String() const override { return ""; }

 private:
  std::shared_ptr<UTXOCollection> empty_ = NewUTXOCollection();
};

// Counterpart of foreignDiff for collections: it makes the casts in NewUTXODiffFromCollections
// fail, and its methods just have to exist.
class foreignCollection final : public UTXOCollection {
 public:
  bool Contains(const DomainOutpoint&) const override { return false; }
  UTXOEntryPtr Get(const DomainOutpoint&) const override { return nullptr; }
  std::unique_ptr<ReadOnlyUTXOSetIterator> Iterator() const override { return nullptr; }
  std::int64_t Len() const override { return 0; }
  std::shared_ptr<UTXOCollection> Clone() const override { return nullptr; }
  std::string String() const override { return ""; }
};

TEST(UTXODiffTest, ForeignTypesAreRejected) {
  const std::string notView = "other is not of type *immutableUTXODiff";
  foreignDiff foreign;
  auto view = NewUTXODiff();
  auto mut = NewMutableUTXODiff();
  // Has to be taken before the rejected calls, so that the read after them shows that the type
  // check comes ahead of invalidation.
  auto registered = mut->ToImmutable();
  EXPECT_EQ(view->WithDiff(foreign).error().Message(), notView);
  EXPECT_EQ(view->DiffFrom(foreign).error().Message(), notView);
  EXPECT_EQ(mut->WithDiff(foreign).error().Message(), notView);
  EXPECT_EQ(mut->DiffFrom(foreign).error().Message(), notView);
  EXPECT_EQ(mut->WithDiffInPlace(foreign).error().Message(), notView);
  // A rejected argument does not invalidate the views.
  EXPECT_EQ(registered->ToAdd().Len(), 0);

  auto theirs = std::make_shared<foreignCollection>();
  auto ours = NewUTXOCollection();
  // toAdd is checked first, so with two foreign collections its message wins. Reaching the second
  // check takes a proper collection in first place.
  EXPECT_EQ(NewUTXODiffFromCollections(theirs, theirs).error().Message(),
            "toAdd is not of type utxoCollection");
  EXPECT_EQ(NewUTXODiffFromCollections(ours, theirs).error().Message(),
            "toRemove is not of type utxoCollection");
}

TEST(UTXODiffTest, FromCollectionsSharesThem) {
  auto toAdd = NewUTXOCollection({{outpoint(1), entry(1)}});
  auto toRemove = NewUTXOCollection({{outpoint(2), entry(2)}});
  auto diff = NewUTXODiffFromCollections(toAdd, toRemove).value();
  // Compares addresses, not contents: the diff must hand back the same objects it was given.
  EXPECT_EQ(&diff->ToAdd(), toAdd.get());
  EXPECT_EQ(&diff->ToRemove(), toRemove.get());
  EXPECT_EQ(diff->String(),
            fmt::format("toAdd: [ ({}, 0) => 1001, daaScore: 1 ]; toRemove: [ ({}, 0) => 1002, "
                        "daaScore: 2 ]",
                        outpoint(1).TransactionID.String(), outpoint(2).TransactionID.String()));
  // CloneMutable copies.
  auto copy = diff->CloneMutable();
  EXPECT_NE(&copy->ToAdd(), toAdd.get());
  EXPECT_EQ(changesOf(copy->ToAdd(), copy->ToRemove()), changesOf(*diff));
}

// A transaction with the given inputs (each carrying its entry) and `outputs`
// outputs of distinct values.
DomainTransaction transaction(const std::vector<std::pair<DomainOutpoint, UTXOEntryPtr>>& inputs,
                              size_t outputs, std::uint64_t lockTime = 0) {
  DomainTransaction tx;
  for (const auto& [o, e] : inputs) {
    DomainTransactionInput in;
    in.PreviousOutpoint = o;
    in.UTXOEntry = e;
    tx.Inputs.push_back(in);
  }
  for (size_t i = 0; i < outputs; ++i) {
    // Both the value and the last script byte depend on the position: output 1 has value 101 and
    // script bytes 0x51, 0x01.
    tx.Outputs.push_back(
        DomainTransactionOutput{100 + i, {{0x51, static_cast<std::uint8_t>(i)}, 0}});
  }
  // A different lock time gives otherwise equal transactions different IDs, so that their outputs
  // do not collide in one diff.
  tx.LockTime = lockTime;
  return tx;
}

// The parent spends outpoint 9 and creates two outputs with score 7. The child then spends the
// first of these, and repeated transactions have to fail.
TEST(UTXODiffTest, AddTransaction) {
  auto diff = NewMutableUTXODiff();
  auto spent = entry(3);
  auto parent = transaction({{outpoint(9), spent}}, 2);
  ASSERT_TRUE(diff->AddTransaction(parent, 7));
  auto parentID = consensushashing::TransactionID(parent);
  ASSERT_EQ(diff->ToAdd().Len(), 2);
  // Compares pointers: the diff records the very entry that the input carried.
  EXPECT_EQ(diff->ToRemove().Get(outpoint(9)), spent);
  auto created = diff->ToAdd().Get({parentID, 1});
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->Equal(*NewUTXOEntry(101, {{0x51, 0x01}, 0}, false, 7)));

  // Spending an output created in the same diff cancels its creation.
  auto child = transaction({{{parentID, 0}, diff->ToAdd().Get({parentID, 0})}}, 1);
  ASSERT_TRUE(diff->AddTransaction(child, 7));
  EXPECT_FALSE(diff->ToAdd().Contains({parentID, 0}));
  EXPECT_FALSE(diff->ToRemove().Contains({parentID, 0}));
  // Outpoint 9 is still the one recorded removal. The spent parent output cancelled against its
  // addition and adds none.
  EXPECT_EQ(diff->ToRemove().Len(), 1);

  // The same transaction again fails at its first input...
  auto again = diff->AddTransaction(parent, 7);
  // The input is handled before the outputs, and outpoint 9 is already in toRemove without being
  // re-added, so the error comes from removeEntry.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            fmt::format("removeEntry: Cannot remove outpoint {} twice", outpoint(9).String()));

  // ...and one without inputs at its first output.
  auto noInputs = transaction({}, 1, 5);
  // With no inputs to fail on, the repeat gets as far as the outputs, where the same ID and index
  // 0 are already in toAdd.
  ASSERT_TRUE(diff->AddTransaction(noInputs, 8));
  auto twice = diff->AddTransaction(noInputs, 8);
  ASSERT_FALSE(twice);
  DomainOutpoint first{consensushashing::TransactionID(noInputs), 0};
  EXPECT_EQ(twice.error().Message(),
            fmt::format("AddEntry: Cannot add outpoint {} twice", first.String()));
}

TEST(UTXODiffTest, AddTransactionMarksCoinbaseOutputs) {
  auto coinbase = transaction({}, 1);
  // Set before the ID is computed, both in AddTransaction and in the lookup below, so the two
  // agree on the outpoint.
  coinbase.SubnetworkID = subnetworks::SubnetworkIDCoinbase;
  auto diff = NewMutableUTXODiff();
  ASSERT_TRUE(diff->AddTransaction(coinbase, 4));
  auto created = diff->ToAdd().Get({consensushashing::TransactionID(coinbase), 0});
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->IsCoinbase());
  EXPECT_EQ(created->BlockDAAScore(), 4u);
}

void expectInvalidated(const UTXODiff& view) {
  // Caught by hand here because the message is compared too; the calls after it check just the
  // exception type.
  try {
    (void)view.ToAdd();
    ADD_FAILURE() << "an invalidated view was read";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.Message(), kInvalidated);
  }
  EXPECT_THROW((void)view.ToRemove(), FatalError);
  EXPECT_THROW((void)view.CloneMutable(), FatalError);
  EXPECT_THROW((void)view.Reversed(), FatalError);
  // The argument is a fresh, valid diff, so the exception must come from the invalidated receiver.
  EXPECT_THROW((void)view.WithDiff(*NewUTXODiff()), FatalError);
  EXPECT_THROW((void)view.DiffFrom(*NewUTXODiff()), FatalError);
}

TEST(UTXODiffTest, InPlaceChangesInvalidateEarlierViews) {
  auto diff = NewMutableUTXODiff();
  auto first = diff->ToImmutable();
  auto second = diff->ToImmutable();
  ASSERT_TRUE(diff->AddTransaction(transaction({}, 1), 1));
  // Both views were registered by separate ToImmutable calls, and one change has to invalidate the
  // two of them.
  expectInvalidated(*first);
  expectInvalidated(*second);
  // String reads through anyway.
  EXPECT_EQ(first->String(), diff->String());

  auto afterwards = diff->ToImmutable();
  EXPECT_EQ(afterwards->ToAdd().Len(), 1);
  ASSERT_TRUE(diff->WithDiffInPlace(*makeDiff({{outpoint(1), adds(1)}})));
  expectInvalidated(*afterwards);

  // A failing in-place application still invalidates.
  auto beforeConflict = diff->ToImmutable();
  auto conflict = diff->WithDiffInPlace(*makeDiff({{outpoint(1), adds(1)}}));
  ASSERT_FALSE(conflict);
  expectInvalidated(*beforeConflict);
  // The transaction output and outpoint 1 make two additions. The rejected diff added nothing,
  // although it cost the earlier view its validity.
  EXPECT_EQ(diff->ToImmutable()->ToAdd().Len(), 2);

  // Non-registered views and those made by WithDiff/DiffFrom stay valid.
  auto base = diff->ToImmutable();
  auto combined = diff->WithDiff(*NewUTXODiff()).value();
  auto difference = diff->DiffFrom(*NewUTXODiff()).value();
  auto reversed = base->Reversed();
  // The lock time of 99 sets this transaction apart from the first one in the test, whose output
  // is still in toAdd and would cause a duplicate error.
  ASSERT_TRUE(diff->AddTransaction(transaction({}, 1, 99), 1));
  expectInvalidated(*base);
  EXPECT_EQ(combined->ToAdd().Len(), 2);
  // The step from this diff to an empty one undoes its additions, so the two additions appear as
  // two removals.
  EXPECT_EQ(difference->ToRemove().Len(), 2);
  // The reversed view shares its collections with the diff and sees the newest output as well,
  // hence three, while the combined diff was cloned earlier and stays at two.
  EXPECT_EQ(reversed->ToRemove().Len(), 3);
}

TEST(UTXODiffTest, ReversedSharesCollections) {
  auto diff = NewMutableUTXODiff();
  ASSERT_TRUE(
      diff->WithDiffInPlace(*makeDiff({{outpoint(1), adds(1)}, {outpoint(2), removes(2)}})));
  auto view = diff->ToImmutable();
  auto reversed = view->Reversed();
  auto twice = reversed->Reversed();
  EXPECT_EQ(changesOf(*reversed), (Changes{{outpoint(1), removes(1)}, {outpoint(2), adds(2)}}));
  EXPECT_EQ(changesOf(*twice), changesOf(*view));
  // Reversing swaps the collections by reference, so the addresses match crosswise after one
  // reversal and directly after two.
  EXPECT_EQ(&reversed->ToAdd(), &diff->ToRemove());
  EXPECT_EQ(&twice->ToAdd(), &diff->ToAdd());

  // Later in-place changes show through both reversed views.
  auto tx = transaction({}, 1);
  ASSERT_TRUE(diff->AddTransaction(tx, 5));
  DomainOutpoint created{consensushashing::TransactionID(tx), 0};
  // The registered view is closed by the change, while the two reversed ones were never registered
  // and stay readable.
  expectInvalidated(*view);
  // The new output was put into toAdd of the diff, which is the same object as toRemove of the
  // view reversed once.
  EXPECT_TRUE(reversed->ToRemove().Contains(created));
  EXPECT_TRUE(twice->ToAdd().Contains(created));
}

}  // namespace
}  // namespace domain::consensus::utils::utxo
