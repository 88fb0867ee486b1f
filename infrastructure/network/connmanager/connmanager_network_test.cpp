// The connection manager over two real net adapters on loopback: a
// --connect peer is dialled, and dialled again once it comes back after a
// restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "infrastructure/config/dial.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "infrastructure/network/addressmanager/test_support.h"
#include "infrastructure/network/connmanager/connmanager.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::connmanager {
namespace {

using util::testutil::IsOk;

// Polls `pred` every 10 ms for up to ten seconds of real time. The check after the loop catches a
// condition that became true during the last sleep. Adapter events arrive on other threads, so the
// tests wait for them here instead of asserting straight away.
template <typename F>
bool eventually(F pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A started adapter listening for P2P on `listener` (none when empty),
// with initializers that register nothing.
std::unique_ptr<netadapter::NetAdapter> startedAdapter(const std::string& listener) {
  infrastructure::config::Config cfg;
  cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  if (!listener.empty()) cfg.Flags->Listeners = {listener};
  cfg.Flags->RPCMaxClients = 0;
  auto adapter = netadapter::NewNetAdapter(cfg);
  EXPECT_THAT(adapter, IsOk());
  // EXPECT_THAT records a failure but lets the function go on, so this check keeps a failed result
  // from being dereferenced below. Callers assert on the returned pointer.
  if (!adapter) return nullptr;
  auto none = [](std::shared_ptr<netadapter::router::Router>,
                 std::shared_ptr<netadapter::NetConnection>) {};
  (*adapter)->SetP2PRouterInitializer(none);
  (*adapter)->SetRPCRouterInitializer(none);
  EXPECT_THAT((*adapter)->Start(), IsOk());
  return std::move(*adapter);
}

TEST(ConnectionManagerNetworkTest, ConnectPeerIsDialledAndRedialledAfterItRestarts) {
  // The address is fixed before the first start, because the restarted peer has to come back on
  // the same port for the retry to find it.
  const std::string peerAddress = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  auto peer = startedAdapter(peerAddress);
  ASSERT_TRUE(peer);
  // The dialling node listens nowhere, as with --nolisten.
  auto node = startedAdapter("");
  ASSERT_TRUE(node);

  db::database::testfixtures::TempLevelDB tmp;
  // Retry times follow this clock and move only when the test advances it. Socket events still
  // take real time, which is why both kinds of waiting appear below.
  auto clock = std::make_shared<util::mstime::ManualClock>(1'700'000'000'000);
  auto book = addressmanager::New(addressmanager::testsupport::quietConfig(), tmp.db,
                                  addressmanager::testsupport::quietEnvironment(clock));
  ASSERT_THAT(book, IsOk());
  infrastructure::config::Config cfg;
  cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  cfg.Flags->ConnectPeers = {peerAddress};
  // With a target of zero the dials in this test come from the --connect request and not from the
  // address book.
  cfg.Flags->TargetOutboundPeers = 0;
  cfg.Flags->DisableDNSSeed = true;
  Environment env;
  env.Clock = clock;
  auto cm = New(cfg, NewP2PNetwork(*node),
                std::shared_ptr<addressmanager::AddressManager>(std::move(*book)), env);

  // Start is not called on the manager, so no loop competes with the passes that the test runs by
  // hand.
  cm->runPass();
  EXPECT_EQ(cm->ConnectionCount(), 1u);
  ASSERT_TRUE(eventually([&] { return peer->P2PConnectionCount() == 1; }));
  ASSERT_TRUE(cm->activeRequest(peerAddress));
  cm->runPass();
  EXPECT_EQ(peer->P2PConnectionCount(), 1u) << "a connected peer is not dialled again";

  // The peer goes away: its connection ends, and the attempt made at once
  // finds nothing listening.
  ASSERT_THAT(peer->Stop(), IsOk());
  // Its connection's task still touches the adapter as it ends.
  ASSERT_TRUE(eventually([&] { return peer->P2PConnectionCount() == 0; }));
  peer.reset();
  // The node notices the lost connection in its own time. A pass run before that would still find
  // the request connected and would leave no pending request to inspect.
  ASSERT_TRUE(eventually([&] { return cm->ConnectionCount() == 0; }));
  cm->runPass();
  auto waiting = cm->pendingRequest(peerAddress);
  ASSERT_TRUE(waiting);
  // The earlier success cleared the backoff, so this failure counts as a first one and waits 30 s.
  EXPECT_EQ(waiting->retryDuration, std::chrono::seconds(30));

  // Back on the same address: the retry 30 s later reaches it.
  peer = startedAdapter(peerAddress);
  ASSERT_TRUE(peer);
  // One second short of the retry time, so this pass must not dial even though the peer is
  // listening again.
  clock->Advance(std::chrono::seconds(29));
  cm->runPass();
  EXPECT_EQ(peer->P2PConnectionCount(), 0u);
  clock->Advance(std::chrono::seconds(1));
  cm->runPass();
  EXPECT_TRUE(cm->activeRequest(peerAddress));
  ASSERT_TRUE(eventually([&] { return peer->P2PConnectionCount() == 1; }));

  cm->Stop();
  // Both ends must have dropped the connection before the adapters are stopped, since a
  // connection's task still uses its adapter while it ends.
  ASSERT_TRUE(eventually([&] { return peer->P2PConnectionCount() == 0; }));
  ASSERT_TRUE(eventually([&] { return node->P2PConnectionCount() == 0; }));
  EXPECT_THAT(node->Stop(), IsOk());
  EXPECT_THAT(peer->Stop(), IsOk());
}

// Counts the dials it passes on.
class countingNetwork final : public P2PNetwork {
 public:
  explicit countingNetwork(std::shared_ptr<P2PNetwork> inner) : inner_(std::move(inner)) {}
  util::errors::Result<void> Connect(const std::string& address) override {
    // Counted before the call is passed on, so a dial that fails is included as well.
    ++dials;
    return inner_->Connect(address);
  }
  std::vector<std::shared_ptr<netadapter::NetConnection>> Connections() const override {
    return inner_->Connections();
  }
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<P2PNetwork> inner_;
};

// The request names a host while the live connection carries an IP, so the two match only through
// a lookup. If they failed to match, a later pass would take the request for disconnected and dial
// again.
TEST(ConnectionManagerNetworkTest, LocalhostRequestKeepsItsOneConnection) {
  const int port = util::testutil::FreeLoopbackPort();
  auto peer = startedAdapter("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(peer);
  auto node = startedAdapter("");
  ASSERT_TRUE(node);

  db::database::testfixtures::TempLevelDB tmp;
  auto clock = std::make_shared<util::mstime::ManualClock>(1'700'000'000'000);
  auto book = addressmanager::New(addressmanager::testsupport::quietConfig(), tmp.db,
                                  addressmanager::testsupport::quietEnvironment(clock));
  ASSERT_THAT(book, IsOk());
  infrastructure::config::Config cfg;
  cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  const std::string request = "localhost:" + std::to_string(port);
  cfg.Flags->ConnectPeers = {request};
  cfg.Flags->TargetOutboundPeers = 0;
  cfg.Flags->DisableDNSSeed = true;
  // The system's lookup, as the node has it.
  cfg.Lookup = &infrastructure::config::Lookup;
  Environment env;
  env.Clock = clock;
  auto network = std::make_shared<countingNetwork>(NewP2PNetwork(*node));
  auto cm =
      New(cfg, network, std::shared_ptr<addressmanager::AddressManager>(std::move(*book)), env);
  // The passes run at 0, 30, 60, 90 and 120 s. A request wrongly held to be lost would be dialled
  // again and push the count above one.
  for (int pass = 0; pass < 5; ++pass) {
    cm->runPass();
    clock->Advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(network->dials.load(), 1);
  EXPECT_TRUE(cm->activeRequest(request));
  ASSERT_TRUE(eventually([&] { return peer->P2PConnectionCount() == 1; }));

  cm->Stop();
  ASSERT_TRUE(eventually([&] { return peer->P2PConnectionCount() == 0; }));
  ASSERT_TRUE(eventually([&] { return node->P2PConnectionCount() == 0; }));
  EXPECT_THAT(node->Stop(), IsOk());
  EXPECT_THAT(peer->Stop(), IsOk());
}

}  // namespace
}  // namespace infrastructure::network::connmanager
