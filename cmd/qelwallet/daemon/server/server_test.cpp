// The daemon's small rules: derivation paths, spendability at the maturity
// edge, and the listen addresses it accepts.

#include "cmd/qelwallet/daemon/server/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/consensus/utils/utxo/utxo.h"

namespace cmd::qelwallet::daemon::server {
namespace {

TEST(DaemonRulesTest, WalletAddressPath) {
  struct pathCase {
    walletAddress address;
    std::size_t keys;
    std::string want;
  };
  // The key count, not the cosigner index, picks the form: with 0 or 1 keys, cosigner 3 is left
  // out and {7, 3, internal} still gives "m/1/7". With two keys, {7, 3, external} gives "m/3/0/7":
  // cosigner, chain, index. The largest index must print unsigned.
  const std::vector<pathCase> cases = {
      {{7, 0, kInternalKeychain}, 1, "m/1/7"},
      {{7, 3, kInternalKeychain}, 1, "m/1/7"},
      {{0, 0, kExternalKeychain}, 0, "m/0/0"},
      {{7, 3, kExternalKeychain}, 2, "m/3/0/7"},
      {{4294967295u, 1, kInternalKeychain}, 3, "m/1/1/4294967295"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walletAddressPath(c.address, c.keys), c.want);
  }
}

TEST(DaemonRulesTest, SpendableStrictlyAfterMaturity) {
  struct spendCase {
    bool coinbase;
    std::uint64_t blockDAAScore;
    std::uint64_t virtualDAAScore;
    bool want;
  };
  // The maturity is 100, so a coinbase at score 1000 is still locked at 1100 and spendable at
  // 1101. A non-coinbase entry passes even with the virtual score below its own. In the last case,
  // adding 100 to the block score would wrap to 49 and look long passed, though only 50 has
  // elapsed.
  const std::vector<spendCase> cases = {
      {false, 1000, 0, true},
      {true, 1000, 1100, false},
      {true, 1000, 1101, true},
      {true, 0, 100, false},
      {true, 0, 101, true},
      {true, 0, 0, false},
      // A block score near the top must not wrap into "mature".
      {true, UINT64_MAX - 50, UINT64_MAX, false},
  };
  const domain::consensus::model::externalapi::ScriptPublicKey script{{0x51}, 0};
  for (const auto& c : cases) {
    auto entry =
        domain::consensus::utils::utxo::NewUTXOEntry(5, script, c.coinbase, c.blockDAAScore);
    EXPECT_EQ(isUTXOSpendable(*entry, c.virtualDAAScore, 100), c.want)
        << c.coinbase << " " << c.blockDAAScore << " " << c.virtualDAAScore;
  }
}

TEST(DaemonRulesTest, ListensOnlyOnLoopback) {
  struct listenCase {
    std::string listen;
    bool ok;
  };
  const std::vector<listenCase> cases = {
      {"localhost:8082", true},  {"127.0.0.1:8082", true}, {"127.1.2.3:1", true},
      {"[::1]:8082", true},      {"0.0.0.0:8082", false},  {":8082", false},
      {"[::]:8082", false},      {"10.0.0.1:8082", false}, {"example.com:8082", false},
      {"128.0.0.1:8082", false},
  };
  for (const auto& c : cases) {
    auto result = checkLoopbackListen(c.listen);
    EXPECT_EQ(static_cast<bool>(result), c.ok) << c.listen;
    // The refusal must quote the address as given, port included.
    if (!result) {
      EXPECT_EQ(result.error().Message(),
                "the wallet daemon listens only on loopback addresses: " + c.listen);
    }
  }
}

}  // namespace
}  // namespace cmd::qelwallet::daemon::server
