#include "infrastructure/network/netadapter/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/appmessage/p2p_messages.h"

namespace infrastructure::network::netadapter::router {
namespace {

using appmessage::CmdAddresses;
using appmessage::CmdPing;
using appmessage::CmdPong;
using appmessage::CmdVersion;

TEST(RouterTest, RouteNamesAndCapacities) {
  auto router = NewRouter("on P2P connected");
  EXPECT_EQ(router->OutgoingRoute()->Name(), "on P2P connected - outgoing");
  EXPECT_EQ(router->OutgoingRoute()->Capacity(), 131272);

  auto route = router->AddIncomingRoute("handshake", {CmdVersion});
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ((*route)->Name(), "handshake - incoming");
  EXPECT_EQ((*route)->Capacity(), 200);

  auto small = router->AddIncomingRouteWithCapacity("pings", 3, {CmdPing, CmdPong});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ((*small)->Capacity(), 3);

  // Both commands reach the one route, in order.
  ASSERT_TRUE(router->EnqueueIncomingMessage(appmessage::NewMsgPing(1)).has_value());
  ASSERT_TRUE(router->EnqueueIncomingMessage(appmessage::NewMsgPong(2)).has_value());
  EXPECT_EQ((*(*small)->Dequeue())->Command(), CmdPing);
  EXPECT_EQ((*(*small)->Dequeue())->Command(), CmdPong);
}

TEST(RouterTest, PartialRegistrationAndRemovalStay) {
  auto router = NewRouter("r");
  ASSERT_TRUE(router->AddIncomingRoute("b", {CmdPong}).has_value());

  // Ping is registered before Pong fails; no route is handed back.
  auto failed = router->AddIncomingRoute("a", {CmdPing, CmdPong, CmdAddresses});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "a route for 'Pong [code 8]' already exists");
  EXPECT_TRUE(router->EnqueueIncomingMessage(appmessage::NewMsgPing(1)).has_value());
  auto addresses = router->EnqueueIncomingMessage(appmessage::NewMsgAddresses({}));
  ASSERT_FALSE(addresses.has_value());
  EXPECT_EQ(addresses.error().Message(), "a route for 'Addresses [code 3]' does not exist");

  // Ping is removed before Addresses fails.
  auto removed = router->RemoveRoute({CmdPing, CmdAddresses});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Message(), "a route for 'Addresses [code 3]' does not exist");
  auto gone = router->EnqueueIncomingMessage(appmessage::NewMsgPing(2));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "a route for 'Ping [code 7]' does not exist");
  // Pong, untouched by both failures, still has its route.
  EXPECT_TRUE(router->EnqueueIncomingMessage(appmessage::NewMsgPong(3)).has_value());
  // A command freed by a removal can be registered again.
  EXPECT_TRUE(router->AddIncomingRoute("again", {CmdPing}).has_value());
}

TEST(RouterTest, EnqueueWithoutRouteChangesNothing) {
  auto router = NewRouter("r");
  auto route = *router->AddIncomingRouteWithCapacity("pongs", 1, {CmdPong});
  auto result = router->EnqueueIncomingMessage(appmessage::NewMsgPing(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "a route for 'Ping [code 7]' does not exist");
  // The one slot of the other route is still free.
  EXPECT_TRUE(router->EnqueueIncomingMessage(appmessage::NewMsgPong(2)).has_value());
  EXPECT_FALSE(router->EnqueueIncomingMessage(appmessage::NewMsgPong(3)).has_value());
}

TEST(RouterTest, CloseClosesRegisteredRoutesOnceAndLeavesRemovedOnesOpen) {
  auto router = NewRouter("r");
  auto shared = *router->AddIncomingRoute("shared", {CmdPing, CmdPong});
  auto removed = *router->AddIncomingRoute("removed", {CmdAddresses});
  ASSERT_TRUE(router->RemoveRoute({CmdAddresses}).has_value());
  ASSERT_TRUE(shared->Enqueue(appmessage::NewMsgPing(1)).has_value());

  router->Close();
  router->Close();  // safe to repeat

  // The map keeps its entries: the command finds its closed route.
  auto ping = router->EnqueueIncomingMessage(appmessage::NewMsgPing(2));
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().Message(), "route is closed");
  EXPECT_TRUE(ping.error().Is(ErrRouteClosed()));
  EXPECT_FALSE(router->EnqueueIncomingMessage(appmessage::NewMsgPong(2)).has_value());
  // What was queued before still comes out.
  EXPECT_TRUE(shared->Dequeue().has_value());
  EXPECT_FALSE(shared->Dequeue().has_value());

  EXPECT_FALSE(router->OutgoingRoute()->Enqueue(appmessage::NewMsgPing(3)).has_value());
  EXPECT_TRUE(removed->Enqueue(appmessage::NewMsgAddresses({})).has_value());
}

// The check and the registration of a command happen under one hold of the
// map lock: of many tasks registering the same command, exactly one wins and
// no route is silently replaced.
TEST(RouterTest, ConcurrentRegistrationsOfOneCommandLetOneWin) {
  for (int round = 0; round < 20; ++round) {
    auto router = NewRouter("r");
    std::atomic<int> wins{0};
    std::vector<std::shared_ptr<Route>> winners(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < winners.size(); ++t) {
      threads.emplace_back([&, t] {
        auto route = router->AddIncomingRoute("r", {CmdPing});
        if (route.has_value()) {
          wins.fetch_add(1);
          winners[t] = *route;
        } else {
          EXPECT_EQ(route.error().Message(), "a route for 'Ping [code 7]' already exists");
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(wins.load(), 1);
    ASSERT_TRUE(router->EnqueueIncomingMessage(appmessage::NewMsgPing(1)).has_value());
    size_t holding = 0;
    for (const auto& route : winners) {
      if (route != nullptr && route->DequeueWithTimeout(std::chrono::hours(1)).has_value()) {
        ++holding;
      }
    }
    EXPECT_EQ(holding, 1u);
  }
}

}  // namespace
}  // namespace infrastructure::network::netadapter::router
