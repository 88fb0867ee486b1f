/*
 * Tests eviction, expiry, removal and lookup in the pool of accepted transactions, on a fixture
 * whose clock, coins and DAA score are set by hand. Transactions are built first, which leaves the
 * pool untouched, and then sent in through accept(), parents before their children. A few tests
 * call the pool or the state directly to reach one particular check. Where a test changes the
 * pool's make-up, checkConsistency() usually compares the indexes afterwards.
 */
#include "domain/miningmanager/mempool/transactions_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "domain/miningmanager/mempool/pool_test_support.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Value of the coin that rated() spends. The fee is subtracted from it unsigned, so a fee above
// 1,000,000 would wrap instead of failing.
constexpr std::uint64_t kCoin = 1'000'000;

// A transaction of `fee` per 1000 mass spending a new coin.
TxPtr rated(PoolFixture& f, std::uint64_t fee) { return f.tx({f.coin(kCoin)}, {kCoin - fee}); }

// Both rows end with r2 and r3 alone. At limit two, r3 makes three and r1 goes, at rate 1. With
// the child the limit is three: r1, child and r2 fit, r3 makes four, and evicting r1 takes the
// child along although its rate of 10 is the best in the pool.
TEST(TransactionsPoolTest, LimitEvictsTheLowestRateWithItsDescendants) {
  struct tc {
    const char* name;
    std::uint64_t limit;
    bool withChild;  // the rate-1 transaction has a high-priority child of rate 10
  };
  const tc cases[] = {{"three of limit two", 2, false}, {"with a descendant", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = testConfig();
    config.MaximumTransactionCount = c.limit;
    PoolFixture f(config);
    auto r1 = rated(f, 1000);
    ASSERT_THAT(f.accept(r1), IsOk());
    TxPtr child;
    if (c.withChild) {
      child = f.tx({{idOf(r1), 0}}, {kCoin - 1000 - 10'000});
      ASSERT_THAT(f.accept(child, true), IsOk());
    }
    auto r2 = rated(f, 2000);
    ASSERT_THAT(f.accept(r2), IsOk());
    auto r3 = rated(f, 3000);
    ASSERT_THAT(f.accept(r3), IsOk());
    EXPECT_FALSE(f.inPool(r1));
    if (child) {
      EXPECT_FALSE(f.inPool(child));  // high priority, but a descendant
    }
    EXPECT_TRUE(f.inPool(r2));
    EXPECT_TRUE(f.inPool(r3));
    EXPECT_EQ(f.pool().transactionCount(), 2u);
    EXPECT_EQ(checkConsistency(f.state()), "");
  }
}

// A limit of one is passed twice. First plain goes although its rate of 2 beats hp1's 1, because
// high priority counts before the rate. Then hp2 joins hp1, and the pool stays at two, above its
// limit.
TEST(TransactionsPoolTest, LimitSkipsHighPriorityAndStopsWhenOnlyTheyRemain) {
  Config config = testConfig();
  config.MaximumTransactionCount = 1;
  PoolFixture f(config);
  auto hp1 = rated(f, 1000);
  auto plain = rated(f, 2000);
  ASSERT_THAT(f.accept(hp1, true), IsOk());
  ASSERT_THAT(f.accept(plain), IsOk());  // the lowest non-high-priority one goes
  EXPECT_TRUE(f.inPool(hp1));
  EXPECT_FALSE(f.inPool(plain));

  auto hp2 = rated(f, 1500);
  ASSERT_THAT(f.accept(hp2, true), IsOk());  // over the limit, nothing to evict: no error
  EXPECT_TRUE(f.inPool(hp1));
  EXPECT_TRUE(f.inPool(hp2));
  EXPECT_EQ(f.pool().transactionCount(), 2u);
  EXPECT_EQ(checkConsistency(f.state()), "");
}

TEST(TransactionsPoolTest, ExpiryNeedsBothScanIntervals) {
  // Interval 60 in DAA score; scans at least 10 DAA and 10 s apart.
  struct step {
    std::uint64_t daaScore;
    std::int64_t secondsSinceStart;
    bool stillThere;
  };
  // The rows run in order on one pool. Scores and seconds are absolute, so a row may go back
  // behind the one before it, as from 100 to 55. A skipped scan leaves the marks alone, so the
  // last four rows are all measured from 55 and 10 s.
  const step steps[] = {
      {100, 5, true},   // first scan no earlier than 10 s after creation
      {55, 10, true},   // a scan: 55 is not past the interval; marks at 55 and 10 s
      {61, 30, true},   // past the interval, but only 6 DAA since the last scan
      {64, 30, true},   // 9 DAA since the scan
      {65, 19, true},   // 10 DAA, only 9 s
      {65, 20, false},  // both: expires
  };
  PoolFixture f;
  auto old = rated(f, 1000);
  auto hp = rated(f, 1000);
  ASSERT_THAT(f.accept(old), IsOk());
  ASSERT_THAT(f.accept(hp, true), IsOk());
  const auto start = f.clock().Now().UnixMilliseconds();
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "DAA " << s.daaScore << " at " << s.secondsSinceStart);
    f.consensus().SetVirtualDAAScore(s.daaScore);
    f.clock().Set(start + s.secondsSinceStart * 1000);
    ASSERT_THAT(f.pool().expireOldTransactions(), IsOk());
    EXPECT_EQ(f.inPool(old), s.stillThere);
    EXPECT_TRUE(f.inPool(hp));  // high priority never expires
  }
}

// The parent's age alone decides. At score 60 it has aged exactly 60 and stays; at 70 it is past
// the interval, while the child, which entered at 30, has aged 40 and would not expire by itself.
TEST(TransactionsPoolTest, ExpiryIsStrictlyPastTheIntervalAndTakesDescendants) {
  PoolFixture f;
  // Gets past the 10 s scan interval up front. Otherwise the first call below would skip its scan,
  // and the parent would survive for the wrong reason.
  f.clock().Set(f.clock().Now().UnixMilliseconds() + 60'000);
  auto parent = rated(f, 1000);
  ASSERT_THAT(f.accept(parent), IsOk());  // entered at DAA 0
  f.consensus().SetVirtualDAAScore(30);
  auto hpChild = f.tx({{idOf(parent), 0}}, {kCoin - 5000});
  ASSERT_THAT(f.accept(hpChild, true), IsOk());  // entered at DAA 30

  f.consensus().SetVirtualDAAScore(60);  // moved by exactly 60: not expired
  ASSERT_THAT(f.pool().expireOldTransactions(), IsOk());
  EXPECT_TRUE(f.inPool(parent));

  // The scan at 60 set new marks, so the next one needs another 10 s and 10 DAA, and gets exactly
  // that.
  f.clock().Set(f.clock().Now().UnixMilliseconds() + 10'000);
  f.consensus().SetVirtualDAAScore(70);
  ASSERT_THAT(f.pool().expireOldTransactions(), IsOk());
  EXPECT_FALSE(f.inPool(parent));
  EXPECT_FALSE(f.inPool(hpChild));  // high priority, removed as a descendant
  EXPECT_EQ(checkConsistency(f.state()), "");
}

TEST(TransactionsPoolTest, ExpiryKeepsItsMarksWhenTheConsensusFails) {
  PoolFixture f;
  f.clock().Set(f.clock().Now().UnixMilliseconds() + 60'000);
  f.consensus().SetDAAScoreError(errors::Error::New("store closed"));
  EXPECT_THAT(f.pool().expireOldTransactions(), ErrorText("store closed"));
  // The parent map is empty because the transaction spends a new coin. The record needs the score
  // it entered at, so the failure has to come before any index is written.
  EXPECT_THAT(f.pool().addTransaction(rated(f, 1000), {}, false), ErrorText("store closed"));
  EXPECT_EQ(f.pool().transactionCount(), 0u);
  EXPECT_EQ(checkConsistency(f.state()), "");
}

TEST(TransactionsPoolTest, RemovingAParentAloneLeavesAReadyChild) {
  PoolFixture f;
  auto parent = rated(f, 1000);
  ASSERT_THAT(f.accept(parent), IsOk());
  auto child = f.tx({{idOf(parent), 0}}, {kCoin - 3000});
  ASSERT_THAT(f.accept(child), IsOk());
  ASSERT_EQ(f.pool().allReadyTransactions().size(), 1u);

  // With false the removal spares the redeemers. The child's link to the parent must go all the
  // same, or the child would never count as ready.
  ASSERT_THAT(f.state().removeTransaction(idOf(parent), false), IsOk());
  EXPECT_FALSE(f.inPool(parent));
  ASSERT_TRUE(f.inPool(child));
  EXPECT_TRUE(f.pool().allTransactions().at(idOf(child))->ParentTransactionsInPool().empty());
  auto ready = f.pool().allReadyTransactions();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(idOf(ready[0]), idOf(child));
  EXPECT_NE(ready[0], child);  // a deep copy
  EXPECT_EQ(checkConsistency(f.state()), "");

  // Not in either pool: nothing to do, no error.
  EXPECT_THAT(f.state().removeTransaction(idOf(parent), true), IsOk());
}

// A chain of k diamonds: a top with two outputs, two children spending one
// each, a join spending both and giving the next top.
TEST(TransactionsPoolTest, RedeemersOfDiamondsAreListedOnce) {
  // Each diamond doubles the number of paths from the root, up to 2^40 at the last join. A walk
  // that did not remember what it had met would not finish in practice.
  PoolFixture f;
  auto root = f.tx({f.coin(100'000'000)}, {49'000'000, 49'000'000});
  ASSERT_THAT(f.accept(root), IsOk());
  TxPtr top = root;
  std::set<DomainTransactionID> expected;
  for (int k = 0; k < 40; ++k) {
    const std::uint64_t half = top->Outputs[0].Value;
    auto left = f.tx({{idOf(top), 0}}, {half - 1000});
    auto right = f.tx({{idOf(top), 1}}, {half - 1000});
    ASSERT_THAT(f.accept(left), IsOk());
    ASSERT_THAT(f.accept(right), IsOk());
    // Each side and the join pay 1,000. In the first round 49,000,000 becomes 48,999,000 on each
    // side, and the join splits 97,997,000 into two outputs of 48,998,500. The sum stays even, so
    // halving loses nothing.
    const std::uint64_t joined = 2 * (half - 1000) - 1000;
    auto join = f.tx({{idOf(left), 0}, {idOf(right), 0}}, {joined / 2, joined / 2});
    ASSERT_THAT(f.accept(join), IsOk());
    expected.insert({idOf(left), idOf(right), idOf(join)});
    top = join;
  }
  auto redeemers = f.pool().getRedeemers(f.pool().allTransactions().at(idOf(root)));
  // 40 diamonds of three transactions each, without the root. A duplicate could still hide an
  // omission in this count; the comparison of sets below rules that out.
  ASSERT_EQ(redeemers.size(), 120u);
  std::set<DomainTransactionID> listed;
  for (const auto& r : redeemers) listed.insert(r->TransactionID());
  EXPECT_EQ(listed, expected);

  ASSERT_THAT(f.state().removeTransaction(idOf(root), true), IsOk());
  EXPECT_EQ(f.pool().transactionCount(), 0u);
  EXPECT_EQ(checkConsistency(f.state()), "");
}

// A child that left its parent's pool stays in the parent's list; what
// later spends the same output, or the child itself sent again, must not be
// confused with that stale entry.
TEST(TransactionsPoolTest, StaleChildEntriesAreSkipped) {
  // In the second round the stale record and the new one carry the same ID. Comparing IDs alone
  // would list the child twice; only the identity of the record tells them apart.
  for (bool sameChildAgain : {false, true}) {
    SCOPED_TRACE(sameChildAgain ? "the child again" : "another spender");
    PoolFixture f;
    auto parent = rated(f, 1000);
    ASSERT_THAT(f.accept(parent, true), IsOk());
    auto child = f.tx({{idOf(parent), 0}}, {kCoin - 5000});
    ASSERT_THAT(f.accept(child), IsOk());
    ASSERT_THAT(f.state().removeTransaction(idOf(child), false), IsOk());
    TxPtr again = sameChildAgain ? child : f.tx({{idOf(parent), 0}}, {kCoin - 7000});
    ASSERT_THAT(f.accept(again), IsOk());
    EXPECT_EQ(f.pool().getRedeemers(f.pool().allTransactions().at(idOf(parent))).size(), 1u);
    EXPECT_EQ(checkConsistency(f.state()), "");

    // Removal with redeemers must neither trip over the stale entry nor leave the newer child
    // behind.
    ASSERT_THAT(f.state().removeTransaction(idOf(parent), true), IsOk());
    EXPECT_EQ(f.pool().transactionCount(), 0u);
    EXPECT_EQ(checkConsistency(f.state()), "");
  }
}

TEST(TransactionsPoolTest, DoubleSpendIsRefusedWithCode18) {
  PoolFixture f;
  const DomainOutpoint shared = f.coin();
  auto first = f.tx({shared}, {kCoin - 1000});
  ASSERT_THAT(f.accept(first), IsOk());
  // The shared coin is the second input here, so the check has to look past the first one.
  auto second = f.tx({f.coin(), shared}, {kCoin});
  auto refused = f.state().utxoSet().checkDoubleSpends(*second);
  EXPECT_THAT(refused, ErrorText("output " + shared.String() + " already spent by transaction " +
                                 idOf(first).String() + " in the memory pool"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(extractRejectCode(refused.error()), std::pair(RejectDuplicate, true));
  EXPECT_TRUE(f.inPool(first));
}

TEST(TransactionsPoolTest, ZeroFeeOrMassIsRefusedBeforeAnyIndexChanges) {
  PoolFixture f;
  auto parent = rated(f, 1000);
  ASSERT_THAT(f.accept(parent), IsOk());
  for (auto [fee, mass] : {std::pair<std::uint64_t, std::uint64_t>{0, 1000}, {1000, 0}}) {
    auto child = f.tx({{idOf(parent), 0}}, {1});
    child->Fee = fee;
    child->Mass = mass;
    child->Inputs[0].UTXOEntry =
        f.pool().allTransactions().at(idOf(parent))->Transaction()->Inputs[0].UTXOEntry;
    // The record is of high priority and has a parent in the pool. Without both, the high-priority
    // map and the children lists would stay empty anyway, and the checks below would prove
    // nothing.
    auto record =
        model::NewMempoolTransaction(child, f.pool().getParentTransactionsInPool(*child), true, 0);
    EXPECT_THAT(
        f.pool().addMempoolTransaction(record),
        ErrorText("findTransactionIndex expects a transaction with populated fee and mass"));
    EXPECT_EQ(f.pool().transactionCount(), 1u);
    EXPECT_TRUE(f.pool().chainedTransactionsByParentID().empty());
    EXPECT_TRUE(f.pool().highPriorityTransactions().empty());
    EXPECT_EQ(checkConsistency(f.state()), "");
  }
}

TEST(TransactionsPoolTest, TransactionsByAddresses) {
  PoolFixture f;
  auto empty = f.pool().getTransactionsByAddresses();
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->first.empty());
  EXPECT_TRUE(empty->second.empty());

  auto a = rated(f, 1000);
  ASSERT_THAT(f.accept(a), IsOk());
  auto b = f.tx({{idOf(a), 0}}, {kCoin - 3000});
  ASSERT_THAT(f.accept(b), IsOk());
  auto maps = f.pool().getTransactionsByAddresses();
  ASSERT_THAT(maps, IsOk());
  const auto& [sending, receiving] = *maps;
  // The sending keys are the scripts of a's coin and of a's output; the receiving keys are those
  // of the two outputs. The script of a's output is thus in both maps, under different
  // transactions.
  ASSERT_EQ(sending.size(), 2u);
  ASSERT_EQ(receiving.size(), 2u);
  // b spends a's output: a's receiving script is b's sending script.
  EXPECT_EQ(idOf(sending.at(a->Outputs[0].ScriptPublicKey.String())), idOf(b));
  EXPECT_EQ(idOf(receiving.at(a->Outputs[0].ScriptPublicKey.String())), idOf(a));
  EXPECT_EQ(idOf(receiving.at(b->Outputs[0].ScriptPublicKey.String())), idOf(b));

  // The pool holds this very object, so clearing the entry here changes the pooled transaction.
  b->Inputs[0].UTXOEntry = nullptr;
  EXPECT_THAT(f.pool().getTransactionsByAddresses(),
              ErrorText("Mempool transaction " + idOf(b).String() +
                        " is missing an UTXOEntry. This should be fixed, and not happen"));
}

TEST(TransactionsPoolTest, GetTransactionCopiesOnlyWhenAsked) {
  PoolFixture f;
  auto a = rated(f, 1000);
  ASSERT_THAT(f.accept(a), IsOk());
  auto [own, found] = f.pool().getTransaction(idOf(a), false);
  EXPECT_TRUE(found);
  // Without `clone` the caller gets the pooled object itself, and a write through it would change
  // the pool.
  EXPECT_EQ(own, a);
  auto [copy, foundCopy] = f.pool().getTransaction(idOf(a), true);
  EXPECT_TRUE(foundCopy);
  EXPECT_NE(copy, a);
  EXPECT_EQ(idOf(copy), idOf(a));
  EXPECT_FALSE(f.pool().getTransaction(idOf(f.tx({}, {1})), true).second);
  ASSERT_EQ(f.pool().getAllTransactions().size(), 1u);
  EXPECT_NE(f.pool().getAllTransactions()[0], a);
}

}  // namespace
}  // namespace domain::miningmanager::mempool
