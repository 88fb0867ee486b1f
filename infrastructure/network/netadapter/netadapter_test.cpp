// The net adapter over real loopback servers, and its broadcast over fake
// transport connections whose routes a test can fill or close.

#include "infrastructure/network/netadapter/netadapter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/appmessage/p2p_messages.h"
#include "infrastructure/network/netadapter/server/grpcserver/grpcserver.h"
#include "infrastructure/network/netadapter/server/grpcserver/raw_http2_test_util.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"
#include "util/testutil/child_process.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::netadapter {
namespace {

namespace appmessage = app::appmessage;
using util::testutil::ErrorText;
using util::testutil::IsOk;

template <typename F>
bool eventually(F pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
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
  const int port = util::testutil::FreeLoopbackPort();
  const int rpcPort = util::testutil::FreeLoopbackPort();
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

// True when a TCP connect to 127.0.0.1:`port` is accepted.
bool acceptsTCP(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(NetAdapterTest, DisabledRPCListensNowhereEvenWithRPCListeners) {
  const int rpcPort = util::testutil::FreeLoopbackPort();
  infrastructure::config::Config cfg;
  cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  cfg.Flags->RPCListeners = {loopback(rpcPort)};
  cfg.Flags->DisableRPC = true;
  auto a = NewNetAdapter(cfg);
  ASSERT_THAT(a, IsOk());
  initializer p2p, rpc;
  p2p.Install(**a);
  rpc.Install(**a, true);
  ASSERT_THAT((*a)->Start(), IsOk());
  EXPECT_FALSE(acceptsTCP(rpcPort));
  EXPECT_THAT((*a)->Stop(), IsOk());

  // The same listener without the switch does listen.
  cfg.Flags->DisableRPC = false;
  auto b = NewNetAdapter(cfg);
  ASSERT_THAT(b, IsOk());
  initializer p2p2, rpc2;
  p2p2.Install(**b);
  rpc2.Install(**b, true);
  ASSERT_THAT((*b)->Start(), IsOk());
  EXPECT_TRUE(acceptsTCP(rpcPort));
  EXPECT_THAT((*b)->Stop(), IsOk());
}

TEST(NetAdapterTest, DestroyingTheAdapterRightAfterStopIsSafe) {
  // Run under the address and thread sanitizers too: a connection task left
  // running after Stop would call into a freed adapter.
  const int port = util::testutil::FreeLoopbackPort();
  const int rpcPort = util::testutil::FreeLoopbackPort();
  auto listener = adapter({loopback(port)}, {loopback(rpcPort)});
  initializer lp2p, lrpc;
  lp2p.Install(*listener);
  lrpc.Install(*listener, true);
  ASSERT_THAT(listener->Start(), IsOk());
  auto dialer = adapter({});
  initializer dp2p, drpc;
  dp2p.Install(*dialer);
  drpc.Install(*dialer, true);
  ASSERT_THAT(dialer->Start(), IsOk());
  ASSERT_THAT(dialer->P2PConnect(loopback(port)), IsOk());
  ASSERT_TRUE(eventually([&] { return listener->P2PConnectionCount() == 1; }));
  // An RPC client that keeps its stream open through the stop.
  auto channel = grpc::CreateChannel(loopback(rpcPort), grpc::InsecureChannelCredentials());
  auto stub = ::protowire::RPC::NewStub(channel);
  grpc::ClientContext ctx;
  auto rw = stub->MessageStream(&ctx);
  ASSERT_TRUE(eventually([&] { return lrpc.Count() == 1; }));

  // The dialled connection is still open when its adapter stops.
  auto out = dp2p.At(0);
  EXPECT_THAT(dialer->Stop(), IsOk());
  EXPECT_EQ(dialer->P2PConnectionCount(), 0u);
  EXPECT_TRUE(out->Router()
                  ->OutgoingRoute()
                  ->Enqueue(appmessage::NewMsgPing(1))
                  .error()
                  .Is(router::ErrRouteClosed()));
  dialer.reset();
  EXPECT_THAT(listener->Stop(), IsOk());
  EXPECT_EQ(listener->P2PConnectionCount(), 0u);
  listener.reset();
  // Whatever were still running would touch the freed adapters now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::protowire::OxapadMessage reply;
  EXPECT_FALSE(rw->Read(&reply));
  (void)rw->Finish();
}

TEST(NetAdapterTest, DestroyingTheAdapterRightAfterStopWhileConnectionsCloseAndDialsRun) {
  // Run under the address and thread sanitizers too. Each round, at the
  // moment the dialling adapter stops: some of its connections are being
  // dropped by their owners, others ended by the far side, and new dials
  // keep coming. Every supervising task, disconnect handler and dial must
  // be done with the adapter when Stop returns; a later dial must not
  // start.
  constexpr int kRounds = 5;
  constexpr int kConnections = 16;
  for (int round = 0; round < kRounds; round++) {
    const int port = util::testutil::FreeLoopbackPort();
    initializer lp2p, lrpc, dp2p, drpc;
    auto listener = adapter({loopback(port)});
    lp2p.Install(*listener);
    lrpc.Install(*listener, true);
    ASSERT_THAT(listener->Start(), IsOk());
    auto dialer = adapter({});
    dp2p.Install(*dialer);
    drpc.Install(*dialer, true);
    ASSERT_THAT(dialer->Start(), IsOk());
    for (int i = 0; i < kConnections; i++) {
      ASSERT_THAT(dialer->P2PConnect(loopback(port)), IsOk()) << round;
    }
    ASSERT_TRUE(eventually([&] {
      return listener->P2PConnectionCount() == static_cast<size_t>(kConnections);
    })) << round;
    std::vector<std::shared_ptr<NetConnection>> ours, theirs;
    for (int i = 0; i < kConnections; i++) {
      ours.push_back(dp2p.At(static_cast<size_t>(i)));
      theirs.push_back(lp2p.At(static_cast<size_t>(i)));
    }

    std::atomic<bool> go{false}, stopped{false};
    std::vector<std::thread> threads;
    // Half dropped here, the other half by the listener.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kConnections; i += 2) ours[static_cast<size_t>(i)]->Disconnect();
    });
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 1; i < kConnections; i += 2) theirs[static_cast<size_t>(i)]->Disconnect();
    });
    for (int d = 0; d < 2; d++) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        while (!stopped.load()) (void)dialer->P2PConnect(loopback(port));
      });
    }
    go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_THAT(dialer->Stop(), IsOk()) << round;
    stopped.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(dialer->P2PConnectionCount(), 0u) << round;
    EXPECT_THAT(dialer->P2PConnect(loopback(port)), ErrorText("net adapter is stopped")) << round;
    {
      util::sync::MutexLock lock(&dp2p.mu);
      for (const auto& c : dp2p.conns) {
        EXPECT_TRUE(c->Router()
                        ->OutgoingRoute()
                        ->Enqueue(appmessage::NewMsgPing(1))
                        .error()
                        .Is(router::ErrRouteClosed()))
            << round;
      }
    }
    dialer.reset();
    // The listener's connections are ending right now as well.
    EXPECT_THAT(listener->Stop(), IsOk()) << round;
    EXPECT_EQ(listener->P2PConnectionCount(), 0u) << round;
    listener.reset();
  }
  // Whatever were still running would touch the freed adapters now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(NetAdapterTest, ADroppedPeerThatStoppedReadingGivesItsPlaceBackWithinTheDrainTime) {
  namespace gs = server::grpcserver;
  // One inbound place and no receive deadline: only the drain time can
  // end the stalled peer's stream.
  auto limits = gs::DefaultTransportLimits(gs::ServiceKind::P2P, 1);
  limits.firstMessage = std::chrono::milliseconds(0);
  limits.nextMessage = std::chrono::milliseconds(0);
  limits.drain = std::chrono::milliseconds(500);
  const int port = util::testutil::FreeLoopbackPort();
  auto nodeID = id::GenerateID();
  ASSERT_THAT(nodeID, IsOk());
  auto rpc = gs::NewRPCServer({}, 0);
  ASSERT_THAT(rpc, IsOk());
  NetAdapter listener(*nodeID,
                      gs::newGRPCServer(gs::ServiceKind::P2P, {loopback(port)},
                                        gs::p2pMaxMessageSize, 1, "P2P", nullptr, limits),
                      std::move(*rpc));
  initializer lp2p, lrpc;
  lp2p.Install(listener);
  lrpc.Install(listener, true);
  ASSERT_THAT(listener.Start(), IsOk());

  // Takes the bytes off the socket but never opens its flow-control window
  // again, so the node's sends stall behind it.
  gs::testutil::rawHTTP2Client stalled(port);
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(stalled.Preface());
  ASSERT_TRUE(
      stalled.Write(gs::testutil::rawHTTP2Client::Headers(1, "/protowire.P2P/MessageStream")));
  ASSERT_TRUE(eventually([&] { return listener.P2PConnectionCount() == 1; }));
  auto peer = lp2p.At(0);
  const auto bulky = appmessage::NewMsgReject(std::string(4000, 'r'));
  for (int i = 0; i < 100; i++) {
    ASSERT_THAT(peer->Router()->OutgoingRoute()->Enqueue(bulky), IsOk());
  }
  ASSERT_THAT(peer->Router()->OutgoingRoute()->Enqueue(appmessage::NewMsgReject("bye")), IsOk());
  // As the protocol drops a peer.
  peer->Disconnect();
  EXPECT_TRUE(
      eventually([&] { return listener.P2PConnectionCount() == 0; }, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return stalled.StreamEnded(1); }));

  // The place is free again: the next peer is let in and served.
  auto dialer = adapter({});
  initializer dp2p, drpc;
  dp2p.Install(*dialer);
  drpc.Install(*dialer, true);
  ASSERT_THAT(dialer->Start(), IsOk());
  ASSERT_THAT(dialer->P2PConnect(loopback(port)), IsOk());
  ASSERT_THAT(dp2p.At(0)->Router()->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(5)), IsOk());
  ASSERT_TRUE(eventually([&] { return lp2p.Count() == 2; }));
  std::shared_ptr<router::Route> next;
  {
    util::sync::MutexLock lock(&lp2p.mu);
    next = lp2p.routes.at(1);
  }
  EXPECT_THAT(next->DequeueWithTimeout(std::chrono::seconds(10)), IsOk());
  EXPECT_EQ(listener.P2PConnectionCount(), 1u);
  EXPECT_THAT(dialer->Stop(), IsOk());
  EXPECT_THAT(listener.Stop(), IsOk());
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
  void WaitForTasks() override {}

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

// The node's transport in a child process, so that its threads and memory
// can be watched from outside while the test attacks it. Ended by its own
// PID only.
class childNode {
 public:
  childNode(int port, int maxInbound) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    char errPath[] = "/tmp/qel-netadapter-node-XXXXXX";
    const int errFd = mkstemp(errPath);
    errPath_ = errPath;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = QEL_NETADAPTER_TEST_NODE;
    std::string portText = std::to_string(port);
    std::string limitText = std::to_string(maxInbound);
    char* argv[] = {path.data(), portText.data(), limitText.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(errFd);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~childNode() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      (void)waitpid(pid_, &status, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (!errPath_.empty()) unlink(errPath_.c_str());
  }
  childNode(const childNode&) = delete;
  childNode& operator=(const childNode&) = delete;

  bool WaitListening() {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find("listening\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool Alive() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    return true;
  }
  // Its threads; with `ownOnly`, only the node's tasks and the handler
  // threads of its servers, leaving out the pools the transport library
  // keeps for itself (they grow under load to a fixed size of their own).
  int Threads(bool ownOnly = false) const {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (ownOnly) {
        std::ifstream commFile(dir + "/" + e->d_name + "/comm");
        std::string comm;
        std::getline(commFile, comm);
        if (comm != "netadapter_test" && comm != "grpcpp_sync_ser") continue;
      }
      n++;
    }
    closedir(d);
    return n;
  }
  // Closes its input and waits (bounded) for its exit code; -1 when it had
  // to be killed.
  int Stop() {
    close(stdin_);
    stdin_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Err() const { return util::testutil::readWholeFile(errPath_); }
  // The bytes its heap holds in use, or -1 when it does not answer.
  long long HeapInUse() {
    const std::string ask = "mem\n";
    if (write(stdin_, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return -1;
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return -1;
      char buf[64];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return -1;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("mem ", 0) != 0) return -1;
    return std::stoll(got.substr(4));
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string errPath_;
};

// Built with a sanitizer, the transport library runs many times slower and
// the waits below grow with it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(NetAdapterFloodTest, StreamResetsAndAConnectionFloodLeaveTheNodeServing) {
  const auto patience = std::chrono::seconds(kSanitized ? 120 : 20);
  using grpcserver = server::grpcserver::testutil::rawHTTP2Client;
  const std::string path = "/protowire.P2P/MessageStream";
  const int port = util::testutil::FreeLoopbackPort();
  const int limit = 16;
  childNode node(port, limit);
  ASSERT_TRUE(node.WaitListening()) << node.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int baseThreads = node.Threads();
  const int baseOwnThreads = node.Threads(true);
  // The heap in use, not the resident size: the allocator keeps freed pages
  // for reuse.
  const long long baseHeap = node.HeapInUse();
  // A sanitizer's allocator keeps its own books.
  const bool heapCounted = baseHeap > 0;
  // The most threads seen while the attacks run, sampled every 2 ms.
  struct peakSampler {
    childNode& node;
    std::atomic<int> peak;
    std::atomic<bool> running{true};
    std::thread thread;
    peakSampler(childNode& n, int base) : node(n), peak(base) {
      thread = std::thread([this] {
        while (running.load()) {
          peak.store(std::max(peak.load(), node.Threads()));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    int Stop() {
      running.store(false);
      if (thread.joinable()) thread.join();
      return peak.load();
    }
    ~peakSampler() { (void)Stop(); }
  } sampler(node, baseThreads);

  // 10,000 streams opened and reset at once on one TCP connection.
  {
    grpcserver attacker(port);
    ASSERT_TRUE(attacker.Connected());
    ASSERT_TRUE(attacker.Preface());
    std::string burst;
    for (std::uint32_t i = 0; i < 10000; i++) {
      burst += grpcserver::Headers(2 * i + 1, path) + grpcserver::Reset(2 * i + 1);
    }
    ASSERT_TRUE(attacker.Write(burst));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(node.Alive()) << node.Err();
  // Threads and heap return to their level: nothing of the burst is held.
  auto settled = [&](const char* after) {
    EXPECT_TRUE(eventually([&] { return node.Threads(true) <= baseOwnThreads + 1; }, patience))
        << after << ": " << node.Threads(true) << " threads against " << baseOwnThreads
        << " before";
    if (heapCounted) {
      EXPECT_TRUE(eventually([&] { return node.HeapInUse() <= baseHeap + (8 << 20); }, patience))
          << after << ": " << node.HeapInUse() << " bytes in use against " << baseHeap << " before";
    }
  };
  settled("the resets");
  // A peer that pings gets its pong. Right after a burst the transport
  // library may still refuse streams for want of threads ("Server
  // Threadpool Exhausted") while it winds its own down; that passes.
  auto served = [&] {
    auto channel = grpc::CreateChannel(loopback(port), grpc::InsecureChannelCredentials());
    auto stub = ::protowire::P2P::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    auto rw = stub->MessageStream(&ctx);
    ::protowire::OxapadMessage ping;
    ping.mutable_ping()->set_nonce(77);
    ::protowire::OxapadMessage pong;
    const bool ok = rw->Write(ping) && rw->Read(&pong) && pong.pong().nonce() == 77;
    ctx.TryCancel();
    (void)rw->Finish();
    return ok;
  };
  const auto burstEnd = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(served, patience)) << node.Err();
  std::printf("served again %lld ms after the burst\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - burstEnd)
                                         .count()));

  // Twice the peer limit of connections at once, each opening its stream:
  // the ones past the limit are refused, and then all are dropped.
  {
    std::vector<std::unique_ptr<grpcserver>> flood;
    for (int i = 0; i < 2 * limit; i++) {
      auto c = std::make_unique<grpcserver>(port);
      ASSERT_TRUE(c->Connected());
      // The node may drop a connection of the flood before its stream.
      (void)(c->Preface() && c->Write(grpcserver::Headers(1, path)));
      flood.push_back(std::move(c));
    }
    EXPECT_TRUE(eventually(
        [&] {
          int refused = 0;
          for (auto& c : flood) refused += (c->StreamEnded(1) || c->ClosedByServer()) ? 1 : 0;
          return refused >= limit;
        },
        patience))
        << node.Err();
  }
  ASSERT_TRUE(node.Alive()) << node.Err();
  const int peakThreads = sampler.Stop();

  // Each held connection costs the library's handler, the connection's
  // three tasks and its pong task; nothing more piles up.
  EXPECT_LE(peakThreads, baseThreads + 5 * limit + 32);
  settled("the flood");

  // Refusing a stream in a burst of them logs its warning a few times, not
  // once per stream.
  const std::string log = node.Err();
  size_t warnings = 0;
  for (size_t at = log.find("inbound connections has been exceeded"); at != std::string::npos;
       at = log.find("inbound connections has been exceeded", at + 1)) {
    warnings++;
  }
  // A slowed library may refuse the flood itself, for want of threads.
  if (!kSanitized) {
    EXPECT_GE(warnings, 1u) << log.size() << " bytes of log: " << log;
  }
  EXPECT_LE(warnings, 5u) << log;

  // And the next peer is served.
  EXPECT_TRUE(served()) << node.Err();
  EXPECT_EQ(node.Stop(), 0) << node.Err();
}

}  // namespace
}  // namespace infrastructure::network::netadapter
