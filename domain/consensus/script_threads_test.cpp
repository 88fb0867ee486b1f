// Blocks whose scripts are checked on several threads end exactly as when
// they are checked in order on one: the same status for every block, the
// same virtual and the same UTXO set, also for blocks with a bad signature in
// a late input of a late transaction.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

namespace externalapi = model::externalapi;
using externalapi::BlockStatus;
using testharness::Harness;
using testharness::HarnessOptions;
using util::testutil::IsOk;
using TxPtr = std::shared_ptr<DomainTransaction>;

DomainHash hashOf(const DomainBlock& block) { return utils::consensushashing::BlockHash(block); }

std::vector<externalapi::OutpointAndUTXOEntryPair> take(
    std::vector<externalapi::OutpointAndUTXOEntryPair>& pool, std::size_t count) {
  count = std::min(count, pool.size());
  std::vector<externalapi::OutpointAndUTXOEntryPair> taken(pool.begin(),
                                                           pool.begin() + static_cast<long>(count));
  pool.erase(pool.begin(), pool.begin() + static_cast<long>(count));
  return taken;
}

// The block with one signature byte of the last input of transaction
// `txIndex` flipped, and its hash merkle root made to match again.
DomainBlock withBadSignature(const DomainBlock& block, std::size_t txIndex) {
  DomainBlock bad = block;
  auto tx = std::make_shared<DomainTransaction>(block.Transactions[txIndex]->Clone());
  auto& script = tx->Inputs.back().SignatureScript;
  // A push of the 64-byte signature and its hash type: a byte well inside
  // the signature.
  script.at(10) ^= 0x01;
  bad.Transactions[txIndex] = tx;
  auto header = block.Header->ToMutable();
  header->SetHashMerkleRoot(utils::merkle::CalculateHashMerkleRoot(bad.Transactions));
  bad.Header = header->ToImmutable();
  return bad;
}

HarnessOptions withThreads(std::uint32_t threads) {
  HarnessOptions options;
  options.withEvents = false;
  options.scriptCheckThreads = threads;
  return options;
}

TEST(ScriptThreadsTest, ParallelChecksAgreeWithSerialBlockForBlock) {
  Harness serial(withThreads(1));
  Harness parallel(withThreads(4));
  parallel.Clock().Set(serial.Clock().Now().UnixMilliseconds());

  std::size_t blocks = 0, disqualified = 0, spends = 0;
  for (int step = 0; blocks < 160; ++step) {
    const std::size_t width = 1 + static_cast<std::size_t>(step % 3);
    auto pool = serial.Spendable();
    ASSERT_THAT(pool, IsOk());
    std::vector<std::vector<TxPtr>> transactions(width);
    for (auto& blockTransactions : transactions) {
      // Several transactions of one to three inputs each.
      for (std::size_t t = 0; t < 6 && !pool->empty(); ++t) {
        blockTransactions.push_back(std::make_shared<DomainTransaction>(
            serial.Spend(take(*pool, 1 + (t + static_cast<std::size_t>(step)) % 3), 2, 50)));
        ++spends;
      }
    }
    auto built = serial.BuildWide(transactions);
    ASSERT_THAT(built, IsOk()) << "step " << step;
    parallel.Clock().Set(serial.Clock().Now().UnixMilliseconds());
    for (std::size_t b = 0; b < built->size(); ++b) {
      DomainBlock block = (*built)[b];
      // Every fifth step, a bad signature in the last input of a late
      // transaction of the first block, and in the step after, one in each
      // of two late transactions.
      const std::size_t txs = block.Transactions.size();
      if (b == 0 && step % 5 == 3 && txs >= 4) block = withBadSignature(block, txs - 2);
      if (b == 0 && step % 5 == 4 && txs >= 4) {
        block = withBadSignature(withBadSignature(block, txs - 1), txs - 3);
      }
      const auto blockHash = hashOf(block);
      auto serialInsert = serial.Insert(block);
      auto parallelInsert = parallel.Insert(block);
      ASSERT_EQ(serialInsert.has_value(), parallelInsert.has_value())
          << "step " << step << ": "
          << (serialInsert.has_value() ? parallelInsert.error().Message()
                                       : serialInsert.error().Message());
      if (!serialInsert.has_value()) {
        EXPECT_EQ(serialInsert.error().Message(), parallelInsert.error().Message());
      }
      auto serialStatus = serial.Status(blockHash);
      auto parallelStatus = parallel.Status(blockHash);
      ASSERT_THAT(serialStatus, IsOk());
      ASSERT_THAT(parallelStatus, IsOk());
      EXPECT_EQ(*serialStatus, *parallelStatus) << "step " << step << " block " << b;
      if (*serialStatus == BlockStatus::StatusDisqualifiedFromChain) ++disqualified;
      ++blocks;
    }
    auto serialParents = serial.VirtualParents();
    auto parallelParents = parallel.VirtualParents();
    ASSERT_THAT(serialParents, IsOk());
    ASSERT_THAT(parallelParents, IsOk());
    EXPECT_EQ(*serialParents, *parallelParents) << "step " << step;
  }
  EXPECT_GT(spends, 500u);
  EXPECT_GT(disqualified, 5u);

  auto serialSet = serial.VirtualUTXOSet();
  auto parallelSet = parallel.VirtualUTXOSet();
  ASSERT_THAT(serialSet, IsOk());
  ASSERT_THAT(parallelSet, IsOk());
  EXPECT_EQ(*serialSet, *parallelSet);
  auto serialChain = serial.SelectedChain();
  auto parallelChain = parallel.SelectedChain();
  ASSERT_THAT(serialChain, IsOk());
  ASSERT_THAT(parallelChain, IsOk());
  EXPECT_EQ(*serialChain, *parallelChain);
}

}  // namespace
}  // namespace domain::consensus
