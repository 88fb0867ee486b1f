#include "domain/consensus/factory.h"

#include <gtest/gtest.h>

#include "domain/consensus/consensus_impl.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/testutil/result_matchers.h"

namespace domain::consensus {
namespace {

using model::externalapi::BlockStatus;
using testharness::Backing;
using testharness::Harness;
using testharness::HarnessOptions;
using util::testutil::IsOk;

TEST(NewConsensusTest, AFreshDatabaseGetsTheGenesisValidAndTheVirtualOnIt) {
  Harness h;
  auto status = h.Status(h.GenesisHash());
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(*status, BlockStatus::StatusUTXOValid);
  auto parents = h.VirtualParents();
  ASSERT_THAT(parents, IsOk());
  EXPECT_EQ(*parents, std::vector<DomainHash>{h.GenesisHash()});
  auto tips = h.Tips();
  ASSERT_THAT(tips, IsOk());
  EXPECT_EQ(*tips, std::vector<DomainHash>{h.GenesisHash()});
}

}  // namespace
}  // namespace domain::consensus

namespace domain::consensus {
namespace {

TEST(HarnessSmokeTest, MinesAChainWithASpend) {
  Harness h;
  for (int i = 0; i < 15; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk()) << i;
  auto spendable = h.Spendable();
  ASSERT_THAT(spendable, IsOk());
  ASSERT_FALSE(spendable->empty());
  auto tx = std::make_shared<DomainTransaction>(h.Spend({spendable->front()}, 2, 100));
  ASSERT_THAT(h.MineAndInsert({tx}), IsOk());
  ASSERT_THAT(h.MineAndInsert(), IsOk());
  auto set = h.VirtualUTXOSet();
  auto oracle = h.ReplayOracle();
  ASSERT_THAT(set, IsOk());
  ASSERT_THAT(oracle, IsOk());
  EXPECT_EQ(*set, *oracle);
  EXPECT_EQ(set->count(
                model::externalapi::DomainOutpoint{utils::consensushashing::TransactionID(*tx), 1}),
            1u);
}

}  // namespace
}  // namespace domain::consensus
