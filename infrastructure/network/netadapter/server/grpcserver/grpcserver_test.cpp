// Loopback tests of the gRPC transport: real servers on 127.0.0.1, real
// dials, raw gRPC and TCP clients for what a hostile peer can send, and a
// fake stream where a loop's behaviour must be observed without a network.

#include "infrastructure/network/netadapter/server/grpcserver/grpcserver.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

#include "app/appmessage/p2p_messages.h"
#include "app/appmessage/rpc_messages.h"
#include "infrastructure/logger/backend.h"
#include "infrastructure/network/netadapter/server/grpcserver/grpc_connection.h"
#include "infrastructure/network/netadapter/server/grpcserver/log.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/mass_shapes_test_util.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/p2p_fixture.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/raw_http2_test_util.h"
#include "messages.grpc.pb.h"
#include "messages.pb.h"
#include "util/testutil/child_process.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::netadapter::server::grpcserver {
namespace {

namespace appmessage = app::appmessage;
namespace logger = infrastructure::logger;
using ::testing::HasSubstr;
using util::sync::Mutex;
using util::sync::MutexLock;

// Every line of the process-wide log, which runs once per process.
class logLines {
 public:
  // The first caller builds the object and nothing ever deletes it, because the backend's writer
  // keeps a plain pointer to it and may still be called while the process ends. Starting the
  // backend in the same initialiser ties its single run to the single construction, whichever test
  // comes first.
  static logLines& Get() {
    static logLines* lines = [] {
      auto* l = new logLines;
      auto& backend = logger::BackendLog();
      (void)backend.AddLogWriter(std::make_unique<writer>(l), logger::LevelTrace);
      (void)backend.Run();
      // The writer accepts lines from trace level up, so this level is what decides which of the
      // module's lines get stored. A test that needs trace lines raises it for a while and then
      // puts it back to debug.
      Log().SetLevel(logger::LevelDebug);
      return l;
    }();
    return *lines;
  }
  // Waits (bounded) for a line containing `text`.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10))
      QEL_REQUIRES(!mu_) {
    // Polling is needed because a line reaches the writer through the log's own task, some time
    // after the call that logged it. The lock is taken and dropped inside Contains, so the writer
    // can add lines between two passes. The search covers the whole process's log, earlier tests
    // included, so a caller interested in one connection has to search for something unique to it,
    // such as its address.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Counts stored writes, not occurrences: a write that holds the text twice adds one.
  int CountContaining(const std::string& text) QEL_REQUIRES(!mu_) {
    MutexLock lock(&mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Contains(const std::string& text) QEL_REQUIRES(!mu_) {
    MutexLock lock(&mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  class writer : public logger::WriteCloser {
   public:
    explicit writer(logLines* l) : l_(l) {}
    // Called by the log backend while a test thread may be searching, hence the lock. The bytes
    // are copied into a string because a view says nothing about how long its memory lives.
    // Returning the full size reports the write as complete.
    util::errors::Result<std::size_t> Write(std::string_view bytes) override {
      MutexLock lock(&l_->mu_);
      l_->lines_.emplace_back(bytes);
      return bytes.size();
    }
    util::errors::Result<void> Close() override { return util::errors::Ok(); }

   private:
    logLines* l_;
  };
  Mutex mu_;
  // Lines are appended and not removed, so a text that was found once stays found for the rest of
  // the process.
  std::vector<std::string> lines_ QEL_GUARDED_BY(mu_);
};

// Polls `pred` every 5 ms until it holds or the limit passes. The predicate may run many times, so
// it must be harmless to repeat. The extra call after the loop catches a condition that became
// true during the last sleep, and it also gives the predicate one chance if the deadline had
// already passed on entry.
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

// One side of the tests: a server whose connected handler gives every
// connection a router with a Ping route (and any extra routes), records it,
// and closes the router on disconnect as the net adapter does.
struct node {
  // `pingCapacity` bounds the incoming route of each connection. The handler captures this node by
  // pointer, so the node has to stay at one address; the tests hold it by unique_ptr or as a local
  // for that reason.
  explicit node(std::unique_ptr<P2PServer> s, int pingCapacity = 200) : server(std::move(s)) {
    server->SetOnConnectedHandler([this, pingCapacity](std::shared_ptr<Connection> c) {
      auto r = router::NewRouter("test");
      // The route takes pings and rejects. Any other command, a pong for example, finds no route
      // on this side, which is how the tests provoke an unrouted message. Rejects are included
      // because their reason string can be made any size.
      auto route = r->AddIncomingRouteWithCapacity("ping", pingCapacity,
                                                   {appmessage::CmdPing, appmessage::CmdReject});
      if (!route) return util::errors::Result<void>(route.error());
      // Set before Start, which raises a fatal error when this handler is missing. The lambda
      // holds its own reference to the router, and it closes the router before it counts, so a
      // test that sees the count change knows the router is already closed.
      c->SetOnDisconnectedHandler([this, r] {
        r->Close();
        disconnects++;
      });
      c->SetOnInvalidMessageHandler([this](const util::errors::Error& e) {
        MutexLock lock(&mu);
        invalid.push_back(e.Message());
      });
      {
        // The connection is recorded before Start runs. One whose Start then fails is therefore
        // still counted and can be looked up, which the test with refused tasks depends on. The
        // lock's scope ends before Start, because the invalid-message handler takes the same lock.
        MutexLock lock(&mu);
        conns.push_back({c, r, *route});
      }
      return c->Start(r);
    });
  }
  // The handlers point at this node: every connection must have ended
  // before it goes.
  ~node() QEL_REQUIRES(!mu) {
    // The list is copied so that the lock is free during the waits below. A receive loop may be
    // inside the invalid-message handler, which needs this lock; waiting for that loop with the
    // lock held would deadlock.
    std::vector<entry> all;
    {
      MutexLock lock(&mu);
      all = conns;
    }
    for (auto& e : all) {
      // Disconnect comes first, since it is what makes the loops end; waiting on a live connection
      // could last as long as the peer keeps it open. A connection the test has already ended
      // takes this path again without a second disconnect report.
      e.conn->Disconnect();
      if (auto g = std::dynamic_pointer_cast<gRPCConnection>(e.conn)) g->WaitForLoops();
    }
    (void)server->Stop();
  }
  // What a test keeps of one connection. The shared pointers hold the connection, its router and
  // its ping route alive after the stream has ended, so their state can still be checked then.
  struct entry {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<router::Router> router;
    std::shared_ptr<router::Route> incoming;
  };
  // Waits up to ten seconds for connection `i`, counted from 0 in the order the handler saw them.
  // The list only grows, so the index stays valid between the wait and the second lock. If the
  // wait fails, the expectation is recorded and `at` throws instead of reading past the end.
  entry At(size_t i) QEL_REQUIRES(!mu) {
    EXPECT_TRUE(eventually([&] { return Count() > i; }));
    MutexLock lock(&mu);
    return conns.at(i);
  }
  size_t Count() QEL_REQUIRES(!mu) {
    MutexLock lock(&mu);
    return conns.size();
  }
  std::vector<std::string> Invalid() QEL_REQUIRES(!mu) {
    MutexLock lock(&mu);
    return invalid;
  }
  std::unique_ptr<P2PServer> server;
  // Atomic because the handlers raise it on the connections' threads while the test thread polls
  // it.
  std::atomic<int> disconnects{0};
  Mutex mu;
  std::vector<entry> conns QEL_GUARDED_BY(mu);
  std::vector<std::string> invalid QEL_GUARDED_BY(mu);
};

// The 0 passed to newGRPCServer lifts the inbound limit. Lowering `maxMessageSize` affects this
// node alone, so a peer with the normal limit can send it something it must refuse. The start is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<node> listeningNode(int port, int maxMessageSize = p2pMaxMessageSize,
                                    int pingCapacity = 200) {
  auto n = std::make_unique<node>(
      newGRPCServer(ServiceKind::P2P, {loopback(port)}, maxMessageSize, 0, "P2P"), pingCapacity);
  EXPECT_THAT(n->server->Start(), util::testutil::IsOk());
  return n;
}

// A node with an empty address list listens nowhere and serves as the dialling side. It is started
// like any other server.
std::unique_ptr<node> dialingNode() {
  auto n = std::make_unique<node>(newGRPCServer(ServiceKind::P2P, {}, p2pMaxMessageSize, 0, "P2P"));
  EXPECT_THAT(n->server->Start(), util::testutil::IsOk());
  return n;
}

class GRPCTransportTest : public ::testing::Test {
 protected:
  // Forces the log capture to exist before the test makes its first connection, so that none of
  // the lines it may wait for are missed.
  void SetUp() override { (void)logLines::Get(); }
};

TEST_F(GRPCTransportTest, MessagesAreNumberedFromOnePerConnection) {
  const int port = util::testutil::FreeLoopbackPort();
  auto a = listeningNode(port);
  auto b = dialingNode();
  // The second round uses a new connection between the same two nodes. If the counter belonged to
  // the server, its messages would arrive as 3 and 4 instead of 1 and 2.
  for (int round = 0; round < 2; round++) {
    auto conn = b->server->Connect(loopback(port));
    ASSERT_THAT(conn, util::testutil::IsOk());
    EXPECT_TRUE((*conn)->IsOutbound());
    auto out = b->At(static_cast<size_t>(round));
    ASSERT_THAT(out.router->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(10)),
                util::testutil::IsOk());
    ASSERT_THAT(out.router->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(11)),
                util::testutil::IsOk());
    auto in = a->At(static_cast<size_t>(round));
    EXPECT_FALSE(in.conn->IsOutbound());
    EXPECT_EQ(in.conn->Address().IP, (std::vector<std::uint8_t>{127, 0, 0, 1}));
    for (std::uint64_t want = 1; want <= 2; want++) {
      auto m = in.incoming->DequeueWithTimeout(std::chrono::seconds(10));
      ASSERT_THAT(m, util::testutil::IsOk());
      EXPECT_EQ((*m)->MessageNumber(), want);
      // The nonces were 10 and 11 for messages 1 and 2, so the nonce is 9 plus the number: 9 + 1 =
      // 10 and 9 + 2 = 11. This ties each number to the message that was sent in that place.
      EXPECT_EQ(std::static_pointer_cast<appmessage::MsgPing>(*m)->Nonce, 9 + want);
      EXPECT_GT((*m)->ReceivedAt().UnixMilliseconds(), 0);
    }
  }
}

TEST_F(GRPCTransportTest, UnroutedCommandReportsAndEndsTheConnection) {
  const int port = util::testutil::FreeLoopbackPort();
  auto a = listeningNode(port);
  auto b = dialingNode();
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  // A pong has no route on the listening node. The listener reports it once and ends the stream,
  // and the dialler then sees its own side end, which is why both disconnect counts are awaited.
  ASSERT_THAT(b->At(0).router->OutgoingRoute()->Enqueue(appmessage::NewMsgPong(1)),
              util::testutil::IsOk());
  ASSERT_TRUE(eventually([&] { return a->disconnects.load() == 1 && b->disconnects.load() == 1; }));
  ASSERT_EQ(a->Invalid().size(), 1u);
  EXPECT_EQ(a->Invalid()[0], "a route for '" + appmessage::CmdPong.String() + "' does not exist");
  EXPECT_FALSE(a->At(0).conn->IsConnected());
  // The match stops at the colon because the dialler's port is chosen by the system and differs
  // from run to run.
  EXPECT_TRUE(logLines::Get().WaitFor("unknown error from connectionLoops for 127.0.0.1:"));
}

TEST_F(GRPCTransportTest, FullIncomingRouteEndsTheConnectionWithoutReport) {
  const int port = util::testutil::FreeLoopbackPort();
  // Room for one message, and nothing in this test takes any out. The first of the three pings
  // fills the route and the second already overflows it. The results of the enqueues are ignored,
  // since the connection may be gone before the last one.
  auto a = listeningNode(port, p2pMaxMessageSize, 1);
  auto b = dialingNode();
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  for (std::uint64_t i = 0; i < 3; i++) {
    (void)b->At(0).router->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(i));
  }
  ASSERT_TRUE(eventually([&] { return a->disconnects.load() == 1; }));
  // A full route is this side's own backlog and not a malformed message, so the connection ends
  // without a call to the invalid-message handler.
  EXPECT_TRUE(a->Invalid().empty());
}

TEST_F(GRPCTransportTest, SixteenMebibyteMessagesPassBothWays) {
  const int port = util::testutil::FreeLoopbackPort();
  auto a = listeningNode(port);
  auto b = dialingNode();
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  // 16 << 20 is 16,777,216 bytes, four times the 4 MiB that gRPC accepts in a received message by
  // default. The message gets through only where the larger limit was set on the receiving end, so
  // sending it both ways checks the listener and the dialler separately.
  const std::string big(16 << 20, 'x');
  ASSERT_THAT(b->At(0).router->OutgoingRoute()->Enqueue(appmessage::NewMsgReject(big)),
              util::testutil::IsOk());
  auto got = a->At(0).incoming->DequeueWithTimeout(std::chrono::seconds(30));
  ASSERT_THAT(got, util::testutil::IsOk());
  EXPECT_EQ(std::static_pointer_cast<appmessage::MsgReject>(*got)->Reason.size(), big.size());
  ASSERT_THAT(a->At(0).router->OutgoingRoute()->Enqueue(appmessage::NewMsgReject(big)),
              util::testutil::IsOk());
  auto back = b->At(0).incoming->DequeueWithTimeout(std::chrono::seconds(30));
  ASSERT_THAT(back, util::testutil::IsOk());
  EXPECT_EQ(std::static_pointer_cast<appmessage::MsgReject>(*back)->Reason, big);
}

TEST_F(GRPCTransportTest, OversizedMessageEndsOnlyItsConnection) {
  const int port = util::testutil::FreeLoopbackPort();
  // The listener accepts 1024 bytes while the dialler keeps the normal limit. The 4096-byte reason
  // therefore leaves the sender and is refused on receipt, which is the path under test.
  auto a = listeningNode(port, 1024);
  auto b = dialingNode();
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  // Waits until the listener has recorded both connections, so that the second is known to be up
  // before the first is broken.
  a->At(1);
  ASSERT_THAT(
      b->At(0).router->OutgoingRoute()->Enqueue(appmessage::NewMsgReject(std::string(4096, 'y'))),
      util::testutil::IsOk());
  ASSERT_TRUE(eventually([&] { return !a->At(0).conn->IsConnected(); }));
  EXPECT_TRUE(a->At(1).conn->IsConnected());
  ASSERT_THAT(b->At(1).router->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(5)),
              util::testutil::IsOk());
  EXPECT_THAT(a->At(1).incoming->DequeueWithTimeout(std::chrono::seconds(10)),
              util::testutil::IsOk());
}

TEST_F(GRPCTransportTest, HostileRawClientsEndOnlyTheirOwnConnection) {
  const int port = util::testutil::FreeLoopbackPort();
  auto a = listeningNode(port);
  // Bytes that are not HTTP/2 at all.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Bytes that do not form the HTTP/2 connection preface. No stream comes of them, so the
    // connected handler does not run and the node records nothing for this client.
    const std::string garbage(4096, '\xa5');
    (void)send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    close(fd);
  }
  // A well-formed stream whose envelope has no payload.
  auto channel = grpc::CreateChannel(loopback(port), grpc::InsecureChannelCredentials());
  auto stub = ::protowire::P2P::NewStub(channel);
  grpc::ClientContext ctx;
  auto rw = stub->MessageStream(&ctx);
  ::protowire::OxapadMessage empty;
  // An envelope with no field set serialises to zero bytes and still parses. It gets past the
  // library and has to be turned down by the node's own check for a payload.
  ASSERT_TRUE(rw->Write(empty));
  ::protowire::OxapadMessage reply;
  EXPECT_FALSE(rw->Read(&reply));  // the node ends the stream
  (void)rw->Finish();
  ASSERT_TRUE(eventually([&] { return a->disconnects.load() == 1; }));
  // Comparing the whole list also proves that the garbage sent earlier produced no report of its
  // own.
  EXPECT_EQ(a->Invalid(), std::vector<std::string>{"received invalid message"});

  // And it serves on.
  auto b = dialingNode();
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  ASSERT_THAT(b->At(0).router->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(1)),
              util::testutil::IsOk());
  // Index 1 is the dialled node: the stream with the empty envelope was recorded as 0, and the
  // garbage client was not recorded.
  EXPECT_THAT(a->At(1).incoming->DequeueWithTimeout(std::chrono::seconds(10)),
              util::testutil::IsOk());
}

// A peer that accepts the stream and then neither reads nor writes.
class silentService final : public ::protowire::P2P::Service {
 public:
  // Returning would end the stream, so the handler stays here, touching neither direction, until
  // the call is cancelled. Without the check for cancellation the server's shutdown would wait on
  // it forever.
  grpc::Status MessageStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::protowire::OxapadMessage, ::protowire::OxapadMessage>*) override {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::OK;
  }
};

TEST_F(GRPCTransportTest, OutboundDisconnectFromASilentPeerReturns) {
  silentService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto raw = builder.BuildAndStart();
  // The builder stores the port it bound; the value stays 0 if the address could not be bound.
  ASSERT_NE(port, 0);
  auto b = dialingNode();
  auto conn = b->server->Connect(loopback(port));
  ASSERT_THAT(conn, util::testutil::IsOk());
  (*conn)->Disconnect();
  (*conn)->Disconnect();  // a second call does nothing
  EXPECT_FALSE((*conn)->IsConnected());
  // Two calls to Disconnect must give one run of the disconnect handler, since owners release
  // things there that can be released only once.
  EXPECT_EQ(b->disconnects.load(), 1);
  auto grpcConn = std::dynamic_pointer_cast<gRPCConnection>(*conn);
  ASSERT_NE(grpcConn, nullptr);
  grpcConn->WaitForLoops();
  // A deadline of now makes the library cancel open calls at once instead of waiting for them, and
  // that cancellation is what the silent handler is polling for.
  raw->Shutdown(std::chrono::system_clock::now());
}

TEST_F(GRPCTransportTest, RPCLimitRefusesTheNextStreamWithItsText) {
  const int port = util::testutil::FreeLoopbackPort();
  auto rpc = NewRPCServer({loopback(port)}, 2);
  ASSERT_THAT(rpc, util::testutil::IsOk());
  // The RPC constructor hands back the narrower Server type, while the node owns a P2PServer. The
  // cast relies on the object really being one, as newGRPCServer makes it, and `release` leaves
  // the node as its only owner.
  node n(std::unique_ptr<P2PServer>(static_cast<P2PServer*>(rpc->release())));
  ASSERT_THAT(n.server->Start(), util::testutil::IsOk());
  auto channel = grpc::CreateChannel(loopback(port), grpc::InsecureChannelCredentials());
  auto stub = ::protowire::RPC::NewStub(channel);
  // A ClientContext can be neither copied nor moved and must outlive its stream. Each call is
  // therefore built in place, and `ctx` is declared before `rw` so that the stream is destroyed
  // first.
  struct call {
    grpc::ClientContext ctx;
    std::unique_ptr<
        grpc::ClientReaderWriter<::protowire::OxapadMessage, ::protowire::OxapadMessage>>
        rw;
  };
  std::deque<call> open(2);
  for (auto& c : open) c.rw = stub->MessageStream(&c.ctx);
  // Both places must be taken before the third stream opens; otherwise it could slip into one of
  // them and the refusal would hit another stream.
  ASSERT_TRUE(eventually([&] { return n.Count() == 2; }));

  call refused;
  refused.rw = stub->MessageStream(&refused.ctx);
  ::protowire::OxapadMessage reply;
  // A refusal shows up as a stream that ends without a message. The reason is available only from
  // Finish, after the read has failed.
  EXPECT_FALSE(refused.rw->Read(&reply));
  const grpc::Status status = refused.rw->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "limit of 2 RPC inbound connections has been exceeded");
  EXPECT_TRUE(logLines::Get().WaitFor("Limit of 2 RPC inbound connections has been exceeded"));

  // One ends; the next is accepted.
  open.front().ctx.TryCancel();
  (void)open.front().rw->Finish();
  ASSERT_TRUE(eventually([&] { return n.disconnects.load() == 1; }));
  // The ended stream's place is given back when its handler returns, a
  // moment after the disconnect is reported; a stream opened in between is
  // refused, so the next one is tried again.
  std::unique_ptr<call> next;
  // Each attempt gets a second for the third recorded connection to appear. A refused stream does
  // not reach the connected handler, so the count stays at 2 and the loop tries again, for about
  // twenty seconds at most.
  for (int attempt = 0; attempt < 20 && !next; attempt++) {
    auto candidate = std::make_unique<call>();
    candidate->rw = stub->MessageStream(&candidate->ctx);
    if (eventually([&] { return n.Count() == 3; }, std::chrono::seconds(1))) {
      next = std::move(candidate);
    } else {
      // The failed attempt is ended before the next one starts, so it cannot compete for the
      // single place that is about to become free.
      candidate->ctx.TryCancel();
      (void)candidate->rw->Finish();
    }
  }
  ASSERT_NE(next, nullptr);
  for (auto* c : {&open.back(), next.get()}) {
    c->ctx.TryCancel();
    (void)c->rw->Finish();
  }
}

TEST_F(GRPCTransportTest, StopWithAnOpenStreamWarnsAndForcesIt) {
  const int port = util::testutil::FreeLoopbackPort();
  auto rpc = NewRPCServer({loopback(port)}, 0);
  ASSERT_THAT(rpc, util::testutil::IsOk());
  node n(std::unique_ptr<P2PServer>(static_cast<P2PServer*>(rpc->release())));
  ASSERT_THAT(n.server->Start(), util::testutil::IsOk());
  auto channel = grpc::CreateChannel(loopback(port), grpc::InsecureChannelCredentials());
  auto stub = ::protowire::RPC::NewStub(channel);
  grpc::ClientContext ctx;
  auto rw = stub->MessageStream(&ctx);
  ASSERT_TRUE(eventually([&] { return n.Count() == 1; }));
  // The client keeps its stream open, so the graceful stop cannot finish and the server goes on to
  // force it. That still counts as a successful stop, with the warning as its only trace. The
  // node's destructor calls Stop once more.
  EXPECT_THAT(n.server->Stop(), util::testutil::IsOk());
  EXPECT_TRUE(logLines::Get().WaitFor("Could not gracefully stop RPC: timed out after 2s"));
  ::protowire::OxapadMessage reply;
  // The read fails because the server has torn the stream down; this client did nothing to end it.
  EXPECT_FALSE(rw->Read(&reply));
  (void)rw->Finish();
}

// Counts the module's task starts by name and refuses those named
// `refused`, as a system out of threads would; restores the module's own
// spawn function when it goes.
class spawnHook {
 public:
  // The counter and its lock are shared with the installed function and not referenced through
  // this object. A task start that is still running when the hook goes therefore works on live
  // memory.
  explicit spawnHook(std::string refused = "") {
    auto counts = counts_;
    auto mu = mu_;
    SetSpawnForTest([real = util::panics::TaskWrapperFunc(Log()), refused, counts, mu](
                        std::string name, std::function<void()> task) {
      if (name == refused) {
        // The same exception type and error that std::thread raises when the system cannot give it
        // a thread. It is thrown before the count is raised, so a refused start is not counted.
        throw std::system_error(EAGAIN, std::generic_category(),
                                "Resource temporarily unavailable");
      }
      {
        MutexLock lock(mu.get());
        (*counts)[name]++;
      }
      // Called after the lock's scope has closed, so a task that starts others, or a test reading
      // the count, cannot be blocked by this start.
      real(std::move(name), std::move(task));
    });
  }
  // Passing null puts the module's own spawn function back. Tests keep the hook in the smallest
  // scope they can, because it applies to every connection in the process.
  ~spawnHook() { SetSpawnForTest(nullptr); }
  spawnHook(const spawnHook&) = delete;
  spawnHook& operator=(const spawnHook&) = delete;
  int Count(const std::string& name) {
    MutexLock lock(mu_.get());
    auto it = counts_->find(name);
    return it == counts_->end() ? 0 : it->second;
  }

 private:
  std::shared_ptr<std::map<std::string, int>> counts_ =
      std::make_shared<std::map<std::string, int>>();
  std::shared_ptr<Mutex> mu_ = std::make_shared<Mutex>();
};

// gRPC names a method in the HTTP/2 path as /package.Service/Method. The raw clients have no
// generated stub and must give it themselves.
const std::string kP2PPath = "/protowire.P2P/MessageStream";

std::string pingMessage(std::uint64_t nonce) {
  ::protowire::OxapadMessage e;
  e.mutable_ping()->set_nonce(nonce);
  return testutil::rawHTTP2Client::Message(e.SerializeAsString());
}

// A node that has dialled one peer gets a ping through to it.
void expectServed(node& listener, int port) {
  auto b = dialingNode();
  // Taken before the dial, so that it is the index the new connection will get. With one refused
  // connection already recorded the count is 1, and At(1) is the connection made here.
  const size_t before = listener.Count();
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  ASSERT_THAT(b->At(0).router->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(9)),
              util::testutil::IsOk());
  EXPECT_THAT(listener.At(before).incoming->DequeueWithTimeout(std::chrono::seconds(10)),
              util::testutil::IsOk());
}

TEST_F(GRPCTransportTest, ARefusedTaskRefusesOnlyItsConnection) {
  // Covers the three tasks a connection needs, one at a time. Whichever start fails, the stream
  // must end, the connection must not be left half running, and the server must go on accepting.
  for (const std::string refused : {"gRPCConnection.Start-connectionLoops",
                                    "gRPCConnection.receiveLoop", "gRPCConnection.sendLoop"}) {
    const int port = util::testutil::FreeLoopbackPort();
    auto a = listeningNode(port);
    {
      spawnHook hook(refused);
      auto channel = grpc::CreateChannel(loopback(port), grpc::InsecureChannelCredentials());
      auto stub = ::protowire::P2P::NewStub(channel);
      grpc::ClientContext ctx;
      // If the node failed to end the stream, the read would otherwise block for good. With the
      // deadline the test fails instead, with a status the check below can tell apart from a
      // refusal.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      auto rw = stub->MessageStream(&ctx);
      ::protowire::OxapadMessage reply;
      EXPECT_FALSE(rw->Read(&reply)) << refused;
      const grpc::Status status = rw->Finish();
      // The node ended the stream; the client's own deadline did not.
      EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << refused;
      // The count is 1 even though the connection never ran, because the node records it before
      // calling Start.
      ASSERT_TRUE(eventually([&] { return a->Count() == 1 && !a->At(0).conn->IsConnected(); }))
          << refused;
    }
    // Outside the hook's scope, so the tasks of this new connection start normally.
    expectServed(*a, port);
  }
}

TEST_F(GRPCTransportTest, AThrowingConnectedHandlerRefusesTheStream) {
  // The peer network's initializer starts tasks of its own; the system
  // refusing one of them refuses that connection.
  const int port = util::testutil::FreeLoopbackPort();
  auto s = newGRPCServer(ServiceKind::P2P, {loopback(port)}, p2pMaxMessageSize, 0, "P2P");
  std::atomic<int> disconnects{0};
  s->SetOnConnectedHandler([&disconnects](
                               std::shared_ptr<Connection> c) -> util::errors::Result<void> {
    // Set before the throw, so that the server's clean-up has a handler to run. The count of 1
    // checked later shows that a handler that throws still gets its disconnect report, exactly
    // once.
    c->SetOnDisconnectedHandler([&disconnects] { disconnects++; });
    throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
  });
  ASSERT_THAT(s->Start(), util::testutil::IsOk());
  auto channel = grpc::CreateChannel(loopback(port), grpc::InsecureChannelCredentials());
  auto stub = ::protowire::P2P::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto rw = stub->MessageStream(&ctx);
  ::protowire::OxapadMessage reply;
  EXPECT_FALSE(rw->Read(&reply));
  const grpc::Status status = rw->Finish();
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_TRUE(logLines::Get().WaitFor("Refusing connection 127.0.0.1:"));
  // The handlers refer to `disconnects`, which is declared after the server and is therefore
  // destroyed before it. The server is stopped while both still exist.
  EXPECT_THAT(s->Stop(), util::testutil::IsOk());
}

TEST_F(GRPCTransportTest, StreamsPastTheLimitsAreRefusedBeforeTheyTakeATask) {
  // In the first case three connections open one stream each against a limit of 2, so the third
  // client's stream ends. In the second case one connection opens streams 1, 3 and 5, and as P2P
  // allows one stream per connection, 3 and 5 end.
  struct limitCase {
    std::string name;
    int maxInbound;
    int clients;            // TCP connections, each opening stream 1
    int streamsOnTheFirst;  // streams 1, 3, ... on the first connection
    int accepted;
  };
  // The clients never acknowledge the advertised stream limit, so the
  // transport library lets every stream through to the server's own check.
  const limitCase cases[] = {
      {"inbound limit", 2, 3, 1, 2},
      {"streams per connection", 0, 1, 3, 1},
  };
  for (const auto& c : cases) {
    const int port = util::testutil::FreeLoopbackPort();
    auto n = std::make_unique<node>(
        newGRPCServer(ServiceKind::P2P, {loopback(port)}, p2pMaxMessageSize, c.maxInbound, "P2P"));
    ASSERT_THAT(n->server->Start(), util::testutil::IsOk());
    // Installed after the server has started and anew for each case, so the counts cover this
    // case's connections alone.
    spawnHook hook;
    std::vector<std::unique_ptr<testutil::rawHTTP2Client>> clients;
    for (int i = 0; i < c.clients; i++) {
      auto client = std::make_unique<testutil::rawHTTP2Client>(port, false);
      ASSERT_TRUE(client->Connected());
      ASSERT_TRUE(client->Preface());
      const int streams = i == 0 ? c.streamsOnTheFirst : 1;
      for (int k = 0; k < streams; k++) {
        // HTTP/2 gives client streams odd numbers, so k = 0, 1, 2 becomes 1, 3, 5.
        ASSERT_TRUE(client->Write(
            testutil::rawHTTP2Client::Headers(static_cast<std::uint32_t>(2 * k + 1), kP2PPath)));
        // Each in turn, so which ones are refused is known.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      clients.push_back(std::move(client));
    }
    // The first `accepted` streams are held; every later one is ended.
    ASSERT_TRUE(eventually([&] { return n->Count() == static_cast<size_t>(c.accepted); }))
        << c.name;
    if (c.clients > 1) {
      EXPECT_TRUE(eventually([&] { return clients.back()->StreamEnded(1); })) << c.name;
    } else {
      EXPECT_TRUE(eventually([&] {
        return clients[0]->StreamEnded(3) && clients[0]->StreamEnded(5);
      })) << c.name;
    }
    // The accepted stream must survive the refusal of its neighbours, including those on the same
    // TCP connection.
    EXPECT_FALSE(clients[0]->StreamEnded(1)) << c.name;
    // One such task exists per connection that was started. A count equal to `accepted` shows that
    // the refused streams were turned away before costing a thread.
    EXPECT_EQ(hook.Count("gRPCConnection.Start-connectionLoops"), c.accepted) << c.name;
    EXPECT_EQ(n->Count(), static_cast<size_t>(c.accepted)) << c.name;
    // Letting the clients go ends the accepted streams from the outside. Waiting for their
    // disconnects keeps one case's connections from running into the next.
    clients.clear();
    ASSERT_TRUE(eventually([&] { return n->disconnects.load() == c.accepted; })) << c.name;
  }
}

TEST_F(GRPCTransportTest, SilentAndTrickledStreamsAreDropped) {
  TransportLimits limits = DefaultTransportLimits(ServiceKind::P2P, 0);
  // Both limits are one second, while the case runs for up to three. A stream that breaks a limit
  // is thus dropped well inside the span, and one that keeps them is watched over several periods.
  limits.firstMessage = std::chrono::milliseconds(1000);
  limits.nextMessage = std::chrono::milliseconds(1000);
  enum class behaviour { silent, oneThenSilent, trickled, talking };
  struct deadlineCase {
    std::string name;
    behaviour does;
    bool dropped;
  };
  const deadlineCase cases[] = {
      {"silent from the start", behaviour::silent, true},
      {"silent after one message", behaviour::oneThenSilent, true},
      {"a message trickled a byte at a time", behaviour::trickled, true},
      {"a message every 100 ms", behaviour::talking, false},
  };
  for (const auto& c : cases) {
    const int port = util::testutil::FreeLoopbackPort();
    auto n = std::make_unique<node>(newGRPCServer(ServiceKind::P2P, {loopback(port)},
                                                  p2pMaxMessageSize, 0, "P2P", nullptr, limits));
    ASSERT_THAT(n->server->Start(), util::testutil::IsOk());
    testutil::rawHTTP2Client client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Preface());
    ASSERT_TRUE(client.Write(testutil::rawHTTP2Client::Headers(1, kP2PPath)));
    ASSERT_TRUE(eventually([&] { return n->Count() == 1; })) << c.name;
    const auto start = std::chrono::steady_clock::now();
    const auto span = std::chrono::milliseconds(3000);
    std::uint64_t nonce = 0;
    std::string trickle;
    ::protowire::OxapadMessage reject;
    reject.mutable_reject()->set_reason(std::string(200, 'r'));
    // With a 200-byte reason the message is over 200 bytes long, and at one byte per 100 ms it
    // would take more than 20 seconds. Only about ten bytes are out when the first second ends, so
    // the case shows that the limit runs until a whole message has arrived and is not renewed by
    // single bytes.
    trickle = testutil::rawHTTP2Client::Message(reject.SerializeAsString());
    size_t trickled = 0;
    if (c.does == behaviour::oneThenSilent) {
      ASSERT_TRUE(client.Write(testutil::rawHTTP2Client::Data(1, pingMessage(nonce++))));
    }
    // Stops early once the node has dropped the stream; the talking client is expected to use up
    // the whole span.
    while (std::chrono::steady_clock::now() - start < span && n->disconnects.load() == 0) {
      if (c.does == behaviour::talking) {
        (void)client.Write(testutil::rawHTTP2Client::Data(1, pingMessage(nonce++)));
      }
      if (c.does == behaviour::trickled && trickled < trickle.size()) {
        (void)client.Write(testutil::rawHTTP2Client::Data(1, trickle.substr(trickled++, 1)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (c.dropped) {
      EXPECT_TRUE(eventually([&] { return n->disconnects.load() == 1; }, std::chrono::seconds(5)))
          << c.name;
      EXPECT_TRUE(eventually([&] { return client.StreamEnded(1); })) << c.name;
      EXPECT_TRUE(logLines::Get().WaitFor("message within 1s")) << c.name;
    } else {
      EXPECT_EQ(n->disconnects.load(), 0) << c.name;
      // About 30 pings are sent in three seconds, fewer than the route's 200 places, so none
      // overflow. Taking ten of them shows that the stream was really delivering and was not
      // merely left open.
      for (int i = 0; i < 10; i++) {
        ASSERT_THAT(n->At(0).incoming->DequeueWithTimeout(std::chrono::seconds(1)),
                    util::testutil::IsOk())
            << c.name;
      }
    }
  }
}

TEST_F(GRPCTransportTest, AStalledPeerLosesItsStreamWithinTheDrainTimeAfterItsRouterCloses) {
  // One inbound place, which the stalled peer holds; no receive deadline,
  // so only the drain time can end it.
  TransportLimits limits = DefaultTransportLimits(ServiceKind::P2P, 1);
  limits.firstMessage = std::chrono::milliseconds(0);
  limits.nextMessage = std::chrono::milliseconds(0);
  limits.drain = std::chrono::milliseconds(500);
  const int port = util::testutil::FreeLoopbackPort();
  auto n = std::make_unique<node>(newGRPCServer(ServiceKind::P2P, {loopback(port)},
                                                p2pMaxMessageSize, 1, "P2P", nullptr, limits));
  ASSERT_THAT(n->server->Start(), util::testutil::IsOk());
  // Takes the bytes off the socket but never opens its flow-control window
  // again: the node's sends stall once the first 64 KiB are out.
  testutil::rawHTTP2Client stalled(port);
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(stalled.Preface());
  ASSERT_TRUE(stalled.Write(testutil::rawHTTP2Client::Headers(1, kP2PPath)));
  ASSERT_TRUE(eventually([&] { return n->Count() == 1; }));
  auto e = n->At(0);
  // One hundred of these come to about 400,000 bytes, while the initial window of 65,535 bytes
  // lets roughly sixteen through. The rest stay queued, so the drain cannot finish by itself.
  const auto bulky = appmessage::NewMsgReject(std::string(4000, 'r'));
  for (int i = 0; i < 100; i++) {
    ASSERT_THAT(e.router->OutgoingRoute()->Enqueue(bulky), util::testutil::IsOk());
  }
  ASSERT_THAT(e.router->OutgoingRoute()->Enqueue(appmessage::NewMsgReject("bye")),
              util::testutil::IsOk());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A stalled send is not by itself a reason to drop the peer. The drain time starts with the
  // closing of the router, so nothing may have ended yet.
  EXPECT_EQ(n->disconnects.load(), 0);

  // As the protocol drops a peer: its router closes, nothing else.
  const auto closedAt = std::chrono::steady_clock::now();
  e.router->Close();
  ASSERT_TRUE(eventually([&] { return n->disconnects.load() == 1; }));
  const auto took = std::chrono::steady_clock::now() - closedAt;
  // The drain limit is 500 ms. The lower bound leaves 50 ms for timing differences and proves that
  // the peer was given its time; the upper bound is loose so that a busy machine does not fail the
  // test.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(logLines::Get().WaitFor("Disconnecting " + e.conn->String() +
                                      ": the messages queued before its close were not taken "
                                      "within 500ms"));
  EXPECT_TRUE(eventually([&] { return stalled.StreamEnded(1); }));
  auto g = std::dynamic_pointer_cast<gRPCConnection>(e.conn);
  ASSERT_NE(g, nullptr);
  // With an inbound limit of 1, the dial that follows would be refused while the old stream still
  // held its place, so the old connection's tasks are waited for first.
  g->WaitForTasks();
  // Its inbound place is free again: the next peer is served.
  expectServed(*n, port);
}

TEST_F(GRPCTransportTest, ADialledPeerThatStopsReadingLosesItsStreamWithinTheDrainTime) {
  silentService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto raw = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  TransportLimits limits = DefaultTransportLimits(ServiceKind::P2P, 0);
  // Shortened from the default so that the test is quick. The limit covers dialled connections as
  // well, and here there is no inbound handler whose return could end the stream.
  limits.drain = std::chrono::milliseconds(500);
  auto b = std::make_unique<node>(
      newGRPCServer(ServiceKind::P2P, {}, p2pMaxMessageSize, 0, "P2P", nullptr, limits));
  ASSERT_THAT(b->server->Start(), util::testutil::IsOk());
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  auto e = b->At(0);
  // Far more than the peer's windows take in while nothing reads them.
  const auto bulky = appmessage::NewMsgReject(std::string(4000, 'r'));
  // One thousand messages of about 4,000 bytes make some 4,000,000 bytes waiting to be sent when
  // the router closes.
  for (int i = 0; i < 1000; i++) {
    ASSERT_THAT(e.router->OutgoingRoute()->Enqueue(bulky), util::testutil::IsOk());
  }
  const auto closedAt = std::chrono::steady_clock::now();
  e.router->Close();
  ASSERT_TRUE(eventually([&] { return b->disconnects.load() == 1; }));
  const auto took = std::chrono::steady_clock::now() - closedAt;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(logLines::Get().WaitFor("Disconnecting " + e.conn->String() +
                                      ": the messages queued before its close were not taken "
                                      "within 500ms"));
  auto g = std::dynamic_pointer_cast<gRPCConnection>(e.conn);
  ASSERT_NE(g, nullptr);
  // The loops and their helpers must be done before the peer is shut down, so that the end of the
  // stream comes from the drain limit and not from the peer going away.
  g->WaitForTasks();
  raw->Shutdown(std::chrono::system_clock::now());
}

TEST_F(GRPCTransportTest, AReadingPeerGetsEveryMessageQueuedBeforeTheClose) {
  // Large enough that much of the queue is still unsent when the router closes. With the closing
  // reject there are 2001 messages to receive.
  constexpr int kQueued = 2000;
  struct drainCase {
    std::string name;
    bool outbound;          // the closing side dialled the connection
    bool peerKeepsTalking;  // the peer sends while the node drains
  };
  const drainCase cases[] = {
      {"inbound, the peer quiet", false, false},
      {"inbound, the peer sending all the while", false, true},
      {"outbound", true, false},
  };
  for (const auto& c : cases) {
    const int port = util::testutil::FreeLoopbackPort();
    // Room on the listener's route for everything the dialler sends.
    auto listener = listeningNode(port, p2pMaxMessageSize, kQueued + 10);
    // Closes the router straight after the last enqueue, without waiting for anything to be sent.
    // An assertion that fails in here leaves only the lambda; the check on the number received
    // then fails as well.
    auto queueAndClose = [](const node::entry& e) {
      for (int i = 1; i <= kQueued; i++) {
        ASSERT_THAT(e.router->OutgoingRoute()->Enqueue(
                        appmessage::NewMsgPing(static_cast<std::uint64_t>(i))),
                    util::testutil::IsOk());
      }
      ASSERT_THAT(e.router->OutgoingRoute()->Enqueue(appmessage::NewMsgReject("bye")),
                  util::testutil::IsOk());
      e.router->Close();
    };
    std::vector<appmessage::MessagePtr> got;
    if (c.outbound) {
      auto dialer = dialingNode();
      ASSERT_THAT(dialer->server->Connect(loopback(port)), util::testutil::IsOk()) << c.name;
      queueAndClose(dialer->At(0));
      auto in = listener->At(0).incoming;
      // Runs 2001 times, for nonces 1 to 2000 and the reject. A failed wait leaves the loop, and
      // the size check reports how many arrived.
      for (int i = 0; i <= kQueued; i++) {
        auto m = in->DequeueWithTimeout(std::chrono::seconds(10));
        if (!m) break;
        got.push_back(*m);
      }
      EXPECT_TRUE(eventually([&] { return dialer->disconnects.load() == 1; })) << c.name;
    } else {
      // A plain gRPC client stands in for the dialling node, because the test must be able to go
      // on writing while the node drains, at a pace it controls.
      auto channel = grpc::CreateChannel(loopback(port), grpc::InsecureChannelCredentials());
      auto stub = ::protowire::P2P::NewStub(channel);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      auto rw = stub->MessageStream(&ctx);
      ASSERT_TRUE(eventually([&] { return listener->Count() == 1; })) << c.name;
      std::atomic<bool> talking{c.peerKeepsTalking};
      // Writes from its own thread while this one reads; gRPC permits one reader and one writer at
      // the same time on a stream. Incoming messages that meet the closed router must not cut
      // short the sending of what was queued.
      std::thread talker([&] {
        ::protowire::OxapadMessage ping;
        ping.mutable_ping()->set_nonce(1);
        while (talking.load() && rw->Write(ping)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      // The node's receive loop meets the closed route while it drains.
      if (c.peerKeepsTalking) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      queueAndClose(listener->At(0));
      ::protowire::OxapadMessage envelope;
      // The read fails once the node has sent its queue and ended the stream, so the loop needs no
      // count of its own. The client's 30-second deadline bounds it.
      while (rw->Read(&envelope)) {
        auto m = protowire::ToAppMessage(&envelope);
        ASSERT_THAT(m, util::testutil::IsOk()) << c.name;
        got.push_back(*m);
        // The conversion may move content out of the envelope, so it is cleared before the next
        // read reuses it.
        envelope.Clear();
      }
      talking.store(false);
      // The thread uses the stream and the flag by reference, so it has to be finished before
      // Finish is called and before either goes out of scope.
      talker.join();
      (void)rw->Finish();
      EXPECT_TRUE(eventually([&] { return listener->disconnects.load() == 1; })) << c.name;
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(kQueued + 1)) << c.name;
    for (int i = 0; i < kQueued; i++) {
      ASSERT_EQ(got[static_cast<size_t>(i)]->Command(), appmessage::CmdPing) << c.name;
      // The message at index i must carry nonce i + 1, so got[0] holds 1 and got[1999] holds 2000.
      // This catches messages lost, repeated or reordered during the drain, which the total alone
      // could miss.
      ASSERT_EQ(std::static_pointer_cast<appmessage::MsgPing>(got[static_cast<size_t>(i)])->Nonce,
                static_cast<std::uint64_t>(i + 1))
          << c.name;
    }
    ASSERT_EQ(got.back()->Command(), appmessage::CmdReject) << c.name;
    EXPECT_EQ(std::static_pointer_cast<appmessage::MsgReject>(got.back())->Reason, "bye") << c.name;
  }
}

TEST_F(GRPCTransportTest, ConnectionsWithoutPrefaceOrStreamsAreClosed) {
  TransportLimits limits = DefaultTransportLimits(ServiceKind::P2P, 0);
  // Both limits are shortened so that each pass waits for a fraction of a second. The client
  // without a preface runs into `handshake`; the one that sends its preface but opens no stream
  // runs into `idleConnection`.
  limits.handshake = std::chrono::milliseconds(300);
  limits.idleConnection = std::chrono::milliseconds(300);
  const int port = util::testutil::FreeLoopbackPort();
  auto n = std::make_unique<node>(newGRPCServer(ServiceKind::P2P, {loopback(port)},
                                                p2pMaxMessageSize, 0, "P2P", nullptr, limits));
  ASSERT_THAT(n->server->Start(), util::testutil::IsOk());
  for (const bool preface : {false, true}) {
    testutil::rawHTTP2Client client(port);
    ASSERT_TRUE(client.Connected());
    if (preface) {
      ASSERT_TRUE(client.Preface());
    }
    EXPECT_TRUE(eventually([&] { return client.ClosedByServer(); }, std::chrono::seconds(5)))
        << (preface ? "preface without a stream" : "no preface");
  }
  // The short limits must not touch a connection that holds a stream, nor stop the server from
  // taking new ones.
  expectServed(*n, port);
}

TEST_F(GRPCTransportTest, LibraryLogLinesGoToTheLogBounded) {
  const int port = util::testutil::FreeLoopbackPort();
  auto a = listeningNode(port);
  // Standard error is caught in a file while the bad messages arrive.
  struct stderrCapture {
    char path[32] = "/tmp/qel-grpc-stderr-XXXXXX";
    // mkstemp writes the name it chose into `path`, so `path` has to be initialised first; members
    // are initialised in the order they are declared.
    int fd = mkstemp(path);
    int saved = -1;
    // Keeps a duplicate of the real standard error and then points descriptor 2 at the file. This
    // catches output of the library that bypasses the C stream as well. The flush comes first so
    // that older buffered text does not land in the file.
    stderrCapture() {
      fflush(stderr);
      saved = dup(2);
      dup2(fd, 2);
    }
    // Puts standard error back and returns what was written to it.
    std::string End() {
      // The first call restores the descriptor and marks it as restored, so the destructor may
      // call this again after the test has. The flush before the switch pushes the last buffered
      // text into the file and not onto the terminal.
      if (saved >= 0) {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        saved = -1;
      }
      return util::testutil::readWholeFile(path);
    }
    ~stderrCapture() {
      (void)End();
      close(fd);
      unlink(path);
    }
  } capture;
  ASSERT_GE(capture.fd, 0);
  // A reject whose reason is not UTF-8: the library refuses to parse it
  // and says why, once per message.
  ::protowire::OxapadMessage e;
  e.mutable_reject()->set_reason("AAAA");
  std::string bytes = e.SerializeAsString();
  // Four bytes replace four bytes, so the length prefixes written by the serialiser remain right.
  // The string's content is then the only thing wrong with the message.
  bytes.replace(bytes.find("AAAA"), 4, "\xff\xfe\xfd\xfc");
  // More than twice what may be logged in a minute, so some can fail to arrive and the bound is
  // still reached.
  const int messages = 2 * kLibraryLogLinesPerMinute + 5;
  int delivered = 0;
  for (int i = 0; i < messages; i++) {
    testutil::rawHTTP2Client client(port);
    // A connection the node happens to drop at once delivers nothing.
    if (!client.Preface() || !client.Write(testutil::rawHTTP2Client::Headers(1, kP2PPath)) ||
        !client.Write(
            testutil::rawHTTP2Client::Data(1, testutil::rawHTTP2Client::Message(bytes)))) {
      continue;
    }
    delivered++;
    // Waits for the node's answer before the next client starts, so the library has dealt with
    // this message before the lines are counted.
    EXPECT_TRUE(eventually([&] { return client.StreamEnded(1) || client.ClosedByServer(); }));
  }
  // Without more deliveries than the allowance, the upper bound checked below would hold even if
  // nothing limited the lines.
  EXPECT_GT(delivered, kLibraryLogLinesPerMinute);
  const std::string caught = capture.End();
  EXPECT_THAT(caught, ::testing::Not(HasSubstr("invalid UTF-8")));
  EXPECT_TRUE(
      logLines::Get().WaitFor("protobuf: String field 'protowire.RejectMessage.reason' "
                              "contains invalid UTF-8"));
  EXPECT_LE(logLines::Get().CountContaining("contains invalid UTF-8"), kLibraryLogLinesPerMinute);
  EXPECT_THAT(a->Invalid(), ::testing::Contains("received message cannot be parsed"));
}

TEST_F(GRPCTransportTest, ATransactionPastTheMassLimitIsRefusedFromItsBytes) {
  // Checked before the parse: the invalid-message handler names the mass,
  // not the missing route a parsed transaction would meet.
  const int port = util::testutil::FreeLoopbackPort();
  auto a = listeningNode(port);
  auto b = dialingNode();
  ASSERT_THAT(b->server->Connect(loopback(port)), util::testutil::IsOk());
  // The test node has no route for transactions. Had the message been parsed and passed on, the
  // report would name a missing route instead of the mass.
  ASSERT_THAT(b->At(0).router->OutgoingRoute()->Enqueue(std::make_shared<appmessage::MsgTx>(
                  protowire::testfixture::shapedTx(9614, 0, 0, 0))),
              util::testutil::IsOk());
  ASSERT_TRUE(eventually([&] { return a->disconnects.load() == 1; }));
  // The shaped transaction comes to 500022, just 22 over the limit of 500000. Nothing else in it
  // gives cause for refusal, and the single entry shows that it was reported once.
  EXPECT_EQ(a->Invalid(), std::vector<std::string>{
                              "transaction mass of at least 500022 is past the block mass limit "
                              "500000"});
}

TEST_F(GRPCTransportTest, ConnectToAClosedPortFails) {
  auto b = dialingNode();
  // The port was free a moment ago and nothing listens on it. The dial has to end with an error,
  // and since no stream opened, the connected handler must not have run.
  const int port = util::testutil::FreeLoopbackPort();
  auto conn = b->server->Connect(loopback(port));
  EXPECT_THAT(conn, util::testutil::ErrorText("P2P error connecting to " + loopback(port) +
                                              ": context deadline exceeded"));
  EXPECT_EQ(b->Count(), 0u);
}

// A peer that completes the HTTP/2 preface but lets no stream open (it
// allows none at once), so a dial to it waits on its stream for as long as
// the peer likes.
class noStreamPeer {
 public:
  // Binds port 0 so that the system picks a free one, then reads it back. If any step fails, the
  // port stays 0 and the thread is not started, which the tests check before they dial. The thread
  // starts last, when the socket is ready to accept.
  noStreamPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the sockets down wakes the thread from accept or recv. The descriptors are closed
  // only after the join, because a closed number could be reused by another socket while the
  // thread still used it.
  ~noStreamPeer() {
    (void)shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) (void)shutdown(conn_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  noStreamPeer(const noStreamPeer&) = delete;
  noStreamPeer& operator=(const noStreamPeer&) = delete;
  int Port() const { return port_; }

 private:
  // Handles a single connection and runs until that connection ends. After the handshake it goes
  // on reading and discarding, so the dialler sees a live peer that merely gives it no stream.
  void serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    conn_ = c;
    // SETTINGS with SETTINGS_MAX_CONCURRENT_STREAMS = 0, then, once the
    // client's preface and settings are in, their acknowledgement.
    const std::string settings("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00", 15);
    const std::string ack("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9);
    (void)send(c, settings.data(), settings.size(), MSG_NOSIGNAL);
    char buf[4096];
    size_t got = 0;
    bool acked = false;
    while (true) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
      // The client's preface string is 24 bytes and a frame header is 9, so at least 33 bytes must
      // be in before the acknowledgement goes out. The bytes are added up over several reads, as
      // TCP may split them anywhere.
      if (!acked && got >= 24 + 9) {
        acked = true;
        (void)send(c, ack.data(), ack.size(), MSG_NOSIGNAL);
      }
    }
  }
  int fd_ = -1;
  // Written by the serving thread and read by the destructor on the test's thread; -1 means that
  // nobody has connected yet.
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(GRPCTransportTest, ADialToAPeerThatLetsNoStreamOpenFailsInTime) {
  noStreamPeer peer;
  ASSERT_NE(peer.Port(), 0);
  auto b = dialingNode();
  const auto start = std::chrono::steady_clock::now();
  // The text names the client stream and not the connecting, which shows that the TCP connection
  // came up and the time limit on opening the stream ended the dial. By default that limit is one
  // second.
  EXPECT_THAT(b->server->Connect(loopback(peer.Port())),
              util::testutil::ErrorText("P2P error getting client stream for " +
                                        loopback(peer.Port()) + ": context deadline exceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(b->Count(), 0u);
}

TEST_F(GRPCTransportTest, AStopCancelsADialWaitingOnItsStreamAndRefusesLaterDials) {
  noStreamPeer peer;
  ASSERT_NE(peer.Port(), 0);
  // No time limit of its own on the opening: only the stop ends the wait.
  TransportLimits limits = DefaultTransportLimits(ServiceKind::P2P, 0);
  limits.openStream = std::chrono::milliseconds(0);
  auto b = std::make_unique<node>(
      newGRPCServer(ServiceKind::P2P, {}, p2pMaxMessageSize, 0, "P2P", nullptr, limits));
  ASSERT_THAT(b->server->Start(), util::testutil::IsOk());
  std::atomic<bool> returned{false};
  // A Result needs some value to start with. The dialling thread writes it before setting
  // `returned`, and the test reads it only after joining that thread.
  util::errors::Result<std::shared_ptr<Connection>> dialled = util::errors::Error::New("not yet");
  std::thread dialer([&] {
    dialled = b->server->Connect(loopback(peer.Port()));
    returned.store(true);
  });
  // Well past the dial's own time-out: the dial now waits on its stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Proves that the dial is still waiting, so its return after the stop below can be put down to
  // the stop.
  EXPECT_FALSE(returned.load());
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_THAT(b->server->Stop(), util::testutil::IsOk());
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
  dialer.join();
  // Whatever the cancelled dial came to, no connection of it runs.
  if (dialled) {
    EXPECT_FALSE((*dialled)->IsConnected());
  }
  // After a stop the refusal comes with its own text. A dial that tried the peer again would have
  // failed with a time-out instead.
  EXPECT_THAT(b->server->Connect(loopback(peer.Port())),
              util::testutil::ErrorText("P2P error connecting to " + loopback(peer.Port()) +
                                        ": the server is stopped"));
}

TEST_F(GRPCTransportTest, PortZeroIsLoggedAsBoundAndATakenSecondAddressFails) {
  auto zero = listeningNode(0);
  // The log is written by a task of its own: wait for the line.
  EXPECT_TRUE(logLines::Get().WaitFor("P2P Server listening on 127.0.0.1:"));
  // The bound port is logged, not the 0 that was asked for. The newline in the search makes it
  // match only a port of exactly 0.
  EXPECT_FALSE(logLines::Get().Contains("P2P Server listening on 127.0.0.1:0\n"));

  const int taken = util::testutil::FreeLoopbackPort();
  auto first = listeningNode(taken);
  const int freeOne = util::testutil::FreeLoopbackPort();
  // The addresses are bound in order: the free one succeeds, then the second fails because `first`
  // holds it. Start returns that error but leaves the earlier listener running, so a caller that
  // gives up must still stop the server.
  node second(newGRPCServer(ServiceKind::P2P, {loopback(freeOne), loopback(taken)},
                            p2pMaxMessageSize, 0, "P2P"));
  auto started = second.server->Start();
  EXPECT_THAT(started, util::testutil::ErrorText(
                           HasSubstr("P2P error listening on " + loopback(taken) + ": ")));
  // The address before the failure keeps serving.
  auto b = dialingNode();
  EXPECT_THAT(b->server->Connect(loopback(freeOne)), util::testutil::IsOk());
  EXPECT_TRUE(eventually([&] { return second.Count() == 1; }));
}

TEST_F(GRPCTransportTest, ProxyDialCarriesTheStreamAndFailuresWrap) {
  const int port = util::testutil::FreeLoopbackPort();
  auto a = listeningNode(port);
  // Stands in for the SOCKS5 dial: every byte must go through it.
  std::atomic<int> dials{0};
  // Counts the calls and then dials directly, so the connection works as usual while the test can
  // see that it went through the supplied function.
  infrastructure::config::DialFunc dial =
      [&dials](std::string_view network, std::string_view address, util::mstime::Duration timeout) {
        dials++;
        return infrastructure::config::DirectDial(network, address, timeout);
      };
  node b(newGRPCServer(ServiceKind::P2P, {}, p2pMaxMessageSize, 0, "P2P", dial));
  ASSERT_THAT(b.server->Start(), util::testutil::IsOk());
  auto conn = b.server->Connect(loopback(port));
  ASSERT_THAT(conn, util::testutil::IsOk());
  EXPECT_EQ(dials.load(), 1);
  // The connection must be named after the address that was asked for, although the stream runs
  // over a socket that somebody else opened.
  EXPECT_EQ((*conn)->String(), loopback(port));
  ASSERT_THAT(b.At(0).router->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(3)),
              util::testutil::IsOk());
  EXPECT_THAT(a->At(0).incoming->DequeueWithTimeout(std::chrono::seconds(10)),
              util::testutil::IsOk());

  const int closed = util::testutil::FreeLoopbackPort();
  auto failed = b.server->Connect(loopback(closed));
  EXPECT_THAT(failed, util::testutil::ErrorText(
                          HasSubstr("P2P error connecting to " + loopback(closed) + ": ")));
  // One call per Connect: the failed dial also went through the supplied function, and the server
  // neither repeated it nor fell back to a direct connection.
  EXPECT_EQ(dials.load(), 2);
}

TEST_F(GRPCTransportTest, StartWithoutHandlers) {
  auto s = newGRPCServer(ServiceKind::P2P, {}, p2pMaxMessageSize, 0, "P2P");
  EXPECT_THAT(s->Start(), util::testutil::ErrorText("onConnectedHandler is nil"));
  // A connection without a stream is enough here, because Start must fail on the missing handler
  // before it has any use for one. A forgotten handler is a mistake in the program, so it surfaces
  // as a fatal error and not as a returned one.
  auto c = newConnection("P2P", {}, nullptr, false);
  try {
    (void)c->Start(router::NewRouter("r"));
    ADD_FAILURE() << "no fatal error";
  } catch (const util::errors::FatalError& e) {
    EXPECT_EQ(e.Message(), "onDisconnectedHandler is nil");
  }
}

TEST(PeerAddressTest, ParsesOnlyTCPPeers) {
  // gRPC percent-encodes an IPv6 host: %5B and %5D are the brackets and %25 is the percent sign.
  // "ipv6:%5Bfe80::1%25eth0%5D:9" thus reads [fe80::1%eth0]:9 and gives the zone eth0. The refused
  // forms include other transports, a port above 65535, an octet above 255 and an address without
  // a port.
  struct {
    std::string peer;
    bool ok;
    std::vector<std::uint8_t> ip;
    std::uint16_t port;
    std::string zone;
  } cases[] = {
      {"ipv4:127.0.0.1:16111", true, {127, 0, 0, 1}, 16111, ""},
      {"ipv6:%5B::1%5D:8", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8, ""},
      {"ipv6:%5Bfe80::1%25eth0%5D:9",
       true,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       9,
       "eth0"},
      {"unix:/tmp/sock", false, {}, 0, ""},
      {"fd-client", false, {}, 0, ""},
      {"ipv4:127.0.0.1:70000", false, {}, 0, ""},
      {"ipv4:999.0.0.1:1", false, {}, 0, ""},
      {"ipv6:%5B::1%5D", false, {}, 0, ""},
  };
  for (const auto& c : cases) {
    util::network::TCPAddress a;
    EXPECT_EQ(ParsePeerAddress(c.peer, a), c.ok) << c.peer;
    // For a refused text only the return value is checked; callers should not rely on what the
    // output then holds.
    if (!c.ok) continue;
    EXPECT_EQ(a.IP, c.ip) << c.peer;
    EXPECT_EQ(a.Port, c.port) << c.peer;
    EXPECT_EQ(a.Zone, c.zone) << c.peer;
  }
}

// A stream that never receives until cancelled, and records what is sent.
class fakeStream final : public grpcStream {
 public:
  explicit fakeStream(bool endAtOnce = false) : endAtOnce_(endAtOnce) {}
  // With `endAtOnce` the first call returns false, which is how a stream reports a clean end.
  // Otherwise the call blocks until Cancel and then returns the canceled status, as a real stream
  // does when its context is cancelled.
  util::errors::Result<bool> Recv(::protowire::OxapadMessage&) override {
    if (endAtOnce_) return false;
    cancelled_.Wait();
    return StatusError(kStatusCanceled, "context canceled");
  }
  // Records the kind of each message and succeeds at once, so any delay before a send comes from
  // the connection and not from the stream.
  util::errors::Result<void> Send(const ::protowire::OxapadMessage& m) override {
    MutexLock lock(&mu_);
    sent_.push_back(m.payload_case());
    return util::errors::Ok();
  }
  void Cancel() override { cancelled_.Fire(); }
  void CloseSend() override {}
  size_t Sent() QEL_REQUIRES(!mu_) {
    MutexLock lock(&mu_);
    return sent_.size();
  }

 private:
  const bool endAtOnce_;
  util::sync::OneShotSignal cancelled_;
  Mutex mu_;
  std::vector<int> sent_ QEL_GUARDED_BY(mu_);
};

// One setting of the delay variable, where nullopt stands for a variable that is not set, and the
// waits expected from it.
struct delayCase {
  std::optional<std::string> env;
  std::vector<std::chrono::seconds> waits;  // for one block and one ping
};

TEST_F(GRPCTransportTest, BlockDelayAppliesToRelayedBlocksOnly) {
  const delayCase cases[] = {
      {"3", {std::chrono::seconds(3)}},
      {"", {}},
      {std::nullopt, {}},
      {"-2", {}},
  };
  for (const auto& c : cases) {
    auto waits = std::make_shared<std::vector<std::chrono::seconds>>();
    auto waitsMu = std::make_shared<Mutex>();
    // The hooks stay installed after a case ends, so they own copies or shared pointers of what
    // they use. The replacement wait notes the duration and returns at once, which keeps a delay
    // of 3 seconds from slowing the test.
    SetBlockDelayHooksForTest(
        {[env = c.env] { return env; },
         [waits, waitsMu](std::chrono::seconds d, util::sync::OneShotSignal&) {
           MutexLock lock(waitsMu.get());
           waits->push_back(d);
         }});
    auto stream = std::make_unique<fakeStream>();
    // Usable for as long as `conn` lives, since the connection takes over the stream.
    auto* fake = stream.get();
    // Outbound, so Disconnect cancels the fake's receive.
    auto conn = newConnection("P2P", {}, std::move(stream), true);
    auto r = router::NewRouter("delay");
    conn->SetOnDisconnectedHandler([r] { r->Close(); });
    // A relayed block, an initial-download block and a ping are queued before the start, so the
    // send loop meets them in that order. With "3" the expected list has one entry of 3 seconds;
    // three entries would mean that the delay hit every message.
    ASSERT_THAT(r->OutgoingRoute()->Enqueue(
                    std::make_shared<appmessage::MsgBlock>(protowire::testfixture::block(1))),
                util::testutil::IsOk());
    ASSERT_THAT(
        r->OutgoingRoute()->Enqueue(appmessage::NewMsgIBDBlock(protowire::testfixture::block(2))),
        util::testutil::IsOk());
    ASSERT_THAT(r->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(1)), util::testutil::IsOk());
    ASSERT_THAT(conn->Start(r), util::testutil::IsOk());
    ASSERT_TRUE(eventually([&] { return fake->Sent() == 3; }));
    conn->Disconnect();
    // The loops are finished before the waits are compared, so nothing can still be added to the
    // list.
    conn->WaitForLoops();
    MutexLock lock(waitsMu.get());
    EXPECT_EQ(*waits, c.waits) << c.env.value_or("<unset>");
  }
}

TEST_F(GRPCTransportTest, BlockDelayWaitsOnTheStopSignal) {
  // The module's own wait: a delay of days that the disconnect cuts short.
  auto waiting = std::make_shared<util::sync::OneShotSignal>();
  SetBlockDelayHooksForTest({[] { return std::optional<std::string>("100000"); },
                             [waiting](std::chrono::seconds d, util::sync::OneShotSignal& s) {
                               waiting->Fire();
                               (void)s.WaitFor(d);
                             }});
  auto stream = std::make_unique<fakeStream>();
  auto conn = newConnection("P2P", {}, std::move(stream), true);
  auto r = router::NewRouter("delay");
  conn->SetOnDisconnectedHandler([r] { r->Close(); });
  ASSERT_THAT(r->OutgoingRoute()->Enqueue(
                  std::make_shared<appmessage::MsgBlock>(protowire::testfixture::block(1))),
              util::testutil::IsOk());
  ASSERT_THAT(conn->Start(r), util::testutil::IsOk());
  // Holds the disconnect back until the send loop is inside its delay; an earlier disconnect could
  // end the connection without testing the wake-up. If the stop signal did not wake the delay,
  // WaitForLoops would sit here for more than a day.
  waiting->Wait();
  conn->Disconnect();  // wakes the delayed send, which then ends
  conn->WaitForLoops();
  // Puts harmless hooks back, because the setting is shared by the process and the long delay
  // would hold up blocks sent by later tests.
  SetBlockDelayHooksForTest({[] { return std::optional<std::string>(); },
                             [](std::chrono::seconds, util::sync::OneShotSignal&) {}});
}

TEST(BlockDelayDeathTest, AnUnparsableDelayEndsTheProcessAtTheFirstSend) {
  // This style runs the test binary again for the child. A plain fork would copy only the calling
  // thread and leave the child without the log's task and other threads it needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit comes from the send loop when it first reads the setting, so a ping is enough and no
  // block is needed. The main thread sleeps so that it does not leave first; if the loop did not
  // end the process, the sleep would run out and the test would fail.
  EXPECT_EXIT(
      {
        (void)logLines::Get();
        SetBlockDelayHooksForTest({[] { return std::optional<std::string>("abc"); },
                                   [](std::chrono::seconds, util::sync::OneShotSignal&) {}});
        auto conn = newConnection("P2P", {}, std::make_unique<fakeStream>(), true);
        auto r = router::NewRouter("delay");
        conn->SetOnDisconnectedHandler([r] { r->Close(); });
        (void)r->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(1));
        (void)conn->Start(r);
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(GRPCTransportTest, CleanEndOfStreamLogsNoError) {
  // The log is the process's: earlier tests' connections log errors of their
  // own, so only lines naming this connection's address count.
  util::network::TCPAddress address;
  address.IP = {10, 254, 3, 7};
  address.Port = 4099;
  // An inbound connection whose first receive reports a clean end, so the loops stop by themselves
  // without a call to Disconnect.
  auto conn = newConnection("P2P", address, std::make_unique<fakeStream>(true), false);
  auto r = router::NewRouter("eof");
  std::atomic<int> disconnects{0};
  conn->SetOnDisconnectedHandler([r, &disconnects] {
    r->Close();
    disconnects++;
  });
  ASSERT_THAT(conn->Start(r), util::testutil::IsOk());
  conn->WaitForLoops();
  ASSERT_TRUE(eventually([&] { return disconnects.load() == 1; }));
  // The connection has already ended, and this late call must not run the handler a second time.
  conn->Disconnect();
  EXPECT_EQ(disconnects.load(), 1);
  // An error line would follow the disconnect, through the log's own task.
  EXPECT_TRUE(logLines::Get().WaitFor("Disconnecting from 10.254.3.7:4099"));
  // The absence of a line can only be shown by waiting, so this spends its full second when all is
  // well.
  EXPECT_FALSE(logLines::Get().WaitFor("error from connectionLoops for 10.254.3.7:4099",
                                       std::chrono::seconds(1)));
}

// A stream that delivers one envelope, then ends cleanly.
class oneEnvelopeStream final : public grpcStream {
 public:
  explicit oneEnvelopeStream(::protowire::OxapadMessage envelope)
      : envelope_(std::move(envelope)) {}
  // Only the receive loop calls Recv.
  util::errors::Result<bool> Recv(::protowire::OxapadMessage& out) override {
    // The first call hands out the envelope and later ones report a clean end, so the loops finish
    // after one message and the test can wait for them.
    if (delivered_) return false;
    delivered_ = true;
    out = envelope_;
    return true;
  }
  util::errors::Result<void> Send(const ::protowire::OxapadMessage&) override {
    return util::errors::Ok();
  }
  void Cancel() override {}
  void CloseSend() override {}

 private:
  const ::protowire::OxapadMessage envelope_;
  bool delivered_ = false;
};

TEST_F(GRPCTransportTest, TraceShowsAReceivedListAsItArrived) {
  // Converting moves the addresses out of the envelope; the trace line must
  // still show them.
  ::protowire::OxapadMessage e;
  e.mutable_notifyutxoschangedrequest()->add_addresses("qeltest:traced-address-one");
  e.mutable_notifyutxoschangedrequest()->add_addresses("qeltest:traced-address-two");
  // Raised before the connection starts, as the line is written when the message is received. It
  // is lowered again after the loops have ended, so that the traced message cannot miss the higher
  // level.
  Log().SetLevel(logger::LevelTrace);
  auto conn = newConnection("RPC", {}, std::make_unique<oneEnvelopeStream>(e), false);
  auto r = router::NewRouter("trace");
  auto route = r->AddIncomingRoute("utxos", {appmessage::CmdNotifyUTXOsChangedRequestMessage});
  ASSERT_THAT(route, util::testutil::IsOk());
  conn->SetOnDisconnectedHandler([r] { r->Close(); });
  ASSERT_THAT(conn->Start(r), util::testutil::IsOk());
  conn->WaitForLoops();
  Log().SetLevel(logger::LevelDebug);

  auto m = (*route)->DequeueWithTimeout(std::chrono::seconds(10));
  ASSERT_THAT(m, util::testutil::IsOk());
  // The converted message must hold both addresses too, which shows that the trace did not cost
  // the receiver its data.
  EXPECT_EQ(std::static_pointer_cast<appmessage::NotifyUTXOsChangedRequestMessage>(*m)->Addresses,
            (std::vector<std::string>{"qeltest:traced-address-one", "qeltest:traced-address-two"}));
  EXPECT_TRUE(logLines::Get().WaitFor(
      "addresses: \"qeltest:traced-address-one\" addresses: \"qeltest:traced-address-two\""));
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver
