// The net adapter over real loopback servers, and its broadcast over fake
// transport connections whose routes a test can fill or close.

#include "infrastructure/network/netadapter/netadapter.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/appmessage/p2p_messages.h"
#include "messages.grpc.pb.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::netadapter {
namespace {

namespace appmessage = app::appmessage;
using util::testutil::ErrorText;
using util::testutil::IsOk;

template <typename F>
bool eventually(F pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

std::unique_ptr<NetAdapter> adapter(std::vector<std::string> listeners,
                                    std::vector<std::string> rpcListeners = {}) {
  infrastructure::config::Config cfg;
  cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  cfg.Flags->Listeners = std::move(listeners);
  cfg.Flags->RPCListeners = std::move(rpcListeners);
  cfg.Flags->RPCMaxClients = 0;
  auto a = NewNetAdapter(cfg);
  EXPECT_THAT(a, IsOk());
  return std::move(*a);
}

// Registers a Ping route and keeps every connection it was given.
struct initializer {
  void Install(NetAdapter& a, bool rpc = false) {
    RouterInitializer f = [this](std::shared_ptr<router::Router> r,
                                 std::shared_ptr<NetConnection> c) {
      auto route = r->AddIncomingRoute("ping", {appmessage::CmdPing});
      ASSERT_TRUE(route.has_value());
      util::sync::MutexLock lock(&mu);
      conns.push_back(c);
      routes.push_back(*route);
    };
    if (rpc) {
      a.SetRPCRouterInitializer(f);
    } else {
      a.SetP2PRouterInitializer(f);
    }
  }
  size_t Count() QEL_REQUIRES(!mu) {
    util::sync::MutexLock lock(&mu);
    return conns.size();
  }
  std::shared_ptr<NetConnection> At(size_t i) QEL_REQUIRES(!mu) {
    EXPECT_TRUE(eventually([&] { return Count() > i; }));
    util::sync::MutexLock lock(&mu);
    return conns.at(i);
  }
  util::sync::Mutex mu;
  std::vector<std::shared_ptr<NetConnection>> conns QEL_GUARDED_BY(mu);
  std::vector<std::shared_ptr<router::Route>> routes QEL_GUARDED_BY(mu);
};

TEST(NetAdapterTest, StartNeedsBothInitializersAndStopRunsOnce) {
  auto a = adapter({});
  EXPECT_THAT(a->Start(), ErrorText("p2pRouterInitializer was not set"));
  initializer p2p, rpc;
  p2p.Install(*a);
  EXPECT_THAT(a->Start(), ErrorText("rpcRouterInitializer was not set"));
  rpc.Install(*a, true);
  EXPECT_THAT(a->Start(), IsOk());
  EXPECT_THAT(a->Stop(), IsOk());
  EXPECT_THAT(a->Stop(), ErrorText("net adapter stopped more than once"));
}

TEST(NetAdapterTest, P2PConnectionsJoinAndLeaveTheSetOnce) {
  const int port = freePort();
  const int rpcPort = freePort();
  auto listener = adapter({loopback(port)}, {loopback(rpcPort)});
  initializer lp2p, lrpc;
  lp2p.Install(*listener);
  lrpc.Install(*listener, true);
  ASSERT_THAT(listener->Start(), IsOk());
  // No listening address: nothing listens, and dialling still works.
  auto dialer = adapter({});
  initializer dp2p, drpc;
  dp2p.Install(*dialer);
  drpc.Install(*dialer, true);
  ASSERT_THAT(dialer->Start(), IsOk());

  ASSERT_THAT(dialer->P2PConnect(loopback(port)), IsOk());
  EXPECT_EQ(dialer->P2PConnectionCount(), 1u);  // before any handshake
  ASSERT_TRUE(eventually([&] { return listener->P2PConnectionCount() == 1; }));
  auto out = dp2p.At(0);
  EXPECT_TRUE(out->IsOutbound());
  EXPECT_EQ(out->Address(), loopback(port));
  EXPECT_EQ(out->String(), "<<nil>: " + loopback(port) + ">");
  out->SetID(id::ID(std::array<std::uint8_t, 16>{1}));
  EXPECT_EQ(out->String(), "<01000000000000000000000000000000: " + loopback(port) + ">");
  EXPECT_EQ(out->NetAddress().Port, port);

  // An RPC client is never a P2P connection.
  auto channel = grpc::CreateChannel(loopback(rpcPort), grpc::InsecureChannelCredentials());
  auto stub = ::protowire::RPC::NewStub(channel);
  grpc::ClientContext ctx;
  auto rw = stub->MessageStream(&ctx);
  ASSERT_TRUE(eventually([&] { return lrpc.Count() == 1; }));
  EXPECT_EQ(listener->P2PConnectionCount(), 1u);
  EXPECT_EQ(listener->P2PConnections().size(), 1u);

  // Disconnect twice, then the stream ends: one close, one removal.
  out->Disconnect();
  out->Disconnect();
  ASSERT_TRUE(eventually([&] { return dialer->P2PConnectionCount() == 0; }));
  ASSERT_TRUE(eventually([&] { return listener->P2PConnectionCount() == 0; }));
  EXPECT_TRUE(out->Router()
                  ->OutgoingRoute()
                  ->Enqueue(appmessage::NewMsgPing(1))
                  .error()
                  .Is(router::ErrRouteClosed()));

  ctx.TryCancel();
  (void)rw->Finish();
  EXPECT_THAT(dialer->Stop(), IsOk());
  EXPECT_THAT(listener->Stop(), IsOk());
}

// A transport connection that never runs: enough for a router's sake.
class fakeConnection final : public server::Connection {
 public:
  const util::network::TCPAddress& Address() const override { return addr_; }
  void Disconnect() override {}
  bool IsConnected() const override { return true; }
  bool IsOutbound() const override { return false; }
  void SetOnDisconnectedHandler(server::OnDisconnectedHandler) override {}
  void SetOnInvalidMessageHandler(server::OnInvalidMessageHandler) override {}
  util::errors::Result<void> Start(std::shared_ptr<router::Router>) override {
    return util::errors::Ok();
  }
  std::string String() const override { return addr_.String(); }

 private:
  util::network::TCPAddress addr_{{10, 0, 0, 1}, 1, ""};
};

TEST(NetAdapterTest, BroadcastSkipsClosedAndDropsFullPeers) {
  auto a = adapter({});
  auto make = [] {
    return newNetConnection(
        std::make_shared<fakeConnection>(),
        [](std::shared_ptr<router::Router>, std::shared_ptr<NetConnection>) {}, "broadcast");
  };
  auto closed = make();
  auto full = make();
  auto open = make();
  closed->Disconnect();
  const auto filler = appmessage::NewMsgPing(0);
  for (int i = 0; i < router::outgoingRouteMaxMessages; i++) {
    ASSERT_TRUE(full->Router()->OutgoingRoute()->Enqueue(filler).has_value());
  }
  const auto message = appmessage::NewMsgPing(7);
  EXPECT_THAT(a->P2PBroadcast({closed, full, open}, message), IsOk());
  auto got = open->Router()->OutgoingRoute()->DequeueWithTimeout(std::chrono::seconds(1));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->get(), message.get());
  // The full peer is dropped: its router is closed.
  EXPECT_TRUE(
      full->Router()->OutgoingRoute()->Enqueue(filler).error().Is(router::ErrRouteClosed()));
}

TEST(NetAdapterTest, StartingWithoutDisconnectHandlerIsFatal) {
  auto c = newNetConnection(
      std::make_shared<fakeConnection>(),
      [](std::shared_ptr<router::Router>, std::shared_ptr<NetConnection>) {}, "r");
  try {
    (void)c->start();
    ADD_FAILURE() << "no fatal error";
  } catch (const util::errors::FatalError& e) {
    EXPECT_EQ(e.Message(), "onDisconnectedHandler is nil");
  }
}

}  // namespace
}  // namespace infrastructure::network::netadapter
