#include "domain/miningmanager/mempool/check_transaction_standard.h"

#include <gtest/gtest.h>

#include <chrono>

#include "domain/consensus/utils/txscript/opcode.h"
#include "domain/miningmanager/mempool/config.h"
#include "domain/miningmanager/mempool/pool_test_support.h"

namespace domain::miningmanager::mempool {
namespace {

using consensus::model::externalapi::DomainTransactionOutput;
using consensus::model::externalapi::ScriptPublicKey;
namespace txscript = consensus::utils::txscript;

ScriptPublicKey scriptOfLength(std::size_t length) {
  // A push of length - 2 bytes then OP_CHECKSIG (spendable; its form plays
  // no part in dust).
  std::vector<std::uint8_t> bytes(length, 0x01);
  bytes[0] = static_cast<std::uint8_t>(length - 2);
  bytes[length - 1] = txscript::OpCheckSig;
  return ScriptPublicKey{bytes, 0};
}

TEST(CheckTransactionStandardTest, Dust) {
  struct tc {
    const char* name;
    std::uint64_t value;
    ScriptPublicKey script;
    std::uint64_t minimumRelayFee;
    bool dust;
  };
  const tc cases[] = {
      // 3 × 34 + 498 = 600.
      {"599 to 34 bytes", 599, scriptOfLength(34), 1000, true},
      {"600 to 34 bytes", 600, scriptOfLength(34), 1000, false},
      {"unspendable, however large", 1'000'000'000, ScriptPublicKey{{txscript::OpReturn}, 0}, 1000,
       true},
      {"no minimum fee", 0, scriptOfLength(34), 0, false},
      // value × 1000 wraps 64 bits here; the product must not.
      {"large value", 20'000'000'000'000'000, scriptOfLength(34), 1000, false},
      {"large value against a large fee setting", 20'000'000'000'000'000, scriptOfLength(34),
       40'000'000'000'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = testsupport::testConfig();
    config.MinimumRelayTransactionFee = c.minimumRelayFee;
    EXPECT_EQ(isTransactionOutputDust(DomainTransactionOutput{c.value, c.script}, config), c.dust);
  }
}

TEST(CheckTransactionStandardTest, MinimumRelayFee) {
  struct tc {
    std::uint64_t mass;
    std::uint64_t setting;
    std::uint64_t fee;
  };
  const tc cases[] = {
      {2000, 1000, 2000},
      {999, 1000, 999},
      {1, 999, 999},  // 999 / 1000 truncates to 0: the setting itself
      {0, 1000, 1000},
      {1000, 0, 0},
      // mass × setting wraps 64 bits; the minimum is capped at the largest
      // amount.
      {100'000, 1'000'000'000'000'000'000, maxTeph},
      {1'000'000, 50'000'000'000'000, 50'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mass << " × " << c.setting);
    Config config = testsupport::testConfig();
    config.MinimumRelayTransactionFee = c.setting;
    EXPECT_EQ(minimumRequiredTransactionRelayFee(c.mass, config), c.fee);
  }
}

TEST(ConfigTest, DefaultsScaleByTheBlockTime) {
  using namespace std::chrono_literals;
  struct tc {
    std::chrono::nanoseconds targetTime;
    std::uint64_t expire;
    std::uint64_t scan;
  };
  const tc cases[] = {{1s, 60, 10}, {100ms, 6, 1}, {1ms, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targetTime.count());
    dagconfig::Params params = dagconfig::DevnetParams();
    params.TargetTimePerBlock = c.targetTime;
    params.RelayNonStdTxs = true;
    const Config config = DefaultConfig(params);
    EXPECT_EQ(config.MaximumTransactionCount, 1'000'000u);
    EXPECT_EQ(config.TransactionExpireIntervalDAAScore, c.expire);
    EXPECT_EQ(config.TransactionExpireScanIntervalDAAScore, c.scan);
    EXPECT_EQ(config.TransactionExpireScanIntervalSeconds, 10u);
    EXPECT_EQ(config.OrphanExpireIntervalDAAScore, c.expire);
    EXPECT_EQ(config.OrphanExpireScanIntervalDAAScore, c.scan);
    EXPECT_EQ(config.MaximumOrphanTransactionMass, 100'000u);
    EXPECT_EQ(config.MaximumOrphanTransactionCount, 50u);
    EXPECT_TRUE(config.AcceptNonStandard);
    EXPECT_EQ(config.MinimumRelayTransactionFee, 1000u);
    EXPECT_EQ(config.MinimumStandardTransactionVersion, 0);
    EXPECT_EQ(config.MaximumStandardTransactionVersion, 0);
  }
}

}  // namespace
}  // namespace domain::miningmanager::mempool
