/*
 * Tests the mempool through its public calls, with a fake consensus behind it. Each test builds
 * its transactions with builder_, whose own pools stay unused, and submits them to mempool_. Coins
 * are registered directly with the fake, so a transaction spending one is complete at once, while
 * one spending a parent that was not submitted becomes an orphan. The tests cover the pool
 * selection flags, the lookups by address, the independence of returned transactions, removal and
 * the dust limit.
 */
#include "domain/miningmanager/mempool/mempool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/miningmanager/mempool/pool_test_support.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager::mempool {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
using util::testutil::IsOk;

// The locked mempool over the fake facade.
class MempoolTest : public testing::Test {
 protected:
  // The mempool's consensus reference points at slot_, so slot_ must be declared before mempool_:
  // it is then built earlier and destroyed later.
  MempoolTest()
      : consensus_(std::make_shared<FakeConsensus>()),
        slot_(consensus_),
        builder_(testConfig()),
        mempool_(New(testConfig(), consensusreference::ConsensusReference(&slot_),
                     std::make_shared<util::mstime::ManualClock>(1'700'000'000'000))) {}

  // A coin of the fake's UTXO set, worth 1,000,000.
  DomainOutpoint coin() {
    // The funding transaction is never submitted; only its ID and output script are used, to give
    // the fake's UTXO entry an outpoint.
    auto funding = builder_.tx({}, {1'000'000});
    DomainOutpoint outpoint{idOf(funding), 0};
    consensus_->AddUTXO(outpoint, consensus::utils::utxo::NewUTXOEntry(
                                      1'000'000, funding->Outputs[0].ScriptPublicKey, false, 1));
    return outpoint;
  }

  std::shared_ptr<FakeConsensus> consensus_;
  consensusreference::ConsensusSlot slot_;
  PoolFixture builder_;  // only builds transactions
  std::unique_ptr<mempool> mempool_;
};

TEST_F(MempoolTest, QueriesOfEmptySelections) {
  // One transaction is in the pool, so the empty answers below come from the flags and not from an
  // empty mempool.
  auto pooled = builder_.tx({coin()}, {900'000});
  ASSERT_THAT(mempool_->ValidateAndInsertTransaction(pooled, false, true), IsOk());
  EXPECT_EQ(mempool_->TransactionCount(false, false), 0u);
  auto all = mempool_->AllTransactions(false, false);
  EXPECT_TRUE(all.TransactionPoolTransactions.empty());
  EXPECT_TRUE(all.OrphanPoolTransactions.empty());

  auto missing = mempool_->GetTransaction(idOf(builder_.tx({}, {1})), true, true);
  EXPECT_EQ(missing.Transaction, nullptr);
  // Found has to be read first: IsOrphan is true here although neither pool has the transaction.
  EXPECT_FALSE(missing.Found);
  EXPECT_TRUE(missing.IsOrphan) << "the orphan pool was searched";
}

TEST_F(MempoolTest, QueriesOverBothPools) {
  auto pooled = builder_.tx({coin()}, {900'000});
  // Built but not submitted, so the orphan's input is known neither to the pool nor to the
  // consensus.
  auto parent = builder_.tx({coin()}, {900'000});
  auto orphan = builder_.tx({{idOf(parent), 0}}, {800'000});
  ASSERT_THAT(mempool_->ValidateAndInsertTransaction(pooled, false, true), IsOk());
  ASSERT_THAT(mempool_->ValidateAndInsertTransaction(orphan, false, true), IsOk());

  EXPECT_EQ(mempool_->TransactionCount(true, false), 1u);
  EXPECT_EQ(mempool_->TransactionCount(false, true), 1u);
  EXPECT_EQ(mempool_->TransactionCount(true, true), 2u);

  auto inPool = mempool_->GetTransaction(idOf(pooled), true, true);
  EXPECT_TRUE(inPool.Found);
  EXPECT_FALSE(inPool.IsOrphan);
  auto asOrphan = mempool_->GetTransaction(idOf(orphan), true, true);
  EXPECT_TRUE(asOrphan.Found);
  EXPECT_TRUE(asOrphan.IsOrphan);
  // With the orphan pool left out of the search, the same ID is not found.
  EXPECT_FALSE(mempool_->GetTransaction(idOf(orphan), true, false).Found);

  auto all = mempool_->AllTransactions(true, true);
  ASSERT_EQ(all.TransactionPoolTransactions.size(), 1u);
  ASSERT_EQ(all.OrphanPoolTransactions.size(), 1u);
  EXPECT_EQ(idOf(all.TransactionPoolTransactions[0]), idOf(pooled));
  EXPECT_EQ(idOf(all.OrphanPoolTransactions[0]), idOf(orphan));

  auto byAddress = mempool_->GetTransactionsByAddresses(true, true);
  ASSERT_THAT(byAddress, IsOk());
  // The pool's sending map first, the orphans' third.
  ASSERT_EQ(byAddress->SendingInTransactionPool.size(), 1u);
  EXPECT_EQ(idOf(byAddress->SendingInTransactionPool.begin()->second), idOf(pooled));
  ASSERT_EQ(byAddress->ReceivingInTransactionPool.size(), 1u);
  // The maps are keyed by the string form of the script; the receiving side takes it from the
  // transaction's outputs, which an orphan has as well. The sending side needs the entry of the
  // spent output.
  EXPECT_EQ(
      byAddress->ReceivingInTransactionPool.count(pooled->Outputs[0].ScriptPublicKey.String()), 1u);
  EXPECT_TRUE(byAddress->SendingInOrphanPool.empty()) << "its one input has no entry yet";
  ASSERT_EQ(byAddress->ReceivingInOrphanPool.size(), 1u);
  EXPECT_EQ(idOf(byAddress->ReceivingInOrphanPool.begin()->second), idOf(orphan));

  auto poolOnly = mempool_->GetTransactionsByAddresses(true, false);
  ASSERT_THAT(poolOnly, IsOk());
  EXPECT_TRUE(poolOnly->ReceivingInOrphanPool.empty());
}

// Collects a transaction from four calls (insertion, lookup, listing and block candidates),
// damages each one, and then reads the pool again.
TEST_F(MempoolTest, EverythingHandedOutIsACopy) {
  auto pooled = builder_.tx({coin()}, {900'000});
  const auto id = idOf(pooled);
  auto accepted = mempool_->ValidateAndInsertTransaction(pooled, false, true);
  ASSERT_THAT(accepted, IsOk());
  std::vector<std::shared_ptr<DomainTransaction>> handedOut{
      accepted->front(), mempool_->GetTransaction(id, true, false).Transaction,
      mempool_->AllTransactions(true, false).TransactionPoolTransactions.front(),
      mempool_->BlockCandidateTransactions().front()};
  for (auto& tx : handedOut) {
    ASSERT_NE(tx, nullptr);
    EXPECT_NE(tx.get(), pooled.get());
    // Changes a value inside one list and empties the other, so a copy that still shared either
    // with the pool would show up below.
    tx->Outputs[0].Value = 1;
    tx->Inputs.clear();
  }
  auto again = mempool_->GetTransaction(id, true, false).Transaction;
  EXPECT_EQ(again->Outputs[0].Value, 900'000u);
  EXPECT_EQ(again->Inputs.size(), 1u);
}

TEST_F(MempoolTest, RemoveTransactionAndDust) {
  auto parent = builder_.tx({coin()}, {900'000});
  auto child = builder_.tx({{idOf(parent), 0}}, {800'000});
  ASSERT_THAT(mempool_->ValidateAndInsertTransaction(parent, false, true), IsOk());
  ASSERT_THAT(mempool_->ValidateAndInsertTransaction(child, false, true), IsOk());
  ASSERT_THAT(mempool_->RemoveTransaction(idOf(parent), true), IsOk());
  // Counting both pools shows that the child left with its parent and was not turned into an
  // orphan.
  EXPECT_EQ(mempool_->TransactionCount(true, true), 0u);
  ASSERT_THAT(mempool_->RemoveTransaction(idOf(parent), true), IsOk()) << "no longer there";
  mempool_->InspectForTesting([](MempoolState& state) { EXPECT_EQ(checkConsistency(state), ""); });

  // The two sides of the limit: under testConfig() and with this script, 599 is dust and 600 is
  // not.
  EXPECT_TRUE(mempool_->IsTransactionOutputDust({599, script(1)}));
  EXPECT_FALSE(mempool_->IsTransactionOutputDust({600, script(1)}));
}

}  // namespace
}  // namespace domain::miningmanager::mempool
