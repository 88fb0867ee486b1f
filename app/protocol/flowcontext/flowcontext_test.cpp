// The flow context without a network: how a flow's error reaches its
// connection, the ready peers, the download peer, the request sets and the
// peer record.

#include "app/protocol/flowcontext/flowcontext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/protocol/protocolerrors/protocolerrors.h"
#include "app/protocol/testsupport/testsupport.h"
#include "domain/dagconfig/params.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flowcontext {
namespace {

namespace am = app::appmessage;
namespace router = infrastructure::network::netadapter::router;
using testsupport::CountLogLines;
using testsupport::FakeNetConnection;
using util::errors::Error;
using util::testutil::IsOk;

// Each call builds its own Flags object, so the adapter and the context in contextFixture do not
// share one. Flags is filled first because the lines after it write through the pointer.
infrastructure::config::Config testConfig() {
  infrastructure::config::Config cfg;
  cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  cfg.Flags->NetworkFlags.ActiveNetParams = &domain::dagconfig::SimnetParams();
  cfg.Flags->RPCMaxClients = 0;
  return cfg;
}

// A context over a transport that listens nowhere.
struct contextFixture {
  // Log capture starts before the adapter and the context exist, so that what they log is caught
  // too. Three of the context's arguments are null, so a test on this fixture must keep to methods
  // that do without them, such as the peer bookkeeping and the error handling.
  contextFixture() {
    testsupport::StartLogCapture();
    auto made = netadapter::NewNetAdapter(testConfig());
    QEL_CHECK(made.has_value(), "no adapter");
    adapter = std::move(*made);
    context = std::make_unique<FlowContext>(testConfig(), nullptr, nullptr, adapter.get(), nullptr);
  }
  // Declared before the context and so destroyed after it: members go in reverse order, and the
  // context was given the adapter's raw pointer.
  std::unique_ptr<netadapter::NetAdapter> adapter;
  std::unique_ptr<FlowContext> context;
};

// Two calls with the same `first` give two distinct peer objects with equal IDs. The other ID
// bytes are zero, so 7 prints as 07 followed by zeros.
std::shared_ptr<peer::Peer> peerWithID(std::uint8_t first) {
  auto p = std::make_shared<peer::Peer>(FakeNetConnection());
  std::array<std::uint8_t, netadapter::id::IDLength> bytes{};
  bytes[0] = first;
  p->Connection()->SetID(netadapter::id::ID(bytes));
  return p;
}

// Each case gets its own counter and channel, so each error is a first one and must come out of
// the channel as the very error put in. The captured log is shared by the cases, which is why the
// flows have different names: each text is expected exactly once.
TEST(FlowContextTest, HandleErrorLogsByKindAndDeliversOnlyTheFirst) {
  contextFixture f;
  const Error closed = router::ErrRouteClosed().Wrap("route 'x' is closed");
  const Error ping = common::ErrPingTimeout().Wrap("route 'p' got timeout after 1s");
  const Error banning = protocolerrors::New(true, "flow one broke the rules");
  const Error wrapped = protocolerrors::New(false, "flow two broke them").Wrap("while relaying");
  struct kase {
    const char* name;
    Error err;
    // A text of the line logged for it, or none.
    const char* logged;
  };
  // The kind picks the form of the line: none for a closed route, a short one for a time-out, the
  // long one for a protocol error. The last case has an outer layer and must still be recognised
  // as a protocol error.
  const std::vector<kase> cases = {
      {"route closed", closed, nullptr},
      {"ping time-out", ping, "error from flowPing: "},
      {"protocol error", banning,
       "Non-critical peer protocol error from flowBan, printing the full stack for debug purposes"},
      {"wrapped protocol error", wrapped, "Non-critical peer protocol error from flowWrapped"},
  };
  // Matched to `cases` by index. The expected texts contain these names, so the two lists must
  // change together.
  const char* flowNames[] = {"flowClosed", "flowPing", "flowBan", "flowWrapped"};
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    common::StopCounter isStopping{0};
    // Room for one error lets HandleError deliver before anyone receives; the test receives
    // afterwards on the same thread.
    common::ErrorChannel errChan(1);
    const std::size_t before = testsupport::LogLines().size();
    f.context->HandleError(cases[i].err, flowNames[i], isStopping, errChan);
    auto delivered = errChan.TryReceive();
    ASSERT_TRUE(delivered.has_value());
    EXPECT_TRUE(delivered->SameAs(cases[i].err));
    // The line may reach the capture after HandleError has returned, so it is polled for. Where no
    // text is expected the condition holds at once, and the number of lines is compared with the
    // one taken before the call.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return cases[i].logged == nullptr || CountLogLines(cases[i].logged) == 1; }));
    if (cases[i].logged == nullptr) {
      EXPECT_EQ(testsupport::LogLines().size(), before) << "a closed route is silent";
    }
  }
  // The long form frames the error and its stack with two lines of 52 "=".
  const std::string line(52, '=');
  bool framed = false;
  for (const auto& l : testsupport::LogLines()) {
    if (l.find("flowBan") != std::string::npos) {
      // The frame, the error and its stack are one log entry with line breaks inside. A blank
      // follows the verbose text, before the break that leads to the closing line.
      framed = l.find("\n" + line + "\n" + banning.Verbose() + " \n" + line) != std::string::npos;
    }
  }
  EXPECT_TRUE(framed);
}

// The flows share one counter and one channel. The counter goes up with each failure, here to 3,
// but just the flow that failed first delivers its error; the later two still get their log lines.
TEST(FlowContextTest, ThreeFailingFlowsLogThreeLinesAndDeliverOneError) {
  contextFixture f;
  common::StopCounter isStopping{0};
  common::ErrorChannel errChan(1);
  const Error first = protocolerrors::New(false, "first of three");
  for (const char* name : {"flowA3", "flowB3", "flowC3"}) {
    // `name` is a C string, so the other side is made a std::string to compare characters and not
    // addresses.
    f.context->HandleError(
        name == std::string("flowA3") ? first : protocolerrors::New(false, "later one"), name,
        isStopping, errChan);
  }
  EXPECT_EQ(isStopping.load(), 3u);
  auto delivered = errChan.TryReceive();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_TRUE(delivered->SameAs(first));
  EXPECT_FALSE(errChan.TryReceive().has_value());
  EXPECT_TRUE(testsupport::Eventually([] {
    return CountLogLines("from flowA3") == 1 && CountLogLines("from flowB3") == 1 &&
           CountLogLines("from flowC3") == 1;
  }));
}

// An error of unknown kind is thrown on the calling thread instead of being delivered, so the
// channel must still be empty afterwards.
TEST(FlowContextTest, AnErrorThatIsNeitherProtocolNorClosedIsFatal) {
  contextFixture f;
  common::StopCounter isStopping{0};
  common::ErrorChannel errChan(1);
  EXPECT_THROW(f.context->HandleError(Error::New("disk on fire"), "flowX", isStopping, errChan),
               util::errors::FatalError);
  EXPECT_FALSE(errChan.TryReceive().has_value());
}

TEST(FlowContextTest, RecoverableErrors) {
  const Error plain = Error::New("internal");
  const Error closed = router::ErrRouteClosed().Wrap("route 'r' is closed");
  const Error timeout = router::ErrTimeout().Wrap("route 'r' got timeout after 1s");
  const Error wrappedProtocol = protocolerrors::New(true, "bad").Wrap("outer");
  struct kase {
    const char* name;
    // A pointer, so that null can stand for no error at all, which counts as recoverable.
    const Error* err;
    bool recoverable;
  };
  // The closed route, the time-out and the protocol error each carry an outer layer, so the check
  // has to look through wrapping. That the protocol error asks for a ban makes no difference here.
  const kase cases[] = {
      {"none", nullptr, true},           {"closed route", &closed, true},
      {"time-out", &timeout, true},      {"wrapped protocol error", &wrappedProtocol, true},
      {"internal error", &plain, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRecoverableError(c.err), c.recoverable) << c.name;
  }
}

TEST(FlowContextTest, ReadyPeersRefuseASecondIDAndKeepTheFirst) {
  contextFixture f;
  EXPECT_TRUE(f.context->Peers().empty());
  EXPECT_FALSE(f.context->HasPeers());
  EXPECT_THAT(f.context->Broadcast(am::NewMsgPing(1)), IsOk());

  // Two objects with one ID: adding must compare IDs to refuse the second, while removing must
  // tell the objects apart, or taking out `second` would drop `first`.
  auto first = peerWithID(7);
  auto second = peerWithID(7);
  ASSERT_THAT(f.context->AddToPeers(first), IsOk());
  auto refused = f.context->AddToPeers(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(common::ErrPeerWithSameIDExists()));
  EXPECT_EQ(refused.error().Message(),
            "peer with ID 07000000000000000000000000000000 already exists: ready peer with the "
            "same ID already exists");
  // The refused duplicate leaving does not take the first one with it.
  f.context->RemoveFromPeers(second);
  ASSERT_EQ(f.context->Peers().size(), 1u);
  EXPECT_EQ(f.context->Peers()[0], first);

  // A broadcast reaches the ready peer's outgoing route.
  ASSERT_THAT(f.context->Broadcast(am::NewMsgPing(9)), IsOk());
  auto sent =
      first->Connection()->Router()->OutgoingRoute()->DequeueWithTimeout(std::chrono::seconds(1));
  ASSERT_THAT(sent, IsOk());
  // Nonce 9 and not 1: the broadcast made while no peer was ready succeeded without being kept for
  // later peers.
  EXPECT_EQ(static_cast<const am::MsgPing&>(**sent).Nonce, 9u);

  f.context->RemoveFromPeers(first);
  EXPECT_FALSE(f.context->HasPeers());
  f.context->RemoveFromPeers(first);  // absent: no error
}

TEST(FlowContextTest, OneDownloadPeerAtATime) {
  contextFixture f;
  auto a = peerWithID(1);
  auto b = peerWithID(2);
  EXPECT_FALSE(f.context->IsIBDRunning());
  // Releasing the download slot while no peer holds it is fatal, not an error to return.
  EXPECT_THROW(f.context->UnsetIBDRunning(), util::errors::FatalError);
  EXPECT_TRUE(f.context->TrySetIBDRunning(a));
  // A refusal is a plain false and leaves `a` in place. A caller that got false must not call
  // UnsetIBDRunning: it takes no peer and would release the other one's hold.
  EXPECT_FALSE(f.context->TrySetIBDRunning(b));
  EXPECT_EQ(f.context->IBDPeer(), a);
  f.context->UnsetIBDRunning();
  EXPECT_TRUE(f.context->TrySetIBDRunning(b));
  EXPECT_EQ(f.context->IBDPeer(), b);
}

TEST(FlowContextTest, RequestSetsOwnEachEntryOnce) {
  SharedRequestedBlocks blocks;
  externalapi::DomainHash h;
  // The result tells whether the entry was there already: false means the caller has just added
  // it, true that an earlier call did. Removing the entry lets the next caller add it again.
  EXPECT_FALSE(blocks.AddIfNotExists(h));
  EXPECT_TRUE(blocks.AddIfNotExists(h));
  blocks.Remove(h);
  EXPECT_FALSE(blocks.AddIfNotExists(h));
  SharedRequestedTransactions txs;
  externalapi::DomainTransactionID id;
  EXPECT_FALSE(txs.AddIfNotExists(id));
  txs.RemoveMany({id});
  EXPECT_FALSE(txs.AddIfNotExists(id));
}

TEST(PeerTest, VersionFieldsNegotiationTimeOffsetAndPing) {
  testsupport::StartLogCapture();
  struct kase {
    std::uint32_t announced;
    std::uint32_t negotiated;
  };
  // The 5 passed to UpdateFieldsFromMsgVersion acts as an upper limit, and the lower version wins:
  // 6 is negotiated down to 5, while 4 stays 4. The advertised version keeps the announced number.
  for (const kase c : {kase{5, 5}, kase{6, 5}, kase{4, 4}}) {
    peer::Peer p(FakeNetConnection());
    am::MsgVersion msg;
    msg.ProtocolVersion = c.announced;
    msg.UserAgent = "/x:1/";
    msg.Timestamp = util::mstime::UnixMilliseconds(util::mstime::Now().UnixMilliseconds() - 2000);
    p.UpdateFieldsFromMsgVersion(msg, 5);
    EXPECT_EQ(p.AdvertisedProtocolVersion(), c.announced);
    EXPECT_EQ(p.ProtocolVersion(), c.negotiated);
    EXPECT_EQ(p.UserAgent(), "/x:1/");
    EXPECT_FALSE(p.SubnetworkID().has_value());
    // A clock 2 s behind shows as about +2 s.
    EXPECT_GE(p.TimeOffset(), std::chrono::milliseconds(2000));
    // Time passes between writing the timestamp and taking the offset, so the offset can exceed
    // 2000 ms but not fall short of it. The bound leaves a slow machine 500 ms.
    EXPECT_LT(p.TimeOffset(), std::chrono::milliseconds(2500));
  }
  peer::Peer p(FakeNetConnection());
  EXPECT_EQ(p.LastPingDuration(), util::mstime::Duration(0));
  p.SetPingPending(42);
  EXPECT_EQ(p.LastPingNonce(), 42u);
  // Keeps the start and the end of the ping in different milliseconds, so that its duration cannot
  // come out as zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  p.SetPingIdle();
  EXPECT_EQ(p.LastPingNonce(), 0u);
  EXPECT_GT(p.LastPingDuration(), util::mstime::Duration(0));
  // This connection was never given an ID, and the ID's place prints as <nil>.
  EXPECT_EQ(p.String(), "<<nil>: 10.0.0.1:16111>");
}

}  // namespace
}  // namespace app::protocol::flowcontext
