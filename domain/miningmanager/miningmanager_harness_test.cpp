// The mining manager over the real consensus and mempool: templates built
// from signed pool transactions are blocks the consensus accepts, also once
// rewritten for another miner, and a pool transaction that a block made
// invalid behind the mempool's back is dropped by the build.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/miningmanager/factory.h"
#include "domain/miningmanager/mempool/config.h"
#include "domain/miningmanager/testsupport/fakes.h"
#include "util/testutil/result_matchers.h"

namespace domain::miningmanager {
namespace {

using namespace testsupport;  // NOLINT: test-only helpers
namespace testharness = consensus::testharness;
using util::testutil::IsOk;

constexpr std::uint64_t kFee = 100'000;

template <typename T>
std::shared_ptr<T> unowned(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

testharness::HarnessOptions withMaxBlockMass(std::uint64_t maxBlockMass) {
  testharness::HarnessOptions options;
  if (maxBlockMass != 0) options.params.MaxBlockMass = maxBlockMass;
  return options;
}

class MiningHarness {
 public:
  // `maxBlockMass` 0 keeps the network's.
  explicit MiningHarness(std::uint64_t maxBlockMass = 0)
      : harness_(withMaxBlockMass(maxBlockMass)),
        slot_(unowned<consensus::model::externalapi::Consensus>(harness_.Consensus())),
        monotonic_(std::make_shared<ManualMonotonicClock>()) {
    mempool::Config config = mempool::DefaultConfig(harness_.Params());
    config.AcceptNonStandard = false;
    Options options;
    options.clock = unowned<const util::mstime::Clock>(harness_.Clock());
    options.monotonicClock = monotonic_;
    manager_ = NewMiningManager(consensusreference::ConsensusReference(&slot_), harness_.Params(),
                                config, options);
    for (int i = 0; i < 35; ++i) {
      auto block = harness_.MineAndInsert();
      QEL_CHECK(block.has_value(), "cannot mine: %s", block.error().Message());
    }
  }

  testharness::Harness& harness() { return harness_; }
  MiningManager& manager() { return *manager_; }

  // `count` signed transactions of the wallet's spendable outputs, fees
  // from kFee to 5 kFee, all accepted into the pool.
  std::vector<TxPtr> fill(std::size_t count) {
    auto spendable = harness_.Spendable();
    QEL_CHECK(spendable.has_value(), "%s", spendable.error().Message());
    std::vector<TxPtr> accepted;
    for (const auto& pair : *spendable) {
      if (accepted.size() == count) break;
      if (!used_.insert(pair.Outpoint).second) continue;
      auto tx = std::make_shared<DomainTransaction>(
          harness_.Spend({pair}, 1, kFee * (1 + accepted.size() % 5)));
      auto r = manager_->ValidateAndInsertTransaction(tx, true, false);
      QEL_CHECK(r.has_value(), "refused: %s", r.error().Message());
      accepted.push_back(tx);
    }
    QEL_CHECK(accepted.size() == count, "only %d spendable outputs", accepted.size());
    return accepted;
  }

  std::set<DomainTransactionID> poolIDs() {
    std::set<DomainTransactionID> ids;
    for (const auto& tx : manager_->AllTransactions(true, false).TransactionPoolTransactions) {
      ids.insert(idOf(*tx));
    }
    return ids;
  }

 private:
  testharness::Harness harness_;
  consensusreference::ConsensusSlot slot_;
  std::shared_ptr<ManualMonotonicClock> monotonic_;
  std::unique_ptr<MiningManager> manager_;
  std::set<consensus::model::externalapi::DomainOutpoint> used_;
};

// What every template must be: pool transactions only, after the coinbase,
// grouped by ascending subnetwork, within the mass limit; the consensus
// takes it as a miner submits it (the spent entries are not sent).
void expectMinable(MiningHarness& m, const DomainBlock& block,
                   const std::set<DomainTransactionID>& pool) {
  ASSERT_FALSE(block.Transactions.empty());
  std::uint64_t mass = 0;
  for (std::size_t i = 1; i < block.Transactions.size(); ++i) {
    const auto& tx = *block.Transactions[i];
    EXPECT_TRUE(pool.contains(idOf(tx))) << "not a pool transaction: " << idOf(tx).String();
    mass += tx.Mass;
    if (i > 1) {
      EXPECT_FALSE(consensus::utils::subnetworks::Less(tx.SubnetworkID,
                                                       block.Transactions[i - 1]->SubnetworkID));
    }
  }
  EXPECT_LE(mass, m.harness().Params().MaxBlockMass);
  EXPECT_THAT(m.harness().Insert(testharness::AsReceived(block)), IsOk());
}

TEST(MiningManagerHarnessTest, TemplatesOfSignedPoolTransactionsAreAccepted) {
  MiningHarness m;
  m.fill(12);
  const auto pool = m.poolIDs();
  auto got = m.manager().GetBlockTemplate(m.harness().CoinbaseData());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Block->Transactions.size(), 13u);
  expectMinable(m, *got->Block, pool);
  // Handed to the mempool as a relay flow would, the block empties it.
  ASSERT_THAT(m.manager().HandleNewBlockTransactions(got->Block->Transactions), IsOk());
  EXPECT_EQ(m.manager().TransactionCount(true, true), 0u);
}

TEST(MiningManagerHarnessTest, ASmallMassLimitTakesOnlyWhatFits) {
  // Room for about three of the transactions.
  MiningHarness probe;
  const std::uint64_t txMass = [&] {
    probe.fill(1);
    return probe.manager().AllTransactions(true, false).TransactionPoolTransactions[0]->Mass;
  }();
  MiningHarness m(3 * txMass + txMass / 2);
  m.fill(10);
  auto got = m.manager().GetBlockTemplate(m.harness().CoinbaseData());
  ASSERT_THAT(got, IsOk());
  EXPECT_GE(got->Block->Transactions.size(), 2u);
  EXPECT_LE(got->Block->Transactions.size(), 4u);
  expectMinable(m, *got->Block, m.poolIDs());
}

TEST(MiningManagerHarnessTest, ATemplateRewrittenForAnotherMinerIsAcceptedAndPaysIt) {
  MiningHarness m;
  // More parallel blocks than K, so the next block merges red ones and its
  // coinbase pays a red reward to its own miner.
  auto wide = m.harness().BuildWide(std::vector<std::vector<TxPtr>>(9));
  ASSERT_THAT(wide, IsOk());
  for (const auto& block : *wide) ASSERT_THAT(m.harness().Insert(block), IsOk());
  m.fill(4);
  const auto pool = m.poolIDs();

  const DomainCoinbaseData other = coinbaseData(0x5a, 32, {9, 9});
  auto probe = m.harness().Consensus().BuildBlockTemplate(other, {});
  ASSERT_THAT(probe, IsOk());
  ASSERT_TRUE(probe->CoinbaseHasRedReward) << "the DAG has no red blocks to merge";

  auto cached = m.manager().GetBlockTemplate(m.harness().CoinbaseData());
  ASSERT_THAT(cached, IsOk());
  auto modified = m.manager().GetBlockTemplate(other);
  ASSERT_THAT(modified, IsOk());
  ASSERT_NE(modified->Block, cached->Block);
  const auto& coinbase = *modified->Block->Transactions[0];
  EXPECT_EQ(payloadScript(coinbase), other.ScriptPublicKey.Script);
  EXPECT_EQ(coinbase.Outputs.back().ScriptPublicKey, other.ScriptPublicKey);
  EXPECT_EQ(payloadScript(*cached->Block->Transactions[0]), m.harness().WalletScript().Script);
  expectMinable(m, *modified->Block, pool);
  expectMinable(m, *cached->Block, pool);
}

TEST(MiningManagerHarnessTest, APoolTransactionABlockMadeInvalidIsDroppedByTheBuild) {
  MiningHarness m;
  auto txs = m.fill(3);
  // A block, not handed to the mempool, spends the first one's input
  // another way.
  auto spendable = m.harness().Spendable();
  ASSERT_THAT(spendable, IsOk());
  const auto& spent = txs[0]->Inputs[0].PreviousOutpoint;
  std::optional<consensus::model::externalapi::OutpointAndUTXOEntryPair> input;
  for (const auto& pair : *spendable) {
    if (pair.Outpoint == spent) input = pair;
  }
  ASSERT_TRUE(input.has_value());
  auto doubleSpend = std::make_shared<DomainTransaction>(m.harness().Spend({*input}, 2, kFee));
  ASSERT_THAT(m.harness().MineAndInsert({doubleSpend}), IsOk());
  m.manager().ClearBlockTemplate();

  auto got = m.manager().GetBlockTemplate(m.harness().CoinbaseData());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Block->Transactions.size(), 3u);
  EXPECT_FALSE(m.manager().GetTransaction(idOf(*txs[0]), true, true).Found);
  EXPECT_TRUE(m.manager().GetTransaction(idOf(*txs[1]), true, true).Found);
  expectMinable(m, *got->Block, m.poolIDs());
}

}  // namespace
}  // namespace domain::miningmanager
