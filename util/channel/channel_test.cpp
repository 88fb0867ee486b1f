/*
 * Exercises the channel from real threads: the unbuffered hand-off, bounded and unbounded
 * queueing, closing, time-outs and a many-to-many run. Tests that want a blocked peer sleep 20 ms
 * first; a slow peer can't fail them, since the checks also hold if it has not started, though
 * such a run proves less. The threads capture locals by reference, so they are joined before those
 * locals go away.
 */
#include "util/channel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace util::channel {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, UnbufferedSendWaitsForTheReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // nobody took the value yet
  // Receiving raises popped_ to 1, past the sender's ticket 0, which ends its wait in Send.
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, UnbufferedTrySendNeedsAWaitingReceiver) {
  Channel<int> ch;
  // With no receiver waiting and nothing queued, 0 > 0 is false, so there is no room.
  EXPECT_EQ(ch.TrySend(1), SendStatus::kFull);
  std::thread receiver([&] { EXPECT_EQ(ch.Receive(), 2); });
  // The receiver thread may not be waiting yet, so kFull is retried until one waiting receiver
  // outnumbers the empty queue.
  SendStatus status;
  while ((status = ch.TrySend(2)) == SendStatus::kFull) std::this_thread::yield();
  EXPECT_EQ(status, SendStatus::kSent);
  receiver.join();
}

TEST(ChannelTest, BoundedChannelFillsUp) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kSent);
  EXPECT_TRUE(ch.Send(2));
  EXPECT_EQ(ch.TrySend(3), SendStatus::kFull);
  EXPECT_EQ(ch.Len(), 2u);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(3));  // waits for a free slot
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  // One freed slot is enough for the sender to finish, so this join returns before 2 is received.
  sender.join();
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, UnboundedChannelNeverWaits) {
  Channel<int> ch(kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(ch.TrySend(i), SendStatus::kSent);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(ch.Receive(), i);
}

TEST(ChannelTest, CloseDrainsBufferedValuesThenEnds) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.TrySend(3), SendStatus::kClosed);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  // Returns without using up the 1 s, because a closed channel ends the wait.
  EXPECT_EQ(ch.ReceiveFor(1s), std::nullopt);
}

TEST(ChannelTest, CloseReleasesWaitingSendersAndReceivers) {
  Channel<std::string> unbuffered;
  Channel<int> full(1);
  Channel<int> empty(1);
  ASSERT_TRUE(full.Send(0));
  std::thread s1([&] {
    std::string line = "a line long enough to live on the heap, not in the object";
    // Send moves the string into the queue and the withdrawal moves it back. If Close ran first,
    // the string would never have been moved, with the same outcome.
    EXPECT_FALSE(unbuffered.Send(std::move(line)));  // withdrawn on close
    EXPECT_EQ(line, "a line long enough to live on the heap, not in the object");  // given back
  });
  std::thread s2([&] { EXPECT_FALSE(full.Send(1)); });
  std::thread r([&] { EXPECT_EQ(empty.Receive(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  unbuffered.Close();
  full.Close();
  empty.Close();
  s1.join();
  s2.join();
  r.join();
  EXPECT_EQ(unbuffered.TryReceive(), std::nullopt);
  EXPECT_EQ(full.Receive(), 0);
}

TEST(ChannelTest, ReceiveForTimesOut) {
  Channel<int> ch(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.ReceiveFor(30ms), std::nullopt);
  // The start is read before ReceiveFor computes its deadline, so a full wait can't measure short.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(ch.IsClosed());
  ASSERT_TRUE(ch.Send(5));
  EXPECT_EQ(ch.ReceiveFor(1s), 5);
}

// Each producer sends 1 to 300, so each capacity must deliver 6 * 300 = 1800 values summing to 6 *
// 300 * 301 / 2 = 270900.
TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{3}, kUnbounded}) {
    Channel<int> ch(capacity);
    constexpr int kProducers = 6;
    constexpr int kPerProducer = 300;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 4; ++c) {
      consumers.emplace_back([&] {
        // Ends on the nullopt that follows Close, so joining the consumers before closing would
        // hang.
        while (auto v = ch.Receive()) {
          sum += *v;
          ++count;
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(i));
      });
    }
    for (auto& t : producers) t.join();
    // Every send returned, so every value of an unbuffered channel was taken;
    // a buffered one is drained after the close.
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(count.load(), kProducers * kPerProducer) << capacity;
    EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2) << capacity;
  }
}

}  // namespace
}  // namespace util::channel
