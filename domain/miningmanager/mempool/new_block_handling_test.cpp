#include "domain/miningmanager/mempool/new_block_handling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "domain/miningmanager/mempool/harness_mempool.h"
#include "domain/miningmanager/mempool/pool_test_support.h"
#include "domain/miningmanager/mempool/validate_and_insert_transaction.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using util::testutil::IsOk;

constexpr std::uint64_t kCoin = 100'000'000;
constexpr std::uint64_t kFee = 100'000;

// Submits a copy of `tx` (the mempool takes over what it is handed), so the
// test can still mine the original.
void submit(HarnessMempool& m, const TxPtr& tx, bool isHighPriority = false) {
  auto result = m.pool().ValidateAndInsertTransaction(
      std::make_shared<DomainTransaction>(tx->Clone()), isHighPriority, true);
  ASSERT_THAT(result, IsOk());
}

bool inPool(HarnessMempool& m, const TxPtr& tx) {
  return m.pool().GetTransaction(idOf(tx), true, false).Found;
}
bool isOrphan(HarnessMempool& m, const TxPtr& tx) {
  return m.pool().GetTransaction(idOf(tx), false, true).Found;
}

void expectSound(HarnessMempool& m) {
  auto utxos = m.harness().VirtualUTXOSet();
  ASSERT_THAT(utxos, IsOk());
  m.pool().InspectForTesting([&](MempoolState& state) {
    EXPECT_EQ(checkConsistency(state), "");
    EXPECT_EQ(checkInputsResolvable(state, *utxos), "");
  });
}

std::vector<DomainTransactionID> ids(const std::vector<TxPtr>& txs) {
  std::vector<DomainTransactionID> out;
  for (const auto& tx : txs) out.push_back(idOf(tx));
  return out;
}

TEST(HandleNewBlockTransactionsTest, MinedDoubleSpendTakesTheDescendants) {
  HarnessMempool m;
  auto coin = m.take();
  auto parent = m.spend({coin}, 2, kFee);
  auto child = m.spend({HarnessMempool::outputOf(*parent, 0)}, 1, kFee);
  auto grandchild = m.spend({HarnessMempool::outputOf(*child, 0)}, 1, kFee);
  auto sibling = m.spend({HarnessMempool::outputOf(*parent, 1)}, 1, kFee);
  for (const auto& tx : {parent, child, grandchild, sibling}) submit(m, tx);
  auto bystander = m.spend({m.take()}, 1, kFee);
  submit(m, bystander);

  auto rival = m.spend({coin}, 1, 2 * kFee);
  auto unorphaned = m.mine({rival});
  ASSERT_THAT(unorphaned, IsOk());
  EXPECT_TRUE(unorphaned->empty());
  for (const auto& tx : {parent, child, grandchild, sibling}) EXPECT_FALSE(inPool(m, tx));
  EXPECT_TRUE(inPool(m, bystander));
  EXPECT_EQ(m.pool().TransactionCount(true, true), 1u);
  expectSound(m);
}

TEST(HandleNewBlockTransactionsTest, MinedTransactionLeavesAndItsChildrenStay) {
  HarnessMempool m;
  auto parent = m.spend({m.take()}, 2, kFee);
  auto child = m.spend({HarnessMempool::outputOf(*parent, 0)}, 1, kFee);
  submit(m, parent);
  submit(m, child);
  ASSERT_THAT(m.mine({parent}), IsOk());
  EXPECT_FALSE(inPool(m, parent));
  EXPECT_TRUE(inPool(m, child));
  // No pool parent left: the child is ready to be mined.
  EXPECT_THAT(ids(m.pool().BlockCandidateTransactions()), testing::ElementsAre(idOf(child)));
  expectSound(m);
}

TEST(HandleNewBlockTransactionsTest, OrphansWaitingForTheBlockAreUnorphaned) {
  HarnessMempool m;
  auto parent = m.spend({m.take()}, 1, kFee);
  auto orphan = m.spend({HarnessMempool::outputOf(*parent, 0)}, 1, kFee);
  submit(m, orphan);
  ASSERT_TRUE(isOrphan(m, orphan));
  auto unorphaned = m.mine({parent});
  ASSERT_THAT(unorphaned, IsOk());
  EXPECT_THAT(ids(*unorphaned), testing::ElementsAre(idOf(orphan)));
  EXPECT_TRUE(inPool(m, orphan));
  EXPECT_FALSE(isOrphan(m, orphan));
  expectSound(m);
}

// A block may carry a transaction the mempool still holds as an orphan (its
// parent was mined in a block the mempool has not handled). It leaves the
// orphan pool alone: the orphans spending it can now be pooled.
TEST(HandleNewBlockTransactionsTest, MinedOrphanKeepsItsRedeemersForUnorphaning) {
  HarnessMempool m;
  auto parent = m.spend({m.take()}, 1, kFee);
  auto orphan = m.spend({HarnessMempool::outputOf(*parent, 0)}, 1, kFee);
  auto grandchild = m.spend({HarnessMempool::outputOf(*orphan, 0)}, 1, kFee);
  submit(m, orphan);
  submit(m, grandchild);
  ASSERT_TRUE(isOrphan(m, orphan));
  ASSERT_TRUE(isOrphan(m, grandchild));
  ASSERT_THAT(m.harness().MineAndInsert({parent}), IsOk());  // not handed to the mempool

  auto unorphaned = m.mine({orphan});
  ASSERT_THAT(unorphaned, IsOk());
  EXPECT_THAT(ids(*unorphaned), testing::ElementsAre(idOf(grandchild)));
  EXPECT_FALSE(isOrphan(m, orphan));
  EXPECT_FALSE(inPool(m, orphan));
  EXPECT_TRUE(inPool(m, grandchild));
  expectSound(m);
}

TEST(HandleNewBlockTransactionsTest, CoinbaseOnlyBlockRunsTheExpiryScans) {
  HarnessMempool m([](Config& c) {
    c.TransactionExpireIntervalDAAScore = 2;
    c.TransactionExpireScanIntervalDAAScore = 1;
    c.OrphanExpireIntervalDAAScore = 2;
    c.OrphanExpireScanIntervalDAAScore = 1;
  });
  auto relayed = m.spend({m.take()}, 1, kFee);
  auto local = m.spend({m.take()}, 1, kFee);
  auto unsent = m.spend({m.take()}, 1, kFee);
  auto orphan = m.spend({HarnessMempool::outputOf(*unsent, 0)}, 1, kFee);
  submit(m, relayed);
  submit(m, local, true);
  submit(m, orphan);

  for (int i = 0; i < 3; ++i) {
    auto unorphaned = m.mine();
    ASSERT_THAT(unorphaned, IsOk());
    EXPECT_TRUE(unorphaned->empty());
  }
  // The orphan scan has no time condition; the pool's waits for 10 s.
  EXPECT_FALSE(isOrphan(m, orphan));
  EXPECT_TRUE(inPool(m, relayed));
  m.clock().Advance(std::chrono::seconds(10));
  ASSERT_THAT(m.mine(), IsOk());
  EXPECT_FALSE(inPool(m, relayed));
  EXPECT_TRUE(inPool(m, local)) << "high priority never expires";
  expectSound(m);
}

TEST(RevalidateHighPriorityTransactionsTest, RemovesParentThenChildWhenTheirOutputIsGone) {
  HarnessMempool m;
  auto coin = m.take();
  auto parent = m.spend({coin}, 1, kFee);
  auto child = m.spend({HarnessMempool::outputOf(*parent, 0)}, 1, kFee);
  auto other = m.spend({m.take()}, 2, kFee);
  auto otherChild = m.spend({HarnessMempool::outputOf(*other, 0)}, 1, kFee);
  for (const auto& tx : {parent, child, other, otherChild}) submit(m, tx, true);
  // The coin is spent in a block the mempool never hears of.
  ASSERT_THAT(m.harness().MineAndInsert({m.spend({coin}, 1, 2 * kFee)}), IsOk());

  auto valid = m.pool().RevalidateHighPriorityTransactions();
  ASSERT_THAT(valid, IsOk());
  // Parents before their children.
  EXPECT_THAT(ids(*valid), testing::ElementsAre(idOf(other), idOf(otherChild)));
  EXPECT_FALSE(inPool(m, parent));
  EXPECT_FALSE(inPool(m, child));
  EXPECT_TRUE(inPool(m, other));
  expectSound(m);
  for (const auto& tx : *valid) {
    for (const auto& input : tx->Inputs) EXPECT_NE(input.UTXOEntry, nullptr);
  }
}

// A consensus rule that a pooled transaction met when it came can fail
// later (after a reorganisation: a coinbase input immature again, a lock
// time no longer final). A broken signature, which the ID does not cover,
// stands in for it here. That transaction leaves alone; the call goes on
// and the next one finds nothing left to fail.
TEST(RevalidateHighPriorityTransactionsTest, ARuleErrorRemovesThatTransactionAlone) {
  HarnessMempool m;
  auto bad = m.spend({m.take()}, 1, kFee);
  auto good = m.spend({m.take()}, 2, kFee);
  auto goodChild = m.spend({HarnessMempool::outputOf(*good, 0)}, 1, kFee);
  for (const auto& tx : {bad, good, goodChild}) submit(m, tx, true);
  m.pool().InspectForTesting([&](MempoolState& state) {
    auto& pooled = *state.pool().allTransactions().at(idOf(bad))->Transaction();
    pooled.Inputs[0].SignatureScript.back() ^= 0x01;
  });

  auto valid = m.pool().RevalidateHighPriorityTransactions();
  ASSERT_THAT(valid, IsOk());
  EXPECT_THAT(ids(*valid), testing::ElementsAre(idOf(good), idOf(goodChild)));
  EXPECT_FALSE(inPool(m, bad));
  EXPECT_TRUE(inPool(m, good));
  EXPECT_TRUE(inPool(m, goodChild));
  expectSound(m);

  auto again = m.pool().RevalidateHighPriorityTransactions();
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(ids(*again), testing::ElementsAre(idOf(good), idOf(goodChild)));
}

// Builds pool transactions whose inputs come from blocks of different DAA
// scores, to compete for the one spam slot of the candidates.
class SpamSlotTest : public testing::Test {
 protected:
  // Mines a coinbase output split into `n` and returns the outputs.
  std::vector<OutpointAndEntry> minedSplit(std::size_t n) {
    auto split = m_.spend({m_.take()}, n, kFee);
    EXPECT_THAT(m_.mine({split}), IsOk());
    std::vector<OutpointAndEntry> outputs;
    for (std::size_t i = 0; i < n; ++i) outputs.push_back(m_.take(true));
    return outputs;
  }

  HarnessMempool m_;
};

TEST_F(SpamSlotTest, OldestNewestInputTakesTheSlotAndComesLast) {
  auto older = minedSplit(2);
  auto newer = minedSplit(2);
  auto plain = m_.spend({m_.take()}, 1, kFee);  // no extra output
  auto fromNewer = m_.spend({newer[0]}, 2, kCoin);
  auto fromOlder = m_.spend({older[0]}, 2, kCoin / 2);
  auto generous = m_.spend({older[1]}, 2, kCoin + 1);
  for (const auto& tx : {plain, fromNewer, fromOlder, generous}) submit(m_, tx);

  auto candidates = ids(m_.pool().BlockCandidateTransactions());
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates.back(), idOf(fromOlder));
  EXPECT_THAT(candidates,
              testing::UnorderedElementsAre(idOf(plain), idOf(generous), idOf(fromOlder)));
}

TEST_F(SpamSlotTest, EqualScoresKeepOneInTheSlot) {
  auto outputs = minedSplit(2);
  auto a = m_.spend({outputs[0]}, 2, kCoin);
  auto b = m_.spend({outputs[1]}, 2, kCoin);
  submit(m_, a);
  submit(m_, b);
  auto candidates = ids(m_.pool().BlockCandidateTransactions());
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_TRUE(candidates[0] == idOf(a) || candidates[0] == idOf(b));
}

TEST_F(SpamSlotTest, FourExtraOutputs) {
  auto outputs = minedSplit(2);
  auto exactly = m_.spend({outputs[0]}, 5, 4 * kCoin);
  auto above = m_.spend({outputs[1]}, 5, 4 * kCoin + 1);
  auto coinbaseInput = m_.spend({m_.take()}, 5, kFee);
  for (const auto& tx : {exactly, above, coinbaseInput}) submit(m_, tx);
  auto candidates = ids(m_.pool().BlockCandidateTransactions());
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates.back(), idOf(exactly)) << "in the slot";
  EXPECT_THAT(candidates,
              testing::UnorderedElementsAre(idOf(exactly), idOf(above), idOf(coinbaseInput)));
}

// Below a coin per extra output beyond two the transaction is dropped from
// the candidates. Acceptance refuses such transactions, so the pool is
// filled directly here.
TEST(BlockCandidateTransactionsTest, SpamIsFiltered) {
  PoolFixture f;
  auto spam = f.tx({f.coin(10 * kCoin)}, {kCoin, kCoin, kCoin, 7 * kCoin - 2 * kCoin + 1});
  spam->Fee = 3 * kCoin - 1;
  auto fair = f.tx({f.coin(10 * kCoin)}, {kCoin, kCoin, kCoin, kCoin});
  fair->Fee = 3 * kCoin + 1;
  for (const auto& tx : {spam, fair}) {
    for (auto& input : tx->Inputs) {
      input.UTXOEntry = consensus::utils::utxo::NewUTXOEntry(10 * kCoin, script(1), false, 5);
    }
    ASSERT_THAT(f.pool().addTransaction(tx, {}, false), IsOk());
  }
  EXPECT_THAT(ids(blockCandidateTransactions(f.state())), testing::ElementsAre(idOf(fair)));
}

TEST(RemoveInvalidTransactionsTest, MissingOutpointsKeepTheChildren) {
  struct tc {
    const char* name;
    bool missingOutpoints;
    bool childStays;
  };
  for (const auto& c : {tc{"missing outpoints", true, true}, tc{"another rule", false, false}}) {
    SCOPED_TRACE(c.name);
    PoolFixture f;
    auto parent = f.tx({f.coin(1'000'000)}, {900'000});
    auto child = f.tx({{idOf(parent), 0}}, {800'000});
    auto unrelated = f.tx({f.coin(1'000'000)}, {900'000});
    for (const auto& tx : {parent, child, unrelated}) {
      ASSERT_THAT(validateAndInsertTransaction(f.state(), tx, false, true), IsOk());
    }
    auto error =
        c.missingOutpoints
            ? consensus::ruleerrors::NewErrMissingTxOut({parent->Inputs[0].PreviousOutpoint})
            : consensus::ruleerrors::ErrScriptValidation();
    consensus::ruleerrors::ErrInvalidTransactionsInNewBlock err(
        {consensus::ruleerrors::InvalidTransaction{
            std::make_shared<DomainTransaction>(parent->Clone()), error}});
    ASSERT_THAT(removeInvalidTransactions(f.state(), err), IsOk());
    EXPECT_FALSE(f.inPool(parent));
    EXPECT_EQ(f.inPool(child), c.childStays);
    EXPECT_TRUE(f.inPool(unrelated));
    EXPECT_EQ(checkConsistency(f.state()), "");
  }
}

}  // namespace
}  // namespace domain::miningmanager::mempool
