// The wallet daemon beside a real veltad with its UTXO index, blocks from
// the test miner: address discovery and the keys file, balances as a
// coinbase output matures, a spend waiting in the mempool, a node that goes
// away under the daemon and comes back, and a node without the index.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "cmd/qelwallet/keys/keys.h"
#include "domain/dagconfig/params.h"
#include "test/functional/chain.h"
#include "test/functional/node.h"
#include "test/functional/wallet.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace test::functional {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using util::testutil::IsOk;
namespace rpcclient = infrastructure::network::rpcclient;

const char* const kPassword = "correct horse";
constexpr std::uint64_t kCoinbaseMaturity = 100;

class WalletDaemonOnNode : public ::testing::Test {
 protected:
  util::testutil::TempDir home_{"wallet-daemon"};
  std::unique_ptr<Node> node_;
  std::shared_ptr<rpcclient::RPCClient> rpc_;
  std::unique_ptr<WalletDaemon> daemon_;
  TestWallet wallet_ = SingleKeyWallet(1);

  std::string keysFile() const { return (home_.Dir() / "keys.json").string(); }

  void startNode(NodeOptions options) {
    auto node = Node::Start(std::move(options));
    ASSERT_TRUE(node) << node.error().Message();
    node_ = std::move(*node);
    rpc_ = ConnectRPC(*node_);
    ASSERT_TRUE(rpc_) << node_->Log();
  }

  void createKeysFile() {
    auto created = CreateKeysFile(home_.Path(), keysFile(), wallet_.mnemonics[0], kPassword);
    ASSERT_TRUE(created) << created.error().Message();
  }

  void startDaemon(bool waitSynced = true) {
    WalletDaemonOptions options;
    options.keysFile = keysFile();
    options.rpcServer = node_->RPCAddress();
    options.home = home_.Path();
    options.waitSynced = waitSynced;
    auto daemon = WalletDaemon::Start(options);
    ASSERT_TRUE(daemon) << daemon.error().Message();
    daemon_ = std::move(*daemon);
  }

  std::string address(const std::string& path) const { return wallet_.Address(path).value(); }

  // The index's UTXOs of `address`, once there are `count` of them; more
  // blocks paying elsewhere are mined while they are missing.
  std::vector<app::appmessage::UTXOsByAddressesEntry> waitForUTXOs(const std::string& owner,
                                                                   std::size_t count) {
    for (int block = 0; block < 10; ++block) {
      auto utxos = UTXOsOf(*rpc_, {owner});
      EXPECT_TRUE(utxos) << utxos.error().Message();
      if (!utxos) return {};
      if (utxos->size() >= count) return *utxos;
      auto mined = Mine(*node_, ForeignAddress(), 1);
      EXPECT_TRUE(mined) << mined.error().Message();
      if (!mined) return {};
    }
    ADD_FAILURE() << "no " << count << " UTXOs of " << owner << " after 10 more blocks\n"
                  << node_->Log();
    return {};
  }

  std::uint32_t lastUsedExternalIndexOnDisk() const {
    auto file = cmd::qelwallet::keys::ReadKeysFile(domain::dagconfig::SimnetParams(), keysFile());
    EXPECT_TRUE(file) << file.error().Message();
    return file ? file->LastUsedExternalIndex() : 0;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (daemon_) std::cerr << "--- wallet daemon ---\n" << daemon_->Log() << "\n";
    if (node_) std::cerr << "--- veltad ---\n" << node_->Log() << "\n";
  }
};

// Addresses handed out and found by discovery reach the keys file; a
// coinbase output is pending up to the virtual DAA score of its block plus
// the maturity and available from the next score on; a spend of it that
// waits in the mempool takes it out of the balance before any block.
TEST_F(WalletDaemonOnNode, DiscoveryMaturityAndMempoolSpends) {
  startNode(NodeOptions().WithArgs({"--utxoindex"}));
  if (HasFatalFailure()) return;
  createKeysFile();
  if (HasFatalFailure()) return;
  startDaemon();
  if (HasFatalFailure()) return;

  // Handed out: m/0/1 to m/0/3, listed in order, the index saved at once.
  std::vector<std::string> handedOut;
  for (int i = 1; i <= 3; ++i) {
    auto made = daemon_->NewAddress();
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(*made, address("m/0/" + std::to_string(i)));
    handedOut.push_back(*made);
  }
  auto shown = daemon_->ShowAddresses();
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(*shown, handedOut);
  EXPECT_EQ(lastUsedExternalIndexOnDisk(), 3u);

  // A block paying m/0/7, which the daemon never handed out: discovery finds
  // it and raises the index in memory and on disk.
  const std::string seventh = address("m/0/7");
  ASSERT_THAT(Mine(*node_, seventh, 1), IsOk());
  const auto utxos = waitForUTXOs(seventh, 1);
  ASSERT_EQ(utxos.size(), 1u);
  ASSERT_TRUE(utxos[0].UTXOEntry.has_value());
  const std::uint64_t amount = utxos[0].UTXOEntry->Amount;
  const std::uint64_t blockDAAScore = utxos[0].UTXOEntry->BlockDAAScore;
  ASSERT_TRUE(utxos[0].UTXOEntry->IsCoinbase);

  auto found =
      daemon_->WaitForBalance([&](const auto& b) { return b.available() + b.pending() == amount; });
  ASSERT_TRUE(found) << found.error().Message();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lastUsedExternalIndexOnDisk() != 7 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(lastUsedExternalIndexOnDisk(), 7u);
  shown = daemon_->ShowAddresses();
  ASSERT_TRUE(shown) << shown.error().Message();
  std::vector<std::string> oneToSeven;
  for (int i = 1; i <= 7; ++i) oneToSeven.push_back(address("m/0/" + std::to_string(i)));
  EXPECT_THAT(*shown, ElementsAreArray(oneToSeven));
  auto next = daemon_->NewAddress();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, address("m/0/8"));
  EXPECT_EQ(lastUsedExternalIndexOnDisk(), 8u);

  // Blocks paying elsewhere, in one run up to two scores short of the
  // boundary, then one at a time across it: at every score the balance
  // follows the rule, and both sides of the boundary are seen.
  auto score = VirtualDAAScore(*rpc_);
  ASSERT_TRUE(score) << score.error().Message();
  const std::uint64_t boundary = blockDAAScore + kCoinbaseMaturity;
  if (*score + 2 < boundary) {
    ASSERT_THAT(Mine(*node_, ForeignAddress(), boundary - 2 - *score), IsOk());
  }
  bool sawPendingAtBoundary = false;
  bool sawAvailable = false;
  for (int step = 0; step < 10 && !sawAvailable; ++step) {
    score = VirtualDAAScore(*rpc_);
    ASSERT_TRUE(score) << score.error().Message();
    auto balance = daemon_->GetBalance();
    ASSERT_TRUE(balance) << balance.error().Message();
    SCOPED_TRACE("virtual DAA score " + std::to_string(*score) + ", block DAA score " +
                 std::to_string(blockDAAScore));
    if (*score > boundary) {
      EXPECT_EQ(balance->available(), amount);
      EXPECT_EQ(balance->pending(), 0u);
      sawAvailable = true;
    } else {
      EXPECT_EQ(balance->available(), 0u);
      EXPECT_EQ(balance->pending(), amount);
      if (*score == boundary) sawPendingAtBoundary = true;
      ASSERT_THAT(Mine(*node_, ForeignAddress(), 1), IsOk());
    }
  }
  EXPECT_TRUE(sawPendingAtBoundary);
  ASSERT_TRUE(sawAvailable);

  // Spent by a transaction the node holds in its mempool: gone from the
  // balance at the next refresh, while the index still has it.
  auto spend = SubmitWalletTransaction(*rpc_, wallet_, {{utxos[0], "m/0/7"}},
                                       {{ForeignAddress(), amount - 10000}});
  ASSERT_TRUE(spend) << spend.error().Message();
  auto gone =
      daemon_->WaitForBalance([](const auto& b) { return b.available() == 0 && b.pending() == 0; });
  EXPECT_TRUE(gone) << gone.error().Message();
  auto mempool = MempoolTransactionIDs(*rpc_);
  ASSERT_TRUE(mempool) << mempool.error().Message();
  EXPECT_THAT(*mempool, ::testing::Contains(*spend));
  auto still = UTXOsOf(*rpc_, {seventh});
  ASSERT_TRUE(still) << still.error().Message();
  EXPECT_EQ(still->size(), 1u);
}

// The node stops and starts again on the same folder and ports under a
// running daemon: the daemon warns while it is away, then reconnects and
// reports the balances of the new blocks, without a restart of its own.
TEST_F(WalletDaemonOnNode, NodeRestartedUnderARunningDaemon) {
  util::testutil::TempDir appDir("veltad-restart");
  const int p2pPort = util::testutil::FreeLoopbackPort();
  int rpcPort = util::testutil::FreeLoopbackPort();
  while (rpcPort == p2pPort) rpcPort = util::testutil::FreeLoopbackPort();
  auto nodeOptions = [&] {
    return NodeOptions()
        .WithArgs({"--utxoindex"})
        .WithAppDir(appDir.Path())
        .WithPorts(p2pPort, rpcPort);
  };
  startNode(nodeOptions());
  if (HasFatalFailure()) return;
  createKeysFile();
  if (HasFatalFailure()) return;

  const std::string first = address("m/0/1");
  ASSERT_THAT(Mine(*node_, first, 1), IsOk());
  const std::uint64_t before = Total(waitForUTXOs(first, 1));
  ASSERT_GT(before, 0u);
  startDaemon();
  if (HasFatalFailure()) return;
  auto seen =
      daemon_->WaitForBalance([&](const auto& b) { return b.available() + b.pending() == before; });
  ASSERT_TRUE(seen) << seen.error().Message();

  rpc_.reset();
  auto stopped = node_->Stop(SIGINT);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->code, 0) << node_->Log();
  auto warned = daemon_->WaitForLog("\\[WRN\\]", 30s);
  ASSERT_TRUE(warned) << warned.error().Message();
  EXPECT_THAT(*warned, HasSubstr("The node did not answer, trying again: "));
  EXPECT_FALSE(daemon_->GetBalance()) << "a balance without a node";

  node_.reset();
  startNode(nodeOptions());
  if (HasFatalFailure()) return;
  ASSERT_THAT(Mine(*node_, first, 1), IsOk());
  const std::uint64_t after = Total(waitForUTXOs(first, 2));
  ASSERT_GT(after, before);
  auto caughtUp = daemon_->WaitForBalance(
      [&](const auto& b) { return b.available() + b.pending() == after; }, 60s);
  EXPECT_TRUE(caughtUp) << caughtUp.error().Message();
  EXPECT_FALSE(daemon_->Process().Status().has_value()) << daemon_->Log();
}

// Without its UTXO index the node cannot tell the daemon any balance: the
// daemon ends at its first synchronisation.
TEST_F(WalletDaemonOnNode, NodeWithoutUTXOIndexEndsTheDaemon) {
  startNode(NodeOptions());
  if (HasFatalFailure()) return;
  createKeysFile();
  if (HasFatalFailure()) return;
  startDaemon(false);
  if (HasFatalFailure()) return;
  auto status = daemon_->WaitExit(30s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->code, 1) << daemon_->Log();
  EXPECT_THAT(daemon_->Process().Stderr(),
              HasSubstr("error syncing the wallet: "
                        "Method unavailable when veltad is run without --utxoindex"));
}

}  // namespace
}  // namespace test::functional
