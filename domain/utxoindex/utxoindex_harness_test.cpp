// The index beside a real consensus: it follows the events of mined blocks
// and rebuilds from the real virtual UTXO set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <variant>
#include <vector>

#include "domain/consensus/testharness/harness.h"
#include "domain/utxoindex/utxoindex.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace domain::utxoindex {
namespace {

namespace externalapi = consensus::model::externalapi;
using consensus::testharness::Harness;
using consensus::testharness::UTXOMap;
using consensus::testharness::UTXOValue;
using db::testfixtures::FaultyDatabase;
using db::testfixtures::TempLevelDB;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;
using TxPtr = std::shared_ptr<externalapi::DomainTransaction>;

std::vector<externalapi::OutpointAndUTXOEntryPair> take(
    std::vector<externalapi::OutpointAndUTXOEntryPair>& pool, std::size_t n) {
  std::vector<externalapi::OutpointAndUTXOEntryPair> out(pool.begin(),
                                                         pool.begin() + static_cast<long>(n));
  pool.erase(pool.begin(), pool.begin() + static_cast<long>(n));
  return out;
}

struct HarnessIndexTest : ::testing::Test {
  HarnessIndexTest()
      : slot(std::shared_ptr<externalapi::Consensus>(std::shared_ptr<void>(), &h.Consensus())),
        reference(&slot) {}

  std::unique_ptr<UTXOIndex> open(std::shared_ptr<db::Database> database) {
    auto index = New(reference, std::move(database));
    EXPECT_THAT(index, IsOk());
    return index.has_value() ? std::move(index).value() : nullptr;
  }

  // Hands every queued change set to the index, as the events consumer
  // does; a gap in the events is a reset. Counts the outputs re-created at
  // another DAA score.
  util::errors::Result<void> follow(UTXOIndex& index) {
    while (auto event = h.Events()->TryReceive()) {
      if (auto* set = std::get_if<std::shared_ptr<externalapi::VirtualChangeSet>>(&*event)) {
        QEL_ASSIGN_OR_RETURN(auto changes, index.Update(**set));
        for (const auto& [key, added] : changes.Added) {
          auto removed = changes.Removed.find(key);
          if (removed == changes.Removed.end()) continue;
          for (const auto& [outpoint, entry] : added) recreated += removed->second.count(outpoint);
        }
      } else if (std::holds_alternative<std::shared_ptr<externalapi::EventsLost>>(*event)) {
        QEL_RETURN_IF_ERROR(index.Reset());
      }
    }
    return util::errors::Ok();
  }

  void dropEvents() {
    while (h.Events()->TryReceive()) {
    }
  }

  // A step of `width` blocks on one virtual, each spending outputs, the
  // first two spending one outpoint between them.
  void mineStep(std::size_t width) {
    auto pool = h.Spendable();
    ASSERT_THAT(pool, IsOk());
    std::vector<std::vector<TxPtr>> transactions(width);
    if (width > 1 && !pool->empty()) {
      auto contested = take(*pool, 1);
      transactions[0].push_back(
          std::make_shared<externalapi::DomainTransaction>(h.Spend(contested, 2, 100)));
      transactions[1].push_back(
          std::make_shared<externalapi::DomainTransaction>(h.Spend(contested, 3, 200)));
    }
    for (auto& blockTransactions : transactions) {
      for (int t = 0; t < 2 && !pool->empty(); ++t) {
        blockTransactions.push_back(
            std::make_shared<externalapi::DomainTransaction>(h.Spend(take(*pool, 1), 2, 50)));
      }
    }
    auto blocks = h.BuildWide(transactions);
    ASSERT_THAT(blocks, IsOk());
    for (const auto& block : *blocks) {
      ASSERT_THAT(h.Insert(block), IsOk());
      ++mined;
    }
  }

  // The index against the virtual UTXO set, script by script, DAA scores
  // included; no other key in its bucket; the supply their sum.
  void expectEqualsVirtual(UTXOIndex& index, db::Database& database) {
    auto set = h.VirtualUTXOSet();
    ASSERT_THAT(set, IsOk());
    std::map<ScriptPublicKeyString, UTXOMap> byScript;
    std::uint64_t sum = 0;
    for (const auto& [outpoint, value] : *set) {
      byScript[value.scriptPublicKey.String()][outpoint] = value;
      sum += value.amount;
    }
    for (const auto& [key, expected] : byScript) {
      auto pairs = index.UTXOs(externalapi::NewScriptPublicKeyFromString(key));
      ASSERT_THAT(pairs, IsOk());
      UTXOMap got;
      for (const auto& [outpoint, entry] : *pairs) {
        got[outpoint] = {entry->Amount(), entry->ScriptPublicKey(), entry->BlockDAAScore(),
                         entry->IsCoinbase()};
      }
      ASSERT_EQ(got, expected) << "after " << mined << " blocks";
    }
    auto cursor = database.Cursor(utxoIndexBucket());
    ASSERT_THAT(cursor, IsOk());
    std::size_t keys = 0;
    for (bool ok = (*cursor)->First(); ok; ok = (*cursor)->Next()) ++keys;
    ASSERT_THAT((*cursor)->Close(), IsOk());
    EXPECT_EQ(keys, set->size());
    EXPECT_THAT(index.GetCirculatingTephSupply(), util::testutil::HasValue(sum));
  }

  Harness h;
  consensusreference::ConsensusSlot slot;
  consensusreference::ConsensusReference reference;
  TempLevelDB ldb;
  std::size_t recreated = 0;
  std::size_t mined = 0;
};

TEST_F(HarnessIndexTest, FollowsFiveHundredBlocksAndRebuildsOnlyWhenNotSynced) {
  auto index = open(ldb.db);
  ASSERT_NE(index, nullptr);
  expectEqualsVirtual(*index, *ldb.db);
  for (int step = 0; mined < 500; ++step) {
    mineStep(1 + static_cast<std::size_t>(step % 3));
    ASSERT_THAT(follow(*index), IsOk());
    expectEqualsVirtual(*index, *ldb.db);
    if (HasFatalFailure()) return;
  }
  // The wide steps moved accepted outputs to other DAA scores.
  EXPECT_GT(recreated, 0u);

  struct Case {
    const char* name;
    std::function<void(db::Database&)> change;
    bool rebuilds;
  };
  const std::vector<Case> cases = {
      {"synced", [](db::Database&) {}, false},
      {"no supply key",
       [](db::Database& d) { ASSERT_THAT(d.Delete(circulatingSupplyKey()), IsOk()); }, true},
      {"other parents",
       [this](db::Database& d) {
         ASSERT_THAT(d.Put(virtualParentsKey(), serializeHashes({h.GenesisHash()})), IsOk());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    index.reset();
    c.change(*ldb.db);
    ldb.Reopen();
    auto faulty = std::make_shared<FaultyDatabase>(ldb.db);
    index = open(faulty);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(faulty->Writes() > 0, c.rebuilds);
    expectEqualsVirtual(*index, *ldb.db);
  }

  // Change sets that never reached the index, then the reset of a consumer
  // that learnt of the gap.
  index = open(ldb.db);
  for (int step = 0; step < 6; ++step) mineStep(1 + static_cast<std::size_t>(step % 3));
  dropEvents();
  ASSERT_THAT(index->Reset(), IsOk());
  expectEqualsVirtual(*index, *ldb.db);
  mineStep(2);
  ASSERT_THAT(follow(*index), IsOk());
  expectEqualsVirtual(*index, *ldb.db);
}

// Every write of a reset fails in turn, then the commit of an update; each
// time the folder is reopened and New makes the index equal the virtual.
TEST_F(HarnessIndexTest, AFailedResetOrUpdateIsMendedByTheNextStart) {
  for (int step = 0; step < 20; ++step) mineStep(1 + static_cast<std::size_t>(step % 2));
  dropEvents();
  auto virtualSet = h.VirtualUTXOSet();
  ASSERT_THAT(virtualSet, IsOk());
  ASSERT_GT(virtualSet->size(), 20u);

  int failedWrites = 0;
  for (int n = 1;; ++n) {
    ldb.Reopen();
    auto faulty = std::make_shared<FaultyDatabase>(ldb.db);
    auto index = open(faulty);
    ASSERT_NE(index, nullptr);
    expectEqualsVirtual(*index, *ldb.db);
    if (HasFatalFailure()) return;
    faulty->FailNthWrite(n);
    auto reset = index->Reset();
    if (reset.has_value()) break;
    ASSERT_THAT(reset, ErrorIs(db::testfixtures::ErrInjectedFault())) << "write " << n;
    EXPECT_THAT(index->UTXOs(h.WalletScript()),
                ErrorText("the UTXO index is not synced: a reset is pending"));
    ++failedWrites;
  }
  // Both deletes of the root keys, every UTXO deleted and written again, the
  // supply twice and the parents.
  EXPECT_EQ(failedWrites, static_cast<int>(2 * virtualSet->size()) + 5);

  ldb.Reopen();
  auto faulty = std::make_shared<FaultyDatabase>(ldb.db);
  auto index = open(faulty);
  ASSERT_NE(index, nullptr);
  faulty->FailBatchWrites(true);
  mineStep(2);
  EXPECT_THAT(follow(*index), ErrorIs(db::testfixtures::ErrInjectedFault()));
  EXPECT_THAT(index->UTXOs(h.WalletScript()),
              ErrorText("cannot get utxo outpoint entry pairs while staging isn't empty"));
  index.reset();
  dropEvents();
  ldb.Reopen();
  index = open(ldb.db);
  ASSERT_NE(index, nullptr);
  expectEqualsVirtual(*index, *ldb.db);
}

}  // namespace
}  // namespace domain::utxoindex
