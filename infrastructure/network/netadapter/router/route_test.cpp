/*
 * Exercises the bounded message queue through its public calls: refusal when full, draining after
 * a close, close observers, time-outs and dropped messages. The messages are pings whose nonce
 * serves as their identity, so a test can tell which one came out and in what order. Errors are
 * checked by their exact text, by the sentinel they wrap and by whether a protocol error can be
 * found inside them. One test races a close against the setting of an observer, and the last one
 * captures the process-wide log.
 */
#include "infrastructure/network/netadapter/router/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "infrastructure/logger/backend.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/logger/testfixtures/capture_writer.h"

namespace infrastructure::network::netadapter::router {
namespace {

using app::protocol::protocolerrors::ProtocolError;
using infrastructure::logger::testfixtures::CaptureWriter;
using util::errors::Error;

appmessage::MessagePtr ping(std::uint64_t nonce) { return appmessage::NewMsgPing(nonce); }

// The cast is unchecked, so this may be given only messages made by ping().
std::uint64_t nonceOf(const appmessage::MessagePtr& msg) {
  return std::static_pointer_cast<appmessage::MsgPing>(msg)->Nonce;
}

TEST(RouteTest, Constants) {
  EXPECT_EQ(DefaultMaxMessages, 200);
  EXPECT_EQ(outgoingRouteMaxMessages, 131272);
  EXPECT_EQ(NewRoute("r")->Capacity(), 200);
  EXPECT_EQ(NewRoute("r")->Name(), "r");
}

TEST(RouteTest, CapacityBelowOneIsABrokenInvariant) {
  // Both values lie below the least capacity allowed, 1. The fatal error arrives here as an
  // exception, so the loop can go on to the next value.
  for (int capacity : {0, -1}) {
    EXPECT_THROW(newRouteWithCapacity("r", capacity), util::errors::FatalError) << capacity;
  }
}

TEST(RouteTest, FullRouteRefusesUntilOneIsTaken) {
  auto route = NewRoute("flow - incoming");
  // Nonces 0 to 199 fill the default capacity of 200 exactly; the next message is the first to be
  // refused.
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(route->Enqueue(ping(i)).has_value()) << i;

  auto refused = route->Enqueue(ping(200));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "route 'flow - incoming' reached capacity of 200: route capacity has been reached");
  EXPECT_TRUE(refused.error().Is(ErrRouteCapacityReached()));
  // The protocol error has to be found beneath the text that names the route and its capacity.
  ASSERT_NE(refused.error().As<ProtocolError>(), nullptr);
  EXPECT_FALSE(refused.error().As<ProtocolError>()->ShouldBan);

  // Taking nonce 0 frees one slot: 201 fits and brings the route back to 200 messages, so 202 is
  // refused again.
  auto first = route->Dequeue();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(nonceOf(*first), 0u);
  EXPECT_TRUE(route->Enqueue(ping(201)).has_value());
  EXPECT_FALSE(route->Enqueue(ping(202)).has_value());
}

TEST(RouteTest, ClosedRouteDrainsInOrderThenReportsClosed) {
  // Three messages in a route of five leave room, so the refusal below can come only from the
  // close.
  auto route = newRouteWithCapacity("r", 5);
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(route->Enqueue(ping(i)).has_value());
  route->Close();
  route->Close();  // a second Close does nothing

  auto refused = route->Enqueue(ping(4));
  ASSERT_FALSE(refused.has_value());
  // Enqueue reports the bare text, while Dequeue further down puts the route's name in front of
  // it.
  EXPECT_EQ(refused.error().Message(), "route is closed");
  EXPECT_TRUE(refused.error().Is(ErrRouteClosed()));
  EXPECT_FALSE(refused.error().SameAs(ErrRouteClosed()));  // a node of its own
  EXPECT_EQ(refused.error().As<ProtocolError>(), nullptr);

  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto msg = route->Dequeue();
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(nonceOf(*msg), i);
  }
  // The second attempt shows that the end is lasting: reporting it once does not use it up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto end = route->Dequeue();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Message(), "route 'r' is closed: route is closed");
    EXPECT_TRUE(end.error().Is(ErrRouteClosed()));
  }
}

TEST(RouteTest, CloseObserverRunsOnceWhenTheRouteCloses) {
  // Set before the close: called by the first Close only.
  auto route = NewRoute("r");
  int calls = 0;
  route->OnClose([&calls] { calls++; });
  EXPECT_FALSE(route->IsClosed());
  EXPECT_EQ(calls, 0);
  route->Close();
  route->Close();
  EXPECT_TRUE(route->IsClosed());
  EXPECT_EQ(calls, 1);
  // Set after the close: called at once.
  int late = 0;
  route->OnClose([&late] { late++; });
  EXPECT_EQ(late, 1);
  // A later observer replaces one not yet called.
  auto other = NewRoute("o");
  // Separate counters tell a replaced observer from one that ran.
  int first = 0, second = 0;
  other->OnClose([&first] { first++; });
  other->OnClose([&second] { second++; });
  other->Close();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(RouteTest, CloseObserverIsNotLostToAConcurrentClose) {
  // Either order must give exactly one call: if the close wins, OnClose runs the observer on this
  // thread, otherwise Close runs it on the other. Repeating the race gives both orders a chance.
  for (int round = 0; round < 200; round++) {
    auto route = NewRoute("r");
    // Atomic because the observer may run on either thread.
    std::atomic<int> calls{0};
    std::thread closer([&route] { route->Close(); });
    route->OnClose([&calls] { calls++; });
    // The count is read only after the join, since the closer may still be running the observer
    // when OnClose returns.
    closer.join();
    EXPECT_EQ(calls.load(), 1) << round;
  }
}

TEST(RouteTest, DequeueWithTimeout) {
  struct Case {
    const char* name;
    bool close;
    int queued;
    util::mstime::Duration timeout;
    const char* wantError;  // nullptr: a message
  };
  using std::chrono::hours;
  using std::chrono::microseconds;
  // The hour in the rows that expect a message would also show up as a hang if the message were
  // not handed out at once. The last row's 1500 microseconds must be printed as 1.5ms.
  const Case cases[] = {
      // Closed and empty: at once, whatever the time-out (an hour would hang
      // the test otherwise).
      {"closed, empty", true, 0, hours(1), "route is closed"},
      {"closed, holding one", true, 1, hours(1), nullptr},
      {"open, holding one", false, 1, hours(1), nullptr},
      {"open, empty", false, 0, microseconds(1500),
       "route 'r' got timeout after 1.5ms: timeout expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = newRouteWithCapacity("r", 2);
    // Queueing comes before the close, because a closed route would refuse the message.
    for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(route->Enqueue(ping(7)).has_value());
    if (c.close) route->Close();
    auto result = route->DequeueWithTimeout(c.timeout);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(nonceOf(*result), 7u);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.wantError);
    // Only rows that expect an error get here, so the close flag alone decides which one: a closed
    // route gives no protocol error, a time-out gives one without a ban.
    if (c.close) {
      EXPECT_TRUE(result.error().Is(ErrRouteClosed()));
      EXPECT_EQ(result.error().As<ProtocolError>(), nullptr);
    } else {
      EXPECT_TRUE(result.error().Is(ErrTimeout()));
      ASSERT_NE(result.error().As<ProtocolError>(), nullptr);
      EXPECT_FALSE(result.error().As<ProtocolError>()->ShouldBan);
    }
  }
}

TEST(RouteTest, MaybeEnqueueSwallowsClosedAndFull) {
  auto full = newRouteWithCapacity("full", 1);
  ASSERT_TRUE(full->Enqueue(ping(1)).has_value());
  // Success here does not mean delivery: the one slot is taken, so message 2 is dropped.
  EXPECT_TRUE(full->MaybeEnqueue(ping(2)).has_value());
  // Without this close the second Dequeue below would wait for ever on the emptied route.
  full->Close();
  auto kept = full->Dequeue();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(nonceOf(*kept), 1u);
  EXPECT_FALSE(full->Dequeue().has_value());  // the second message is gone

  auto closed = NewRoute("closed");
  closed->Close();
  EXPECT_TRUE(closed->MaybeEnqueue(ping(3)).has_value());
  EXPECT_FALSE(closed->Dequeue().has_value());

  auto open = NewRoute("open");
  // With room in an open route the message must really be stored, which the Dequeue proves by its
  // nonce.
  EXPECT_TRUE(open->MaybeEnqueue(ping(4)).has_value());
  EXPECT_EQ(nonceOf(*open->Dequeue()), 4u);
}

TEST(RouteTest, SentinelsAreFoundAfterWrapping) {
  struct Case {
    const Error* sentinel;
    const char* text;
    bool protocolError;
  };
  const Case cases[] = {
      {&ErrTimeout(), "timeout expired", true},
      {&ErrRouteCapacityReached(), "route capacity has been reached", true},
      {&ErrRouteClosed(), "route is closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.sentinel->Message(), c.text);
    // Three layers, so a search that stops at the outermost error or the one below it would fail.
    Error wrapped = c.sentinel->Wrap("route 'r'").Wrap("flow").Wrap("peer");
    EXPECT_TRUE(wrapped.Is(*c.sentinel));
    const ProtocolError* pe = wrapped.As<ProtocolError>();
    EXPECT_EQ(pe != nullptr, c.protocolError);
    if (pe != nullptr) {
      EXPECT_FALSE(pe->ShouldBan);
    }
    // Two of the sentinels are protocol errors, so sharing that type must not be enough for a
    // match. The address comparison skips the row's own sentinel.
    for (const auto& other : cases) {
      if (other.sentinel != c.sentinel) {
        EXPECT_FALSE(wrapped.Is(*other.sentinel));
      }
    }
  }
}

// Drives the process-wide log, which runs once per process: this test owns
// the process it runs in (ctest starts one per test).
TEST(RouteLogTest, MaybeEnqueueLogsWhatItDrops) {
  // Static, so that it outlasts a repeat of the test within the same process.
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the process-wide log runs once per process";
  ran = true;
  // Shared with the capture writer, whose ownership passes to the backend, so the lines can still
  // be read here afterwards.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto& backend = logger::BackendLog();
  ASSERT_TRUE(backend.AddLogWriter(std::make_unique<CaptureWriter>(lines), logger::LevelInfo));
  ASSERT_TRUE(backend.Run());
  auto& log = logger::RegisterSubSystem("ROUT");
  log.SetLevel(logger::LevelInfo);

  auto closed = NewRoute("gone");
  closed->Close();
  EXPECT_TRUE(closed->MaybeEnqueue(ping(1)).has_value());
  auto full = newRouteWithCapacity("busy", 1);
  EXPECT_TRUE(full->MaybeEnqueue(ping(2)).has_value());  // accepted: no line
  EXPECT_TRUE(full->MaybeEnqueue(ping(3)).has_value());
  // The lines are read without a lock below, so the backend is closed first.
  backend.Close();
  log.SetLevel(logger::LevelOff);

  // Three calls give two lines: one for the closed route and one for the full route, none for the
  // accepted message.
  ASSERT_EQ(lines->size(), 2u);
  // The first 24 characters, ahead of the level tag, are left out of the comparison.
  EXPECT_EQ(lines->at(0).substr(24), "[INF] ROUT: Couldn't send message to closed route 'gone'\n");
  EXPECT_EQ(lines->at(1).substr(24),
            "[INF] ROUT: Capacity (1) of route 'busy' has been reached. Couldn't send message\n");
}

}  // namespace
}  // namespace infrastructure::network::netadapter::router
