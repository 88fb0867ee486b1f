/*
 * Pins the parameter records of the four networks and the functions computed from them, so a
 * change to a consensus value, port or prefix has to be made here as well. The accessors return
 * references to shared, writable records, so the tests that need other values change a copy and
 * leave the records as built for the rest. Fields equal on every network are checked in one loop,
 * while those that differ sit in tables with one row per network. The depth, address and
 * registration tests then exercise the code that works on these fields.
 */
#include "domain/dagconfig/params.h"

#include <gtest/gtest.h>

#include "util/testutil/result_matchers.h"

namespace domain::dagconfig {
namespace {

using namespace std::chrono_literals;

TEST(ParamsTest, Identity) {
  struct Case {
    // A reference, so the checks read the shared record itself and not a copy of it.
    Params& p;
    const char* name;
    std::uint32_t net;
    const char* rpcPort;
    const char* defaultPort;
    size_t dnsSeeds;
    util::Bech32Prefix prefix;
  };
  const Case cases[] = {
      {MainnetParams(), "qel-mainnet", 0x3ddcf71d, "17110", "17111", 4, util::Bech32PrefixOlvex},
      {TestnetParams(), "velta-testnet-10", 0xddb8af8f, "16210", "16211", 1,
       util::Bech32PrefixOlvexTest},
      {SimnetParams(), "velta-simnet", 0x374dcf1c, "16510", "16511", 0, util::Bech32PrefixOlvexSim},
      {DevnetParams(), "velta-devnet", 0x732d87e1, "16610", "16611", 0, util::Bech32Prefixveltadev},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.Name, c.name);
    EXPECT_EQ(c.p.Net.Value(), c.net);
    EXPECT_EQ(c.p.RPCPort, c.rpcPort);
    EXPECT_EQ(c.p.DefaultPort, c.defaultPort);
    // Only the number of seeds is compared, so replacing one host name by another passes.
    EXPECT_EQ(c.p.DNSSeeds.size(), c.dnsSeeds);
    EXPECT_TRUE(c.p.GRPCSeeds.empty());
    EXPECT_EQ(c.p.Prefix, c.prefix);
  }
}

TEST(ParamsTest, SharedValues) {
  // 2^255 - 1, which is 255 one bits, so a target at the limit still leaves the top bit of a
  // 256-bit number clear.
  const util::bigint::BigInt powMax = (util::bigint::BigInt(1) << 255) - util::bigint::BigInt(1);
  for (Params* p : {&MainnetParams(), &TestnetParams(), &SimnetParams(), &DevnetParams()}) {
    SCOPED_TRACE(p->Name);
    EXPECT_EQ(p->K, 18);
    EXPECT_EQ(p->PowMax, powMax);
    EXPECT_EQ(p->BlockCoinbaseMaturity, 100u);
    EXPECT_EQ(p->SubsidyGenesisReward, 100000000u);
    EXPECT_EQ(p->PreDeflationaryPhaseBaseSubsidy, 1500000000u);
    EXPECT_EQ(p->DeflationaryPhaseBaseSubsidy, 1400000000u);
    EXPECT_EQ(p->TimestampDeviationTolerance, 132);
    EXPECT_EQ(p->DifficultyAdjustmentWindowSize, 2641);
    EXPECT_FALSE(p->RelayNonStdTxs);
    EXPECT_FALSE(p->EnableNonNativeSubnetworks);
    EXPECT_FALSE(p->SkipProofOfWork);
    EXPECT_EQ(p->MaxCoinbasePayloadLength, 204u);
    EXPECT_EQ(p->MaxBlockMass, 500000u);
    EXPECT_EQ(p->MaxBlockParents, 10);
    EXPECT_EQ(p->MassPerTxByte, 1u);
    EXPECT_EQ(p->MassPerScriptPubKeyByte, 10u);
    EXPECT_EQ(p->MassPerSigOp, 1000u);
    EXPECT_EQ(p->MergeSetSizeLimit, 180u);
    EXPECT_EQ(p->CoinbasePayloadScriptPublicKeyMaxLength, 150);
    EXPECT_EQ(p->PruningProofM, 1000u);
    EXPECT_EQ(p->DeflationaryPhaseDaaScore, 15519600u);
    // Counted in blocks, so the time it spans depends on the block rate: one hour at 1 s per
    // block, but 3.6 s at simnet's 1 ms.
    EXPECT_EQ(p->MergeDepth, 3600u);
  }
}

TEST(ParamsTest, PerNetworkValues) {
  struct Case {
    Params& p;
    std::chrono::nanoseconds targetTime;
    std::chrono::nanoseconds finality;
    std::uint64_t ruleChange;
    std::uint64_t minerWindow;
    bool acceptUnroutable;
    std::uint8_t privateKeyID;
    bool disableDifficulty;
    bool disallowOnGenesis;
    int maxBlockLevel;
  };
  // Values follow the field order of Case. Only simnet turns difficulty adjustment off, only
  // devnet accepts unroutable addresses, and only mainnet disallows blocks directly on the genesis
  // and has 225 as its highest block level.
  const Case cases[] = {
      {MainnetParams(), 1s, 86400s, 1916, 2016, false, 128, false, true, 225},
      {TestnetParams(), 1s, 86400s, 1512, 2016, false, 239, false, false, 250},
      {SimnetParams(), 1ms, 60s, 75, 100, false, 100, true, false, 250},
      {DevnetParams(), 1s, 86400s, 1512, 2016, true, 239, false, false, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.Name);
    EXPECT_EQ(c.p.TargetTimePerBlock, c.targetTime);
    EXPECT_EQ(c.p.FinalityDuration, c.finality);
    EXPECT_EQ(c.p.RuleChangeActivationThreshold, c.ruleChange);
    EXPECT_EQ(c.p.MinerConfirmationWindow, c.minerWindow);
    EXPECT_EQ(c.p.AcceptUnroutable, c.acceptUnroutable);
    EXPECT_EQ(c.p.PrivateKeyID, c.privateKeyID);
    EXPECT_EQ(c.p.DisableDifficultyAdjustment, c.disableDifficulty);
    EXPECT_EQ(c.p.DisallowDirectBlocksOnTopOfGenesis, c.disallowOnGenesis);
    EXPECT_EQ(c.p.MaxBlockLevel, c.maxBlockLevel);
  }
}

// With 86400 s of finality at 1 s per block the finality depth is 86400, and the pruning depth is
// 2 x 86400 + 4 x 180 x 18 + 2 x 18 + 2 = 172800 + 12960 + 38 = 185798. Simnet has 60 s at 1 ms,
// so 60000 and 120000 + 12960 + 38 = 132998.
TEST(ParamsTest, Depths) {
  EXPECT_EQ(MainnetParams().FinalityDepth(), 86400u);
  EXPECT_EQ(MainnetParams().PruningDepth(), 185798u);
  EXPECT_EQ(TestnetParams().FinalityDepth(), 86400u);
  EXPECT_EQ(TestnetParams().PruningDepth(), 185798u);
  EXPECT_EQ(DevnetParams().FinalityDepth(), 86400u);
  EXPECT_EQ(DevnetParams().PruningDepth(), 185798u);
  EXPECT_EQ(SimnetParams().FinalityDepth(), 60000u);
  EXPECT_EQ(SimnetParams().PruningDepth(), 132998u);
}

TEST(ParamsTest, DepthsFollowChangedDurations) {
  // A copy, because writing through the reference would change devnet for every later test in the
  // process.
  Params p = DevnetParams();
  p.TargetTimePerBlock = 100ms;
  // 86400 s / 100 ms = 864000; with finality cut to 1 h below, 3600 s / 100 ms = 36000.
  EXPECT_EQ(p.FinalityDepth(), 864000u);
  EXPECT_EQ(p.PruningDepth(), 2 * 864000u + 4 * 180 * 18 + 2 * 18 + 2);
  p.FinalityDuration = 1h;
  EXPECT_EQ(p.FinalityDepth(), 36000u);
}

TEST(ParamsTest, NormalizeRPCServerAddress) {
  EXPECT_EQ(*TestnetParams().NormalizeRPCServerAddress("localhost"), "localhost:16210");
  EXPECT_EQ(*TestnetParams().NormalizeRPCServerAddress("localhost:1234"), "localhost:1234");
  // A bare IPv6 address is bracketed before the port is added, as its own colons would otherwise
  // run into the port separator.
  EXPECT_EQ(*MainnetParams().NormalizeRPCServerAddress("::1"), "[::1]:17110");
  // An address already in brackets but without a port is bracketed a second time, and the result
  // is refused.
  EXPECT_THAT(MainnetParams().NormalizeRPCServerAddress("[::1]"),
              util::testutil::ErrorText("address [[::1]]:17110: missing port in address"));
}

TEST(ParamsTest, RegisterRefusesAKnownNet) {
  for (Params* p : {&MainnetParams(), &TestnetParams(), &SimnetParams(), &DevnetParams()}) {
    auto result = Register(*p);
    // Ends the test on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrDuplicateNet));
    EXPECT_EQ(result.error().Message(), "duplicate Olvex network");
  }
  // Name and ports stay those of devnet, so the success below shows that Net alone decides what
  // counts as a duplicate.
  Params other = DevnetParams();
  other.Net = app::appmessage::OlvexoxaNet(0x01020304);
  // Must come first: this call records 0x01020304, which is why the next two are refused.
  EXPECT_THAT(Register(other), util::testutil::IsOk());
  EXPECT_THAT(Register(other), util::testutil::ErrorIs(ErrDuplicateNet));
  EXPECT_THAT(Register(other), util::testutil::ErrorText("duplicate Olvex network"));
}

}  // namespace
}  // namespace domain::dagconfig
