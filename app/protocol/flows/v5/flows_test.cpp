// The flows of a ready peer run over bare routes: the flow table, the ping
// flows, the reject flow and the address exchange.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "app/protocol/flows/v5/addressexchange/addressexchange.h"
#include "app/protocol/flows/v5/ping/ping.h"
#include "app/protocol/flows/v5/register.h"
#include "app/protocol/flows/v5/rejects/rejects.h"
#include "app/protocol/manager.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "app/protocol/testsupport/testsupport.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol::flows::v5 {
namespace {

namespace am = app::appmessage;
namespace router = infrastructure::network::netadapter::router;
using router::Route;
using util::testutil::IsOk;

// Each call makes a new route, so two calls in one argument list give a flow separate incoming and
// outgoing queues.
std::shared_ptr<Route> route() { return router::NewRoute("test"); }

// Pins the registration table. Thirty-nine commands over nineteen routes means that some commands
// share a queue, so a new flow or command changes the numbers here as well as the list of names.
TEST(FlowTableTest, TwentyFlowsInOrderOverThirtyNineCommands) {
  testsupport::Node node;
  auto connection = testsupport::FakeNetConnection();
  const auto& r = connection->Router();
  // The capacity check below counts on nobody taking messages off the routes, so the registered
  // flows are inspected here but not run.
  auto flows = Register(node.ProtocolManager(), r, std::make_shared<common::ErrorChannel>(1),
                        std::make_shared<common::StopCounter>(0));
  std::vector<std::string> names;
  for (const auto& f : flows) names.push_back(f.Name);
  EXPECT_THAT(
      names,
      testing::ElementsAre(
          "SendAddresses", "ReceiveAddresses", "SendVirtualSelectedParentInv", "HandleRelayInvs",
          "HandleIBD", "HandleRelayBlockRequests", "HandleRequestBlockLocator",
          "HandleRequestHeaders", "HandleIBDBlockRequests", "HandleRequestPruningPointUTXOSet",
          "HandlePruningPointAndItsAnticoneRequests", "HandleIBDBlockLocator",
          "HandleRequestIBDChainBlockLocator", "HandleRequestAnticone",
          "HandlePruningPointProofRequests", "ReceivePings", "SendPings",
          "HandleRelayedTransactions", "HandleRequestTransactions", "HandleRejects"));
  const auto counts = r->CountIncomingRoutes();
  EXPECT_EQ(counts.Commands, 39u);
  EXPECT_EQ(counts.Routes, 19u);
  // Neither the handshake's commands nor the block with trusted data of the
  // old format have a route.
  const am::MessagePtr unrouted[] = {am::NewMsgVersion(std::nullopt, {}, "x", std::nullopt, 5),
                                     am::NewMsgVerAck(), am::NewMsgReady(),
                                     std::make_shared<am::MsgBlockWithTrustedData>()};
  for (const auto& m : unrouted) {
    EXPECT_FALSE(r->EnqueueIncomingMessage(m).has_value());
  }
  // The transaction relay route holds 10000 messages.
  for (int i = 0; i < kRelayedTransactionsCapacity; i++) {
    // Fills the route with indexes 0 to 9999 while nothing drains it, so the next message is the
    // first that finds no room.
    ASSERT_THAT(r->EnqueueIncomingMessage(am::NewMsgTransactionNotFound({})), IsOk()) << i;
  }
  EXPECT_TRUE(r->EnqueueIncomingMessage(am::NewMsgTransactionNotFound({}))
                  .error()
                  .Is(router::ErrRouteCapacityReached()));
  r->Close();
}

// Runs the flow on the test's own thread, with its whole input queued beforehand. The nonces are
// deliberately unsorted, so an answer order other than arrival order would show.
TEST(PingFlowsTest, EveryPingIsAnsweredWithItsOwnNonceInOrder) {
  auto incoming = route();
  auto outgoing = route();
  for (std::uint64_t n : {5u, 3u, 9u}) ASSERT_THAT(incoming->Enqueue(am::NewMsgPing(n)), IsOk());
  // Closing before the flow starts is what lets the call below return. The three queued pings are
  // still handed out, and only then does the flow see the closed route.
  incoming->Close();
  auto ended = ping::ReceivePings(incoming, outgoing);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(router::ErrRouteClosed()));
  for (std::uint64_t n : {5u, 3u, 9u}) {
    auto pong = outgoing->DequeueWithTimeout(std::chrono::seconds(1));
    ASSERT_THAT(pong, IsOk());
    EXPECT_EQ(static_cast<const am::MsgPong&>(**pong).Nonce, n);
  }
}

// A ping context with its own shutdown signal and a short period.
class pingContext final : public ping::SendPingsContext {
 public:
  // Both accessors return references to the public members below, so a test can change the timing
  // before it starts the flow and fire the signal while the flow runs.
  util::sync::OneShotSignal& ShutdownChan() override { return shutdown; }
  const common::Timing& Timing() const override { return timing; }
  util::sync::OneShotSignal shutdown;
  common::Timing timing = testsupport::FastTiming();
};

// Plays the remote side by hand: takes the ping off the outgoing route and answers it rightly,
// wrongly or not at all. The flow's result is written on its thread and read only after the join,
// so it needs no lock.
TEST(PingFlowsTest, PongsTimeOutsAndShutdown) {
  testsupport::StartLogCapture();
  enum class answer { right, wrongNonce, none };
  struct kase {
    const char* name;
    answer reply;
  };
  for (const kase c : {kase{"right nonce", answer::right}, kase{"wrong nonce", answer::wrongNonce},
                       kase{"no pong", answer::none}}) {
    SCOPED_TRACE(c.name);
    pingContext context;
    auto incoming = route();
    auto outgoing = route();
    auto p = std::make_shared<peer::Peer>(testsupport::FakeNetConnection());
    util::errors::Result<void> result;
    std::thread flow([&] { result = ping::SendPings(context, incoming, outgoing, p); });
    auto sent = outgoing->DequeueWithTimeout(std::chrono::seconds(5));
    ASSERT_THAT(sent, IsOk());
    const auto nonce = static_cast<const am::MsgPing&>(**sent).Nonce;
    // The ping can already be seen on the route here, so the flow has to record the nonce on the
    // peer before it sends, or a quick pong would find nothing to match.
    EXPECT_EQ(p->LastPingNonce(), nonce);
    if (c.reply == answer::right) {
      ASSERT_THAT(incoming->Enqueue(am::NewMsgPong(nonce)), IsOk());
      // A last nonce of zero stands for no ping outstanding. The flow handles the pong on its own
      // thread, hence the polling.
      ASSERT_TRUE(testsupport::Eventually([&] { return p->LastPingNonce() == 0; }));
      EXPECT_GT(p->LastPingDuration(), util::mstime::Duration(0));
      // The next tick pings again; shutdown then ends the flow at once.
      ASSERT_THAT(outgoing->DequeueWithTimeout(std::chrono::seconds(5)), IsOk());
      // The second ping itself is thrown away. Its nonce is read from the peer, which the check on
      // the first ping showed to be the same value.
      ASSERT_THAT(incoming->Enqueue(am::NewMsgPong(p->LastPingNonce())), IsOk());
      context.shutdown.Fire();
      flow.join();
      EXPECT_THAT(result, IsOk());
      continue;
    }
    if (c.reply == answer::wrongNonce) {
      // One more than the nonce sent can never equal it, whatever value the flow picked.
      ASSERT_THAT(incoming->Enqueue(am::NewMsgPong(nonce + 1)), IsOk());
    }
    // With no pong queued, this join lasts until the flow's own pong time-out runs out.
    flow.join();
    ASSERT_FALSE(result.has_value());
    const auto* protocolError = result.error().As<protocolerrors::ProtocolError>();
    ASSERT_NE(protocolError, nullptr);
    // A wrong nonce is the peer's misbehaviour and bans it, while silence merely disconnects. The
    // time-out must also stay recognisable through the protocol error that wraps it.
    if (c.reply == answer::wrongNonce) {
      EXPECT_TRUE(protocolError->ShouldBan);
      EXPECT_EQ(protocolError->Cause.Message(), "nonce mismatch between ping and pong");
    } else {
      EXPECT_FALSE(protocolError->ShouldBan);
      EXPECT_TRUE(result.error().Is(common::ErrPingTimeout()));
      EXPECT_EQ(protocolError->Cause.Message(), "timeout expired on ping");
    }
  }
}

TEST(PingFlowsTest, ShutdownEndsAWaitingFlowAtOnce) {
  pingContext context;
  // With an hour between pings only the shutdown signal can end the flow within the test's
  // lifetime.
  context.timing.PingPeriod = std::chrono::hours(1);
  auto p = std::make_shared<peer::Peer>(testsupport::FakeNetConnection());
  // Starts out as an error, so that the success checked below must have been written by the flow.
  util::errors::Result<void> result = util::errors::Error::New("not ended");
  std::thread flow([&] { result = ping::SendPings(context, route(), route(), p); });
  // Nothing orders this against the start of the thread. The signal may fire before the flow waits
  // on it, so it has to stay fired for a late waiter.
  context.shutdown.Fire();
  flow.join();
  EXPECT_THAT(result, IsOk());
}

TEST(RejectFlowTest, ARejectDisconnectsWithoutBan) {
  auto incoming = route();
  ASSERT_THAT(incoming->Enqueue(am::NewMsgReject("x")), IsOk());
  auto result = rejects::HandleRejects(incoming, route());
  ASSERT_FALSE(result.has_value());
  const auto* protocolError = result.error().As<protocolerrors::ProtocolError>();
  ASSERT_NE(protocolError, nullptr);
  EXPECT_FALSE(protocolError->ShouldBan);
  EXPECT_EQ(result.error().Message(), "got reject message: `x`");
  // A closed route without a reject comes back as the plain route error.
  auto closed = route();
  closed->Close();
  EXPECT_TRUE(rejects::HandleRejects(closed, route()).error().Is(router::ErrRouteClosed()));
}

// Routable addresses 1.x.y.z:16111, `n` of them.
std::vector<am::NetAddress> addresses(std::size_t n) {
  std::vector<am::NetAddress> out;
  for (std::size_t i = 0; i < n; i++) {
    // The index is spread over the last three bytes, so index 2500 gives 1.0.9.196. The addresses
    // stay distinct up to 2^24 of them, and a shorter list is a prefix of a longer one.
    out.push_back(
        am::NewNetAddressIPPort({1, static_cast<std::uint8_t>(i >> 16),
                                 static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                16111));
  }
  return out;
}

// The cases cover an empty book, one just under the limit of 1000, and one well over it, where the
// flow has to choose.
TEST(AddressExchangeTest, TheSampleSentForEachRequest) {
  struct kase {
    std::size_t known;
    std::size_t sent;
  };
  for (const kase c : {kase{0, 0}, kase{999, 999}, kase{4096, 1000}}) {
    SCOPED_TRACE(c.known);
    testsupport::Node node;
    ASSERT_THAT(node.Book().AddAddresses(addresses(c.known)), IsOk());
    const auto known = node.Book().Addresses();
    // Makes sure that the book kept every address, so that the counts checked later speak of the
    // flow and not of the book.
    ASSERT_EQ(known.size(), c.known);
    auto incoming = route();
    auto outgoing = route();
    // Two requests: the serving flow answers each.
    for (int i = 0; i < 2; i++) {
      ASSERT_THAT(incoming->Enqueue(am::NewMsgRequestAddresses(false, std::nullopt)), IsOk());
    }
    incoming->Close();
    auto& context = node.ProtocolManager().Context();
    EXPECT_TRUE(addressexchange::SendAddresses(context, incoming, outgoing)
                    .error()
                    .Is(router::ErrRouteClosed()));
    std::vector<std::vector<std::string>> answers;
    for (int i = 0; i < 2; i++) {
      auto sent = outgoing->DequeueWithTimeout(std::chrono::seconds(1));
      ASSERT_THAT(sent, IsOk());
      std::vector<std::string> texts;
      for (const auto& a : static_cast<const am::MsgAddresses&>(**sent).AddressList) {
        texts.push_back(a.String());
      }
      answers.push_back(texts);
    }
    for (const auto& texts : answers) {
      ASSERT_EQ(texts.size(), c.sent);
      // A set drops duplicates, so equal sizes show that no address was sent twice in one answer.
      EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), c.sent);
    }
    if (c.known < 1000) {
      std::vector<std::string> inOrder;
      for (const auto& a : known) inOrder.push_back(a.String());
      EXPECT_EQ(answers[0], inOrder) << "fewer than 1000 go in the book's order";
    } else {
      // Two independent draws of 1000 out of 4096 practically never agree in both content and
      // order.
      EXPECT_NE(answers[0], answers[1]) << "each sample is drawn anew";
    }
  }
}

// The blocks share one node, and their order matters: the refused list comes first, so that the
// final size of the book also shows that nothing of it was stored.
TEST(AddressExchangeTest, ReceivedAddressesAreBoundedAndStored) {
  testsupport::Node node;
  auto& context = node.ProtocolManager().Context();
  auto p = std::make_shared<peer::Peer>(testsupport::FakeNetConnection());
  {
    auto incoming = route();
    auto outgoing = route();
    ASSERT_THAT(incoming->Enqueue(am::NewMsgAddresses(addresses(2501))), IsOk());
    auto result = addressexchange::ReceiveAddresses(context, incoming, outgoing, p);
    ASSERT_FALSE(result.has_value());
    const auto* protocolError = result.error().As<protocolerrors::ProtocolError>();
    ASSERT_NE(protocolError, nullptr);
    EXPECT_TRUE(protocolError->ShouldBan);
    EXPECT_EQ(result.error().Message(), "address count exceeded 2500");
    // The answer was queued before the flow ran, yet the request must still have gone out first.
    auto request = outgoing->DequeueWithTimeout(std::chrono::seconds(1));
    ASSERT_THAT(request, IsOk());
    EXPECT_EQ((*request)->Command(), am::CmdRequestAddresses);
  }
  {
    auto incoming = route();
    ASSERT_THAT(incoming->Enqueue(am::NewMsgAddresses(addresses(2500))), IsOk());
    EXPECT_THAT(addressexchange::ReceiveAddresses(context, incoming, route(), p), IsOk());
    // The 2500 addresses are a prefix of the refused 2501, so a book that had stored the first
    // list would hold 2501 here.
    EXPECT_EQ(node.Book().Addresses().size(), 2500u);
  }
  {
    // No answer: the flow's time-out, a disconnect without ban.
    auto result = addressexchange::ReceiveAddresses(context, route(), route(), p);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(router::ErrTimeout()));
  }
}

}  // namespace
}  // namespace app::protocol::flows::v5
