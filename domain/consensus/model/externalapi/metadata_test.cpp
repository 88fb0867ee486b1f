/*
 * Checks the small value types that describe blocks: status names, parents per level, block info,
 * templates and acceptance data. The two clone tests change the copy and then look at the
 * original, so a clone that still shared a pointer would be caught.
 */
#include <gtest/gtest.h>

#include "domain/consensus/model/externalapi/acceptancedata.h"
#include "domain/consensus/model/externalapi/blockinfo.h"
#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/externalapi/blockstatus.h"
#include "domain/consensus/model/externalapi/blocktemplate.h"

namespace domain::consensus::model::externalapi {
namespace {

// Sets byte 0 to b and leaves the other 31 bytes zero, so different arguments give different
// hashes.
DomainHash h(std::uint8_t b) { return DomainHash(HashArray{b}); }

TEST(BlockStatusTest, Strings) {
  struct Case {
    int value;
    std::string text;
  };
  // The last value, 5, has no name and must give empty text. The values are held as int so that it
  // can be listed at all.
  const Case cases[] = {
      {0, "Invalid"},    {1, "Valid"}, {2, "UTXOPendingVerification"}, {3, "DisqualifiedFromChain"},
      {4, "HeaderOnly"}, {5, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<BlockStatus>(c.value)), c.text) << c.value;
  }
}

TEST(BlockLevelParentsTest, EqualIsOrderFreeAndOneDirectional) {
  EXPECT_TRUE(BlockLevelParents({h(1), h(2)}).Equal(BlockLevelParents({h(2), h(1)})));
  // Equal behaves as "same count, and each parent on the left occurs on the right": {1, 1} matches
  // {1, 2} because 1 is found twice, while the reverse fails because 2 is not in {1, 1}. With
  // duplicates, swapping the operands can change the answer.
  EXPECT_TRUE(BlockLevelParents({h(1), h(1)}).Equal(BlockLevelParents({h(1), h(2)})));
  EXPECT_FALSE(BlockLevelParents({h(1), h(2)}).Equal(BlockLevelParents({h(1), h(1)})));
  EXPECT_FALSE(BlockLevelParents({h(1)}).Equal(BlockLevelParents({h(1), h(2)})));
  EXPECT_TRUE(BlockLevelParents({h(1), h(2)}).Contains(h(2)));
  EXPECT_FALSE(BlockLevelParents({h(1), h(2)}).Contains(h(3)));
}

TEST(BlockLevelParentsTest, ParentsEqualNeedsTheSameLevelCount) {
  // The first list is a prefix of the second, so only the level count tells them apart.
  std::vector<BlockLevelParents> one{BlockLevelParents({h(1)})};
  std::vector<BlockLevelParents> two{BlockLevelParents({h(1)}), BlockLevelParents({h(2)})};
  EXPECT_TRUE(ParentsEqual(one, one));
  EXPECT_FALSE(ParentsEqual(one, two));
}

TEST(BlockInfoTest, HasHeaderAndBody) {
  BlockInfo info;
  EXPECT_FALSE(info.HasHeader());
  EXPECT_FALSE(info.HasBody());
  info.Exists = true;
  info.BlockStatus = BlockStatus::StatusHeaderOnly;
  EXPECT_TRUE(info.HasHeader());
  EXPECT_FALSE(info.HasBody());
  info.BlockStatus = BlockStatus::StatusUTXOValid;
  EXPECT_TRUE(info.HasBody());
  // Exists is still true here, so it is the status alone that takes the header away.
  info.BlockStatus = BlockStatus::StatusInvalid;
  EXPECT_FALSE(info.HasHeader());
}

TEST(DomainBlockTemplateTest, CloneIsIndependentOfTheCachedTemplate) {
  auto coinbase = std::make_shared<DomainTransaction>();
  coinbase->Payload = {1, 2};
  DomainBlockTemplate cached;
  cached.Block = std::make_shared<DomainBlock>();
  cached.Block->Transactions.push_back(coinbase);
  cached.CoinbaseData = std::make_shared<DomainCoinbaseData>(DomainCoinbaseData{{{0xac}, 0}, {7}});
  cached.CoinbaseHasRedReward = true;
  DomainBlockTemplate clone = cached.Clone();
  // Reaches through the clone's block into its transaction: copying just the list of pointers
  // would grow the original payload from 2 bytes to 3.
  clone.Block->Transactions[0]->Payload.push_back(3);
  clone.CoinbaseData->ExtraData.clear();
  EXPECT_EQ(coinbase->Payload.size(), 2u);
  EXPECT_EQ(cached.CoinbaseData->ExtraData.size(), 1u);
  EXPECT_TRUE(clone.CoinbaseHasRedReward);
  EXPECT_TRUE(cached.CoinbaseData->Equal(DomainCoinbaseData{{{0xac}, 0}, {7}}));
  // Differs from the cached data only in the number beside 0xac, 1 against 0, so Equal must
  // compare that field too.
  EXPECT_FALSE(cached.CoinbaseData->Equal(DomainCoinbaseData{{{0xac}, 1}, {7}}));
}

TEST(AcceptanceDataTest, CloneEqualsAndIsDeep) {
  auto tx = std::make_shared<TransactionAcceptanceData>();
  tx->Transaction = std::make_shared<DomainTransaction>();
  tx->Fee = 3;
  tx->IsAccepted = true;
  auto block = std::make_shared<BlockAcceptanceData>();
  block->BlockHash = h(1);
  block->TransactionAcceptanceData.push_back(tx);
  AcceptanceData data{block};
  AcceptanceData copy = CloneAcceptanceData(data);
  // The copy holds different pointers, so equality has to follow them and compare contents.
  EXPECT_TRUE(AcceptanceDataEqual(data, copy));
  // Changes the copy three pointers down: block record, transaction record, transaction. Each of
  // them must have been cloned for tx, which data still refers to, to keep its empty payload.
  copy[0]->TransactionAcceptanceData[0]->Transaction->Payload.push_back(1);
  EXPECT_FALSE(AcceptanceDataEqual(data, copy));
  EXPECT_TRUE(tx->Transaction->Payload.empty());
}

}  // namespace
}  // namespace domain::consensus::model::externalapi
