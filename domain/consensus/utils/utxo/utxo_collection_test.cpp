/*
 * Checks UTXO entries, the collections' shared storage, their snapshot iterators, and iterators
 * that apply a diff on the fly. The small helpers build outpoints and entries that are told apart
 * by a few numbers; drain turns a walk into a list of outpoints and amounts, and sorted removes
 * the arbitrary map order before lists are compared. Misuse is tested in two forms, by the exact
 * text of a returned error and, where a method has no error to return, by the FatalError it
 * throws.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/consensus/utils/utxo/utxo_internal.h"

namespace domain::consensus::utils::utxo {
namespace {

using model::externalapi::DomainTransactionID;
using util::errors::FatalError;

DomainOutpoint outpoint(std::uint8_t id, std::uint32_t index = 0) {
  model::externalapi::HashArray bytes{};
  bytes[0] = id;
  return {DomainTransactionID(bytes), index};
}

// Script and coinbase flag are fixed, so tests tell entries apart by amount and DAA score.
UTXOEntryPtr entry(std::uint64_t amount, std::uint64_t daaScore) {
  return NewUTXOEntry(amount, {{0x51}, 0}, false, daaScore);
}

// Passes only if `f` throws a FatalError with exactly this text; any other exception is left to
// escape to gtest.
template <typename F>
void expectFatal(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected the fatal error " << message;
  } catch (const FatalError& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

using Items = std::vector<std::pair<DomainOutpoint, std::uint64_t>>;  // outpoint, amount

// Walks the iterator from First and collects what it yields.
Items drain(ReadOnlyUTXOSetIterator& it) {
  Items out;
  for (bool ok = it.First(); ok; ok = it.Next()) {
    auto item = it.Get();
    // gtest evaluates the streamed text only on failure, so error() is not asked of a good result.
    // A failed item is reported and left out, and the walk goes on.
    EXPECT_TRUE(item) << item.error().Message();
    if (item) out.emplace_back(item->first, item->second->Amount());
  }
  return out;
}

Items sorted(Items items) {
  std::sort(items.begin(), items.end());
  return items;
}

TEST(UTXOEntryTest, HoldsItsOwnCopyAndCompares) {
  model::externalapi::ScriptPublicKey spk{{0x01, 0x02}, 3};
  auto e = NewUTXOEntry(5, spk, true, 9);
  // The caller's script changes after the entry is made; the entry must still show 0x01.
  spk.Script[0] = 0xff;
  EXPECT_EQ(e->ScriptPublicKey(), (model::externalapi::ScriptPublicKey{{0x01, 0x02}, 3}));
  EXPECT_EQ(e->Amount(), 5u);
  EXPECT_TRUE(e->IsCoinbase());
  EXPECT_EQ(e->BlockDAAScore(), 9u);

  const model::externalapi::ScriptPublicKey base{{0x01, 0x02}, 3};
  struct Case {
    UTXOEntryPtr other;
    bool equal;
  };
  // The first case matches `e` in full; the others each differ from it in one field, so a field
  // left out of Equal is caught.
  const Case cases[] = {
      {NewUTXOEntry(5, base, true, 9), true},
      {NewUTXOEntry(6, base, true, 9), false},
      {NewUTXOEntry(5, {{0x01, 0x03}, 3}, true, 9), false},
      {NewUTXOEntry(5, {{0x01, 0x02}, 4}, true, 9), false},
      {NewUTXOEntry(5, base, false, 9), false},
      {NewUTXOEntry(5, base, true, 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(e->Equal(*c.other), c.equal);

  class foreignEntry final : public UTXOEntry {
    std::uint64_t Amount() const override { return 0; }
    const model::externalapi::ScriptPublicKey& ScriptPublicKey() const override { return spk_; }
    std::uint64_t BlockDAAScore() const override { return 0; }
    bool IsCoinbase() const override { return false; }
    bool Equal(const UTXOEntry&) const override { return false; }
    model::externalapi::ScriptPublicKey spk_;
  };
  // An entry type defined outside the module is a fatal error, not merely unequal.
  EXPECT_THROW((void)e->Equal(foreignEntry{}), FatalError);
}

// Entries made in blocks outlive their maker and each other in any order,
// scripts kept inline or on the heap; they compare with entries made one by
// one, and a block's entries may be released on another thread.
TEST(UTXOEntryBlocksTest, EntriesOutliveTheirMakerAndTheirNeighbours) {
  std::vector<UTXOEntryPtr> made;
  {
    UTXOEntryBlocks blocks;
    for (std::uint64_t i = 0; i < 40; ++i) {
      // Even entries get 34 bytes and odd ones 100, which gives both script lengths to every
      // neighbouring pair.
      const std::vector<std::uint8_t> script(i % 2 == 0 ? 34 : 100, static_cast<std::uint8_t>(i));
      made.push_back(blocks.New(i, script, static_cast<std::uint16_t>(i), i % 3 == 0, 1000 + i));
    }
  }
  std::vector<UTXOEntryPtr> odd;
  // Taking the odd entries leaves null pointers in `made`, so the thread releases the even ones,
  // and every survivor has lost a neighbour.
  for (size_t i = 1; i < made.size(); i += 2) odd.push_back(std::move(made[i]));
  std::thread([taken = std::move(made)]() mutable { taken.clear(); }).join();

  for (size_t k = 0; k < odd.size(); ++k) {
    // odd[k] came from made[2k + 1]: k = 3 is entry 7, with amount 7 and DAA score 1007.
    const std::uint64_t i = 2 * k + 1;
    SCOPED_TRACE(i);
    const auto& e = *odd[k];
    EXPECT_EQ(e.Amount(), i);
    EXPECT_EQ(e.BlockDAAScore(), 1000 + i);
    EXPECT_EQ(e.IsCoinbase(), i % 3 == 0);
    EXPECT_EQ(e.ScriptPublicKey().Version, i);
    EXPECT_EQ(e.ScriptPublicKey().Script,
              std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(e.Equal(*NewUTXOEntry(i, e.ScriptPublicKey(), i % 3 == 0, 1000 + i)));
    EXPECT_FALSE(e.Equal(*NewUTXOEntry(i + 1, e.ScriptPublicKey(), i % 3 == 0, 1000 + i)));
  }
}

TEST(UTXOCollectionTest, String) {
  EXPECT_EQ(NewUTXOCollection()->String(), "[  ]");
  // Sorted by text, not by number: index 10 comes before index 9.
  auto c = NewUTXOCollection({{outpoint(1, 9), entry(9, 2)}, {outpoint(1, 10), entry(10, 3)}});
  auto id = outpoint(1).TransactionID.String();
  EXPECT_EQ(c->String(),
            fmt::format("[ ({0}, 10) => 10, daaScore: 3, ({0}, 9) => 9, daaScore: 2 ]", id));
}

TEST(UTXOCollectionTest, LookupsAndInternalChanges) {
  utxoCollection c({{outpoint(1), entry(1, 5)}});
  EXPECT_TRUE(c.Contains(outpoint(1)));
  EXPECT_FALSE(c.Contains(outpoint(1, 1)));
  EXPECT_EQ(c.Get(outpoint(2)), nullptr);
  EXPECT_TRUE(c.containsWithDAAScore(outpoint(1), 5));
  EXPECT_FALSE(c.containsWithDAAScore(outpoint(1), 6));
  EXPECT_FALSE(c.containsWithDAAScore(outpoint(2), 5));

  // From here `c` and `copy` share one base, so the replacement of outpoint 1 goes into the delta
  // of `c` and `copy` keeps amount 1.
  auto copy = c.clone();
  c.add(outpoint(1), entry(2, 6));  // replaces
  c.add(outpoint(2), entry(3, 6));
  EXPECT_EQ(c.Get(outpoint(1))->Amount(), 2u);
  EXPECT_EQ(copy->Len(), 1);
  EXPECT_EQ(copy->Get(outpoint(1))->Amount(), 1u);

  // Only outpoints count in a removal: outpoint 2 goes although its amount differs, and outpoint
  // 7, which `c` lacks, changes nothing.
  utxoCollection drop({{outpoint(2), entry(0, 0)}, {outpoint(7), entry(0, 0)}});
  c.removeMultiple(drop);
  EXPECT_EQ(c.Len(), 1);
  c.remove(outpoint(1));
  // Removing an absent outpoint must leave the length at 0, not take it to -1.
  c.remove(outpoint(1));
  EXPECT_EQ(c.Len(), 0);
}

TEST(UTXOCollectionIteratorTest, SnapshotAndClosedUse) {
  const std::string closed = "Tried using a closed utxoCollectionIterator";
  utxoCollection c({{outpoint(1), entry(1, 0)}, {outpoint(2), entry(2, 0)}});
  auto it = c.Iterator();
  // The open iterator holds the base, so both changes land in the collection's delta and the walk
  // still gives outpoints 1 and 2.
  c.add(outpoint(3), entry(3, 0));
  c.remove(outpoint(1));
  EXPECT_EQ(sorted(drain(*it)), (Items{{outpoint(1), 1}, {outpoint(2), 2}}));
  EXPECT_EQ(drain(*it).size(), 2u);  // First restarts

  ASSERT_TRUE(it->Close());
  EXPECT_EQ(it->Close().error().Message(), closed);
  EXPECT_EQ(it->Get().error().Message(), closed);
  // First and Next return a plain bool with no room for an error, so use after Close is fatal
  // there.
  expectFatal([&] { it->First(); }, closed);
  expectFatal([&] { it->Next(); }, closed);

  auto empty = NewUTXOCollection()->Iterator();
  EXPECT_FALSE(empty->First());
}

// A base set whose second item cannot be read.
class failingIterator final : public ReadOnlyUTXOSetIterator {
 public:
  bool First() override {
    index_ = 0;
    return true;
  }
  // Positions 0, 1 and 2 exist, and Get fails at 1, so a walk can go on past the failure to
  // outpoint 12.
  bool Next() override { return ++index_ < 3; }
  util::errors::Result<std::pair<DomainOutpoint, UTXOEntryPtr>> Get() override {
    if (index_ == 1) return util::errors::Error::New("read failed");
    return std::pair{outpoint(static_cast<std::uint8_t>(10 + index_)), entry(7, 0)};
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }

 private:
  int index_ = -1;
};

std::shared_ptr<const UTXODiff> diffOf(UTXOMap toAdd, UTXOMap toRemove) {
  // Both collections come from this module, so the type errors cannot occur and value() is
  // allowed.
  return NewUTXODiffFromCollections(NewUTXOCollection(std::move(toAdd)),
                                    NewUTXOCollection(std::move(toRemove)))
      .value();
}

TEST(IteratorWithDiffTest, YieldsBaseMinusRemovedThenAdded) {
  auto base = NewUTXOCollection(
      {{outpoint(1), entry(1, 5)}, {outpoint(2), entry(2, 5)}, {outpoint(3), entry(3, 5)}});
  // outpoint 1 is removed; outpoint 2 is in toRemove with another DAA score,
  // so its base item stays; toAdd items are not checked against the base.
  auto diff = diffOf({{outpoint(4), entry(4, 6)}, {outpoint(3), entry(33, 6)}},
                     {{outpoint(1), entry(1, 5)}, {outpoint(2), entry(2, 4)}});
  auto it = IteratorWithDiff(base->Iterator(), diff);
  ASSERT_TRUE(it);
  auto items = drain(**it);
  // Outpoint 3 comes twice, with amount 3 from the base and 33 from toAdd, so 2 + 2 items are
  // expected.
  ASSERT_EQ(items.size(), 4u);
  // Base items first, then the additions.
  EXPECT_EQ(sorted({items[0], items[1]}), (Items{{outpoint(2), 2}, {outpoint(3), 3}}));
  EXPECT_EQ(sorted({items[2], items[3]}), (Items{{outpoint(3), 33}, {outpoint(4), 4}}));
  EXPECT_EQ(drain(**it), items);  // First restarts, toAdd included

  // Only additions, and nothing at all.
  auto onlyAdded = IteratorWithDiff(NewUTXOCollection()->Iterator(), diff).value();
  EXPECT_EQ(sorted(drain(*onlyAdded)), (Items{{outpoint(3), 33}, {outpoint(4), 4}}));
  auto nothing = IteratorWithDiff(NewUTXOCollection()->Iterator(), NewUTXODiff()).value();
  EXPECT_FALSE(nothing->First());

  // Every base item removed.
  auto allRemoved = IteratorWithDiff(NewUTXOCollection({{outpoint(1), entry(1, 5)}})->Iterator(),
                                     diffOf({}, {{outpoint(1), entry(1, 5)}}))
                        .value();
  EXPECT_FALSE(allRemoved->First());
}

TEST(IteratorWithDiffTest, NestedDiffsFlattenToTheCombinedDiff) {
  auto base = NewUTXOCollection({{outpoint(1), entry(1, 5)}, {outpoint(2), entry(2, 5)}});
  auto first = diffOf({{outpoint(3), entry(3, 6)}}, {{outpoint(1), entry(1, 5)}});
  auto second = diffOf({{outpoint(4), entry(4, 7)}}, {{outpoint(3), entry(3, 6)}});
  auto inner = IteratorWithDiff(base->Iterator(), first).value();
  // `second` removes the outpoint 3 that `first` added with the same DAA score, so the two cancel;
  // what remains removes outpoint 1 and adds outpoint 4, which leaves 2 and 4.
  auto nested = IteratorWithDiff(std::move(inner), second);
  ASSERT_TRUE(nested);
  auto combined = IteratorWithDiff(base->Iterator(), first->WithDiff(*second).value()).value();
  auto got = drain(**nested);
  EXPECT_EQ(sorted(got), sorted(drain(*combined)));
  EXPECT_EQ(sorted(got), (Items{{outpoint(2), 2}, {outpoint(4), 4}}));

  // A conflict while combining is returned.
  auto conflicting = IteratorWithDiff(IteratorWithDiff(base->Iterator(), first).value(), first);
  // Both diffs remove outpoint 1, and one outpoint cannot be removed twice in a row.
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().Message(),
            fmt::format("withDiffInPlace: outpoint {} both in this.toRemove and in other.toRemove",
                        outpoint(1).String()));
}

TEST(IteratorWithDiffTest, ErrorsAndClosedUse) {
  const std::string closed = "Tried using a closed readOnlyUTXOIteratorWithDiff";
  // The stubs only fill the interface; the expected message shows that the diff is rejected for
  // its type.
  class foreignDiff final : public UTXODiff {
    std::shared_ptr<MutableUTXODiff> CloneMutable() const override { return nullptr; }
    util::errors::Result<std::shared_ptr<const UTXODiff>> DiffFrom(const UTXODiff&) const override {
      return util::errors::Error::New("unused");
    }
    std::shared_ptr<const UTXODiff> Reversed() const override { return nullptr; }
    const UTXOCollection& ToAdd() const override { return empty_; }
    const UTXOCollection& ToRemove() const override { return empty_; }
    util::errors::Result<std::shared_ptr<const UTXODiff>> WithDiff(const UTXODiff&) const override {
      return util::errors::Error::New("unused");
    }
    std::string String() const override { return ""; }
    utxoCollection empty_;
  };
  auto foreign = IteratorWithDiff(NewUTXOCollection()->Iterator(), std::make_shared<foreignDiff>());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "diff is not of type *immutableUTXODiff");

  // A base read error comes out of Get at its position.
  auto it = IteratorWithDiff(std::make_unique<failingIterator>(), NewUTXODiff()).value();
  // With an empty diff the walk follows the base position by position: outpoint 10, the failed
  // read, outpoint 12, then the end.
  ASSERT_TRUE(it->First());
  EXPECT_TRUE(it->Get());
  ASSERT_TRUE(it->Next());
  auto failed = it->Get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "read failed");
  ASSERT_TRUE(it->Next());
  EXPECT_TRUE(it->Get());
  EXPECT_FALSE(it->Next());

  ASSERT_TRUE(it->Close());
  EXPECT_EQ(it->Close().error().Message(), closed);
  EXPECT_EQ(it->Get().error().Message(), closed);
  expectFatal([&] { it->First(); }, closed);
  expectFatal([&] { it->Next(); }, closed);
}

TEST(IteratorWithDiffTest, InvalidatedDiffIsFatal) {
  auto diff = NewMutableUTXODiff();
  auto it = IteratorWithDiff(NewUTXOCollection()->Iterator(), diff->ToImmutable()).value();
  model::externalapi::DomainTransaction tx;
  // One output and no inputs: the transaction changes the diff and needs no UTXO entry to spend.
  tx.Outputs.resize(1);
  ASSERT_TRUE(diff->AddTransaction(tx, 1));
  // Changing the diff invalidated the view the iterator holds, which shows only when the iterator
  // reads it.
  expectFatal([&] { it->First(); }, "Attempt to read from an invalidated UTXODiff");
}

}  // namespace
}  // namespace domain::consensus::utils::utxo
