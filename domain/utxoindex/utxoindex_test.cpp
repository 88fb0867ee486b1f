/*
 * Checks a UTXO index by comparing what it returns with a fake consensus whose virtual UTXO set
 * and parents the tests control. Opening the index makes it pull the fake's set page by page into
 * a temporary LevelDB; later changes reach it as change sets, which are built by moving the fake
 * first, so that the fake stays the expected state. The stored virtual parents act as the mark of
 * a finished build: tests look at that key directly to see whether a rebuild is owed. Cases cover
 * paging, restart, an interrupted reset, failed writes and concurrent calls.
 */
#include "domain/utxoindex/utxoindex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace domain::utxoindex {
namespace {

namespace externalapi = consensus::model::externalapi;
using consensus::model::externalapi::DomainTransactionID;
using consensus::model::externalapi::HashArray;
using db::testfixtures::FaultyDatabase;
using db::testfixtures::TempLevelDB;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

using VirtualSet = std::map<DomainOutpoint, UTXOEntryPtr>;

DomainHash hashOf(std::uint8_t fill) {
  HashArray bytes;
  bytes.fill(fill);
  return DomainHash(bytes);
}

// Puts n big-endian into the first two bytes of the transaction ID, so numbers below 65536 give
// distinct outpoints. For example 3000 is 0x0BB8, which gives bytes 0x0B and 0xB8 and output index
// 0.
DomainOutpoint outpointOf(std::uint32_t n) {
  HashArray bytes{};
  bytes[0] = static_cast<std::uint8_t>(n >> 8);
  bytes[1] = static_cast<std::uint8_t>(n);
  return {DomainTransactionID(bytes), n % 3};
}

// Only three different scripts exist, chosen by n % 3, so outputs share scripts and each script's
// result holds several of them: 1, 4 and 7 all belong to script 1.
ScriptPublicKey scriptOf(std::uint32_t n) { return {{0x51, static_cast<std::uint8_t>(n % 3)}, 0}; }

// The amount 100 + n differs for each n, so a mixed-up entry shows in the comparison and in the
// supply. Every fifth n is a coinbase output.
UTXOEntryPtr entryOf(std::uint32_t n, std::uint64_t daaScore = 1) {
  return consensus::utils::utxo::NewUTXOEntry(100 + n, scriptOf(n), n % 5 == 0, daaScore);
}

// A virtual with settable parents and UTXO set, paged as the facade pages
// it; records each page and whether the index's parents were stored when it
// was asked for.
class FakeVirtual : public consensusreference::testfixtures::FakeConsensus {
 public:
  std::vector<DomainHash> parents{hashOf(1)};
  VirtualSet set;
  // Must be the database the index under test writes to, and must be set before a page is asked
  // for, since GetVirtualUTXOs reads it without a null check.
  std::shared_ptr<db::Database> indexDB;
  std::vector<std::size_t> pages;
  std::vector<bool> parentsStoredAtPage;
  // Runs before each page is read, with the page's number from 0.
  std::function<void(std::size_t)> beforePage;

  Result<VirtualInfo> GetVirtualInfo() override {
    VirtualInfo info;
    info.ParentHashes = parents;
    return info;
  }

  Result<UTXOPairs> GetVirtualUTXOs(const Hashes& expected,
                                    const std::optional<DomainOutpoint>& from,
                                    std::int64_t limit) override {
    // The hook runs before the parents are compared, so a hook that moves the parents makes this
    // same request fail. A refused request records no page, and the number passed counts the pages
    // served since pages was last cleared.
    if (beforePage) beforePage(pages.size());
    if (!externalapi::HashesEqual(expected, parents)) {
      return consensus::ruleerrors::ErrGetVirtualUTXOsWrongVirtualParents().Wrap(
          "expected virtual parents moved");
    }
    auto stored = indexDB->Has(virtualParentsKey());
    parentsStoredAtPage.push_back(stored.has_value() && *stored);
    UTXOPairs page;
    // The start is exclusive: upper_bound skips the outpoint given in from, so the last output of
    // one page is not repeated on the next.
    auto it = from ? set.upper_bound(*from) : set.begin();
    for (; it != set.end() && static_cast<std::int64_t>(page.size()) < limit; ++it) {
      page.push_back({it->first, it->second});
    }
    pages.push_back(page.size());
    return page;
  }
};

struct IndexTest : ::testing::Test {
  // Members are initialised in the order they are declared below, so ldb is ready when the body
  // hands its database to the fake, and slot exists before reference takes its address.
  IndexTest() : fake(std::make_shared<FakeVirtual>()), slot(fake), reference(&slot) {
    fake->indexDB = ldb.db;
  }

  void fill(std::uint32_t count) {
    for (std::uint32_t n = 0; n < count; ++n) fake->set[outpointOf(n)] = entryOf(n);
  }

  // Uses the fixture's database unless given another. A failure is recorded without stopping the
  // test and gives nullptr, so callers check the pointer before using it.
  std::unique_ptr<UTXOIndex> open(std::shared_ptr<db::Database> database = nullptr) {
    auto index = New(reference, database ? database : ldb.db);
    EXPECT_THAT(index, IsOk());
    return index.has_value() ? std::move(index).value() : nullptr;
  }

  // The index against the fake's set, script by script, and the supply.
  void expectEqualsVirtual(UTXOIndex& index) {
    std::map<ScriptPublicKeyString, VirtualSet> byScript;
    std::uint64_t sum = 0;
    for (const auto& [outpoint, entry] : fake->set) {
      byScript[entry->ScriptPublicKey().String()][outpoint] = entry;
      sum += entry->Amount();
    }
    // Script 3 is script 0 again, as 3 % 3 is 0. Equal sizes together with every expected outpoint
    // being found prove that the index has no extra outputs either.
    for (std::uint32_t s = 0; s < 4; ++s) {
      const auto spk = scriptOf(s);
      auto pairs = index.UTXOs(spk);
      ASSERT_THAT(pairs, IsOk());
      const auto& expected = byScript[spk.String()];
      ASSERT_EQ(pairs->size(), expected.size()) << "script " << s;
      for (const auto& [outpoint, entry] : expected) {
        auto found = pairs->find(outpoint);
        ASSERT_NE(found, pairs->end()) << outpoint.String();
        EXPECT_EQ(found->second->Amount(), entry->Amount());
        EXPECT_EQ(found->second->BlockDAAScore(), entry->BlockDAAScore());
        EXPECT_EQ(found->second->IsCoinbase(), entry->IsCoinbase());
      }
    }
    EXPECT_THAT(index.GetCirculatingTephSupply(), util::testutil::HasValue(sum));
  }

  // Reads through a store of its own on the same database, so it sees what was committed rather
  // than what an index instance holds in memory.
  std::vector<DomainHash> storedParents() {
    utxoIndexStore store(ldb.db);
    auto parents = store.getVirtualParents();
    EXPECT_THAT(parents, IsOk());
    return parents.has_value() ? *parents : std::vector<DomainHash>{};
  }

  TempLevelDB ldb;
  std::shared_ptr<FakeVirtual> fake;
  consensusreference::ConsensusSlot slot;
  consensusreference::ConsensusReference reference;
};

// A change set that moves the fake's virtual and says how.
VirtualChangeSet changeSet(FakeVirtual& fake, const std::vector<std::uint32_t>& removed,
                           const std::vector<std::pair<std::uint32_t, std::uint64_t>>& added,
                           std::vector<DomainHash> parents) {
  consensus::utils::utxo::UTXOMap toAdd, toRemove;
  // Removals come before additions so that a number in both lists ends up in the fake with its new
  // entry, while toRemove keeps the old one. Each removed number must be in the fake's set, or
  // at() throws.
  for (auto n : removed) {
    toRemove[outpointOf(n)] = fake.set.at(outpointOf(n));
    fake.set.erase(outpointOf(n));
  }
  for (auto [n, daaScore] : added) {
    toAdd[outpointOf(n)] = entryOf(n, daaScore);
    fake.set[outpointOf(n)] = entryOf(n, daaScore);
  }
  fake.parents = parents;
  auto diff = consensus::utils::utxo::NewUTXODiffFromCollections(
      consensus::utils::utxo::NewUTXOCollection(std::move(toAdd)),
      consensus::utils::utxo::NewUTXOCollection(std::move(toRemove)));
  VirtualChangeSet set;
  set.VirtualUTXODiff = *diff;
  set.VirtualParents = std::move(parents);
  return set;
}

TEST_F(IndexTest, ResetReadsPagesOfAThousandAndWritesTheParentsLast) {
  fill(2000);
  fake->parents = {hashOf(7), hashOf(8)};
  auto index = open();
  ASSERT_NE(index, nullptr);
  // 2000 is an exact multiple of the page size, so the second page is still full and only a third,
  // empty one shows that the set has ended.
  EXPECT_EQ(fake->pages, (std::vector<std::size_t>{1000, 1000, 0}));
  EXPECT_EQ(fake->parentsStoredAtPage, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(storedParents(), fake->parents);
  expectEqualsVirtual(*index);
}

TEST_F(IndexTest, NewRebuildsOnlyWhenTheIndexIsNotSynced) {
  struct Case {
    const char* name;
    std::function<void(IndexTest&)> change;
    bool rebuilds;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](IndexTest&) {}, false},
      {"other parents", [](IndexTest& t) { t.fake->parents = {hashOf(9)}; }, true},
      {"one parent more", [](IndexTest& t) { t.fake->parents.push_back(hashOf(10)); }, true},
      {"the parents in another order",
       [](IndexTest& t) {
         t.fake->parents = {hashOf(2), hashOf(1)};
       },
       true},
      {"no supply key",
       [](IndexTest& t) { ASSERT_THAT(t.ldb.db->Delete(circulatingSupplyKey()), IsOk()); }, true},
      {"no parents key",
       [](IndexTest& t) { ASSERT_THAT(t.ldb.db->Delete(virtualParentsKey()), IsOk()); }, true},
  };
  fill(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same two parents. If the case before left the index out of step,
    // the open below repairs it before the next change is made.
    fake->parents = {hashOf(1), hashOf(2)};
    // The index returned here is destroyed at the end of the statement, so none is alive when the
    // database is reopened.
    ASSERT_NE(open(), nullptr);
    c.change(*this);
    ldb.Reopen();
    // The fake keeps its own pointer to the database and has to be given the one in use after the
    // reopen.
    fake->indexDB = ldb.db;
    // Forgets the pages of the first open, so any page recorded from here on means that the second
    // one rebuilt.
    fake->pages.clear();
    auto index = open();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(!fake->pages.empty(), c.rebuilds);
    expectEqualsVirtual(*index);
  }
}

TEST_F(IndexTest, DamagedParentsFailNew) {
  fill(3);
  ASSERT_NE(open(), nullptr);
  // Three bytes are too few for the hash list. Unlike a missing key, which leads to a rebuild, a
  // damaged value is returned as an error.
  ASSERT_THAT(ldb.db->Put(virtualParentsKey(), std::vector<std::uint8_t>{1, 0, 0}), IsOk());
  EXPECT_THAT(New(reference, ldb.db),
              ErrorText("unexpected EOF while deserializing hashes: unexpected EOF"));
}

// The virtual moves between two pages: the reset fails with the consensus's
// error and stays owed. Updates then report their changes but store nothing,
// so the parents stay absent and the next start rebuilds.
TEST_F(IndexTest, AVirtualMovedMidResetKeepsTheParentsAbsent) {
  fill(2500);
  auto index = open();
  ASSERT_NE(index, nullptr);
  fake->beforePage = [this](std::size_t page) {
    // Numbering goes on from the rebuild in open(), because pages was not cleared. With 2500
    // outputs that rebuild has used at least numbers 0 to 2, and number 4 falls into the Reset
    // below.
    if (page == 4) fake->parents = {hashOf(5)};
  };
  EXPECT_THAT(index->Reset(),
              ErrorIs(consensus::ruleerrors::ErrGetVirtualUTXOsWrongVirtualParents()));
  // Without this, the later Reset of this instance would reach page number 4 again and fail in the
  // same way.
  fake->beforePage = nullptr;
  const char* pending = "the UTXO index is not synced: a reset is pending";
  EXPECT_THAT(index->UTXOs(scriptOf(0)), ErrorText(pending));
  EXPECT_THAT(index->GetCirculatingTephSupply(), ErrorText(pending));

  for (std::uint32_t step = 0; step < 3; ++step) {
    // The removed and the added output share a script, since 3000 is divisible by 3: for step 1,
    // both 1 and 3001 have script 1.
    auto changes = index->Update(changeSet(*fake, {step}, {{3000 + step, 2}},
                                           {hashOf(static_cast<std::uint8_t>(20 + step))}));
    ASSERT_THAT(changes, IsOk());
    EXPECT_EQ(changes->Added.at(scriptOf(3000 + step).String()).size(), 1u);
    EXPECT_EQ(changes->Removed.at(scriptOf(step).String()).size(), 1u);
    auto has = ldb.db->Has(virtualParentsKey());
    ASSERT_THAT(has, IsOk());
    EXPECT_FALSE(*has);
  }
  EXPECT_THAT(index->UTXOs(scriptOf(0)), ErrorText(pending));

  // A new start rebuilds; so does a completed reset of this instance.
  fake->pages.clear();
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_FALSE(fake->pages.empty());
  expectEqualsVirtual(*reopened);
  ASSERT_THAT(index->Reset(), IsOk());
  expectEqualsVirtual(*index);
}

// Removals, additions and an output re-created at another DAA score: the
// result lists the last on both sides, the index stores the new score.
TEST_F(IndexTest, UpdateFollowsTheDiff) {
  fill(10);
  auto index = open();
  ASSERT_NE(index, nullptr);
  auto set = changeSet(*fake, {1, 2, 4}, {{20, 3}, {21, 3}, {4, 9}}, {hashOf(3)});
  auto changes = index->Update(set);
  ASSERT_THAT(changes, IsOk());
  // Results are grouped by script, so the outputs are summed over the groups. The removed outputs
  // 1, 2 and 4 fill only two groups, because 1 and 4 share script 1.
  auto count = [](const auto& byScript) {
    std::size_t n = 0;
    for (const auto& [key, pairs] : byScript) n += pairs.size();
    return n;
  };
  EXPECT_EQ(count(changes->Added), 3u);
  EXPECT_EQ(count(changes->Removed), 3u);
  EXPECT_EQ(changes->Added.at(scriptOf(4).String()).at(outpointOf(4))->BlockDAAScore(), 9u);
  EXPECT_EQ(changes->Removed.at(scriptOf(4).String()).at(outpointOf(4))->BlockDAAScore(), 1u);
  EXPECT_EQ(storedParents(), std::vector<DomainHash>{hashOf(3)});
  expectEqualsVirtual(*index);
}

TEST_F(IndexTest, AChangeSetWithoutADiffOnlyRecordsItsParents) {
  fill(10);
  auto index = open();
  ASSERT_NE(index, nullptr);
  // The diff is left at its default and the fake is not moved; the final comparison covers outputs
  // and supply, not the parents.
  VirtualChangeSet set;
  set.VirtualParents = {hashOf(4), hashOf(5)};
  auto changes = index->Update(set);
  ASSERT_THAT(changes, IsOk());
  EXPECT_TRUE(changes->Added.empty());
  EXPECT_TRUE(changes->Removed.empty());
  EXPECT_EQ(storedParents(), set.VirtualParents);
  expectEqualsVirtual(*index);
}

// A failed commit leaves the update staged and the reads refused; a reset
// drops what was staged for the index it replaces.
TEST_F(IndexTest, AFailedUpdateIsMendedByAReset) {
  fill(10);
  auto faulty = std::make_shared<FaultyDatabase>(ldb.db);
  auto index = open(faulty);
  ASSERT_NE(index, nullptr);
  faulty->FailBatchWrites(true);
  // changeSet has already moved the fake when the commit fails, so the index is now behind it. The
  // reset below catches up by reading the fake's set, not by repeating this update.
  EXPECT_THAT(index->Update(changeSet(*fake, {1}, {{30, 2}}, {hashOf(6)})),
              ErrorIs(db::testfixtures::ErrInjectedFault()));
  faulty->FailBatchWrites(false);
  EXPECT_THAT(index->UTXOs(scriptOf(0)),
              ErrorText("cannot get utxo outpoint entry pairs while staging isn't empty"));
  EXPECT_THAT(index->GetCirculatingTephSupply(),
              ErrorText("cannot get circulatingSupply while staging isn't empty"));
  ASSERT_THAT(index->Reset(), IsOk());
  expectEqualsVirtual(*index);
  // A further update after the reset shows that normal operation resumes and that nothing left
  // from the failed one disturbs it.
  ASSERT_THAT(index->Update(changeSet(*fake, {2}, {{31, 2}}, {hashOf(7)})), IsOk());
  expectEqualsVirtual(*index);
}

TEST_F(IndexTest, AScriptWithoutOutputsHasNone) {
  fill(5);
  auto index = open();
  ASSERT_NE(index, nullptr);
  // scriptOf never produces this script, and the lookup is expected to succeed with an empty
  // result rather than fail.
  auto pairs = index->UTXOs({{0x6A}, 0});
  ASSERT_THAT(pairs, IsOk());
  EXPECT_TRUE(pairs->empty());
}

// Update, Reset, UTXOs and the supply from four tasks at once; every call
// succeeds, and a last reset makes the index equal the virtual again.
TEST_F(IndexTest, TheOperationsRunConcurrently) {
  fill(300);
  auto index = open();
  ASSERT_NE(index, nullptr);
  // The updates' change sets are made up front: the fake is read by the
  // resets meanwhile.
  std::vector<VirtualChangeSet> sets;
  const VirtualSet initial = fake->set;
  const auto initialParents = fake->parents;
  for (std::uint32_t i = 0; i < 50; ++i) {
    // The parents stay the same in every set, so updates do not change which parents the
    // concurrent resets have to match.
    sets.push_back(changeSet(*fake, {i}, {{1000 + i, 4}}, fake->parents));
  }
  // Puts back the outputs that building the sets moved. The updates then change the index but not
  // the fake, so the two may differ until the last reset.
  fake->set = initial;
  fake->parents = initialParents;

  std::atomic<int> failures{0};
  auto check = [&failures](bool ok) {
    if (!ok) failures.fetch_add(1);
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (const auto& set : sets) check(index->Update(set).has_value());
  });
  threads.emplace_back([&] {
    // One thread makes all these resets, as the fake appends to its page records without a lock.
    for (int i = 0; i < 5; ++i) check(index->Reset().has_value());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i)
      check(index->UTXOs(scriptOf(static_cast<std::uint32_t>(i))).has_value());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) check(index->GetCirculatingTephSupply().has_value());
  });
  // All threads must have ended before the count is final and before the last Reset, or a late
  // update could change the index after it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_THAT(index->Reset(), IsOk());
  expectEqualsVirtual(*index);
}

}  // namespace
}  // namespace domain::utxoindex
