// Producers and consumers on one small route of a router that is closed
// midway. Meant to run under ThreadSanitizer as well as in the plain build.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "infrastructure/network/netadapter/router/router.h"

namespace infrastructure::network::netadapter::router {
namespace {

constexpr size_t kProducers = 4;
constexpr size_t kBlockingConsumers = 2;
constexpr size_t kTimedConsumers = 2;
constexpr std::uint64_t kPerProducer = 20000;
constexpr std::uint64_t kCloseAfter = 8000;  // messages dequeued before the router closes

// Producer p's message number s travels as the nonce p * 2^32 + s.
std::uint64_t encode(size_t producer, std::uint64_t seq) {
  return (static_cast<std::uint64_t>(producer) << 32) | seq;
}

TEST(RouterStressTest, EveryAcceptedMessageComesOutOnceAndInOrder) {
  auto router = NewRouter("stress");
  auto route = *router->AddIncomingRouteWithCapacity("pings", 8, {appmessage::CmdPing});

  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> dequeued{0};
  std::atomic<int> acceptedAfterClose{0};
  std::vector<std::vector<std::uint64_t>> accepted(kProducers);
  std::vector<std::vector<std::uint64_t>> received(kBlockingConsumers + kTimedConsumers);

  std::vector<std::thread> producers;
  for (size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t s = 0; s < kPerProducer;) {
        const bool closedBefore = closed.load();
        auto result = router->EnqueueIncomingMessage(appmessage::NewMsgPing(encode(p, s)));
        if (result.has_value()) {
          if (closedBefore) acceptedAfterClose.fetch_add(1);
          accepted[p].push_back(s);
          ++s;
        } else if (result.error().Is(ErrRouteClosed())) {
          return;
        } else {
          ASSERT_TRUE(result.error().Is(ErrRouteCapacityReached())) << result.error().Message();
          std::this_thread::yield();  // full: try the same message again
        }
      }
    });
  }

  auto consume = [&](size_t c, bool timed) {
    for (;;) {
      auto msg =
          timed ? route->DequeueWithTimeout(std::chrono::microseconds(200)) : route->Dequeue();
      if (!msg.has_value()) {
        if (msg.error().Is(ErrTimeout())) continue;
        ASSERT_TRUE(msg.error().Is(ErrRouteClosed())) << msg.error().Message();
        return;
      }
      received[c].push_back(std::static_pointer_cast<appmessage::MsgPing>(*msg)->Nonce);
      dequeued.fetch_add(1);
    }
  };
  std::vector<std::thread> consumers;
  for (size_t c = 0; c < kBlockingConsumers + kTimedConsumers; ++c) {
    consumers.emplace_back(consume, c, c >= kBlockingConsumers);
  }

  while (dequeued.load() < kCloseAfter) std::this_thread::yield();
  router->Close();
  closed.store(true);

  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();  // every waiting consumer woke up

  EXPECT_EQ(acceptedAfterClose.load(), 0);
  EXPECT_FALSE(route->Enqueue(appmessage::NewMsgPing(0)).has_value());

  // Each consumer sees each producer's messages in the order they were sent.
  std::map<std::uint64_t, int> seen;
  for (const auto& messages : received) {
    std::vector<std::int64_t> last(kProducers, -1);
    for (std::uint64_t nonce : messages) {
      const auto p = static_cast<size_t>(nonce >> 32);
      const auto s = static_cast<std::int64_t>(nonce & 0xffffffff);
      ASSERT_LT(p, kProducers);
      EXPECT_GT(s, last[p]);
      last[p] = s;
      ++seen[nonce];
    }
  }
  // Exactly the accepted messages, each once.
  size_t total = 0;
  for (size_t p = 0; p < kProducers; ++p) {
    total += accepted[p].size();
    for (std::uint64_t s : accepted[p]) EXPECT_EQ(seen[encode(p, s)], 1) << p << ":" << s;
  }
  EXPECT_EQ(seen.size(), total);
  EXPECT_GE(total, kCloseAfter);
}

}  // namespace
}  // namespace infrastructure::network::netadapter::router
