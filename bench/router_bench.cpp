// Route throughput beside the raw channel it is built on, same capacity and
// the same messages: the route should add only its error handling. Producers
// never wait on either: a full queue is retried after a yield.

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/channel/channel.h"

namespace {

namespace router = infrastructure::network::netadapter::router;
using app::appmessage::MessagePtr;

// Split evenly between the producers: one sends all 20000, eight send 2500 each. Both counts
// divide it exactly, which keeps the item count reported at the end equal to the messages
// dequeued.
constexpr std::size_t kMessagesPerIteration = 20000;

struct routeQueue {
  routeQueue() : route(router::NewRoute("bench")) {}
  bool TryEnqueue(const MessagePtr& m) { return route->Enqueue(m).has_value(); }
  MessagePtr Dequeue() { return std::move(route->Dequeue()).value(); }
  std::shared_ptr<router::Route> route;
};

struct channelQueue {
  channelQueue() : channel(router::DefaultMaxMessages) {}
  bool TryEnqueue(const MessagePtr& m) {
    return channel.TrySend(m) == util::channel::SendStatus::kSent;
  }
  MessagePtr Dequeue() { return *channel.Receive(); }
  util::channel::Channel<MessagePtr> channel;
};

template <typename Queue>
void runThroughput(benchmark::State& state) {
  const auto producers = static_cast<std::size_t>(state.range(0));
  const MessagePtr message = app::appmessage::NewMsgPing(1);
  for (auto _ : state) {
    Queue queue;
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < producers; ++p) {
      // The share is copied into the thread, while the queue and the message are captured by
      // reference; the joins below keep both alive for as long as a producer runs.
      threads.emplace_back([&, share = kMessagesPerIteration / producers] {
        for (std::size_t i = 0; i < share;) {
          if (queue.TryEnqueue(message)) {
            ++i;
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    // What the producers really send after the integer division: three of them would send 6666 x 3
    // = 19998, and a loop to 20000 would ask for two messages that nobody enqueues.
    const std::size_t total = (kMessagesPerIteration / producers) * producers;
    for (std::size_t i = 0; i < total; ++i) benchmark::DoNotOptimize(queue.Dequeue());
    // Joined only after the drain: a producer facing a full queue retries until this thread takes
    // something out.
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMessagesPerIteration));
}

void BM_RouteEnqueueDequeue(benchmark::State& state) { runThroughput<routeQueue>(state); }
// Wall time, since the producers' work is done on threads that the benchmark thread's CPU time
// does not include.
BENCHMARK(BM_RouteEnqueueDequeue)->Arg(1)->Arg(8)->UseRealTime();

void BM_RawChannelEnqueueDequeueBaseline(benchmark::State& state) {
  runThroughput<channelQueue>(state);
}
BENCHMARK(BM_RawChannelEnqueueDequeueBaseline)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
