/*
 * Exercises the hand-off's slot, busy and closed states, first on a single thread where no call
 * may block, then with a second thread parked in Receive or Send. The short sleeps give that
 * thread time to reach its wait before the main thread acts.
 */
#include "app/protocol/peer/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace app::protocol::peer {
namespace {

using namespace std::chrono_literals;
using domain::consensus::model::externalapi::DomainBlock;

BlockHandOff::BlockPtr aBlock() { return std::make_shared<DomainBlock>(); }

TEST(BlockHandOffTest, AnOfferMadeBeforeTheDownloadFlowWaitsIsKeptForIt) {
  BlockHandOff handOff;
  const auto block = aBlock();
  // The flow's task has not reached its wait yet.
  EXPECT_TRUE(handOff.TrySend(block));
  // Returns at once because the slot is already filled; had the offer been lost, this
  // single-threaded test would hang here.
  auto taken = handOff.Receive();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, block);
}

TEST(BlockHandOffTest, OffersAreDroppedWhileTheFlowDownloadsOrHasOneWaiting) {
  BlockHandOff handOff;
  ASSERT_TRUE(handOff.TrySend(aBlock()));
  EXPECT_FALSE(handOff.TrySend(aBlock())) << "a second offer beside a waiting one";
  // Empties the slot and marks the flow busy, so the next refusal comes from the busy state alone.
  ASSERT_TRUE(handOff.Receive().has_value());
  EXPECT_FALSE(handOff.TrySend(aBlock())) << "an offer during the download";
  handOff.Done();
  const auto next = aBlock();
  EXPECT_TRUE(handOff.TrySend(next)) << "an offer once the download ended";
  auto taken = handOff.Receive();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, next);
}

TEST(BlockHandOffTest, CloseEndsAWaitingReceiveAndRefusesLaterOffers) {
  BlockHandOff handOff;
  std::atomic<bool> ended{false};
  std::thread receiver([&] {
    EXPECT_FALSE(handOff.Receive().has_value());
    ended = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended);
  // Even if the receiver has not started waiting yet, Receive still returns none after this.
  handOff.Close();
  receiver.join();
  EXPECT_FALSE(handOff.TrySend(aBlock()));
  EXPECT_FALSE(handOff.Send(aBlock()));
}

TEST(BlockHandOffTest, CloseDropsAnOfferNobodyTook) {
  BlockHandOff handOff;
  ASSERT_TRUE(handOff.TrySend(aBlock()));
  handOff.Close();
  EXPECT_FALSE(handOff.Receive().has_value());
}

TEST(BlockHandOffTest, SendReturnsOnceTheFlowTookTheBlockOrTheHandOffClosed) {
  BlockHandOff handOff;
  const auto block = aBlock();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(handOff.Send(block));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "Send returned before the block was taken";
  // Taking the block raises the count that Send waits on, which lets the join below finish.
  auto taken = handOff.Receive();
  sender.join();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, block);

  // Done was never called, yet Send still fills the slot, since it ignores the busy state. One
  // block was taken so far, so it waits for a count of 2 and returns false when Close comes first.
  std::thread blocked([&] { EXPECT_FALSE(handOff.Send(aBlock())); });
  std::this_thread::sleep_for(20ms);
  handOff.Close();
  blocked.join();
}

}  // namespace
}  // namespace app::protocol::peer
