/*
 * Exercises the drop accounting of the events queue by overfilling tiny channels from one thread
 * and reading back what they hold. blockEvent supplies interchangeable events, and drain turns the
 * queue into a short string, so order and gap reports compare as one value. Draining empties the
 * queue, so a later drain shows just what was published after it.
 */
#include "domain/consensus/model/externalapi/events.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "domain/consensus/model/externalapi/consensus.h"

namespace domain::consensus::model::externalapi {
namespace {

// Nothing else in these tests uses consensus.h, so this line is what makes them compile against
// it.
static_assert(std::is_abstract_v<Consensus>);

ConsensusEvent blockEvent() {
  return std::make_shared<BlockAdded>(BlockAdded{std::make_shared<const DomainBlock>()});
}

// What the queue holds, in order: 'B' for a BlockAdded, 'L<count>' for an
// EventsLost.
std::string drain(ConsensusEventsChannel& channel) {
  std::string out;
  // TryReceive rather than Receive, which would wait on a queue that is empty but still open.
  while (auto event = channel.TryReceive()) {
    if (auto* lost = std::get_if<std::shared_ptr<EventsLost>>(&*event)) {
      out += "L" + std::to_string((*lost)->Count);
    } else {
      out += "B";
    }
  }
  return out;
}

TEST(ConsensusEventsChannelTest, AFullQueueDropsAndReportsTheGapInOrder) {
  ConsensusEventsChannel channel(2);
  EXPECT_TRUE(channel.Publish(blockEvent()));
  EXPECT_TRUE(channel.Publish(blockEvent()));
  EXPECT_FALSE(channel.Publish(blockEvent()));
  EXPECT_FALSE(channel.Publish(blockEvent()));
  EXPECT_EQ(channel.PendingLostEvents(), 2u);
  EXPECT_EQ(channel.LostEvents(), 2u);

  // One slot: the report takes it and the event behind it is dropped too.
  ASSERT_TRUE(channel.TryReceive().has_value());
  EXPECT_FALSE(channel.Publish(blockEvent()));
  EXPECT_EQ(drain(channel), "BL2");
  // Sending L2 reset the pending count from 2 to 0 before the new event was dropped, hence 1; the
  // running total went from 2 to 3.
  EXPECT_EQ(channel.PendingLostEvents(), 1u);
  EXPECT_EQ(channel.LostEvents(), 3u);

  EXPECT_TRUE(channel.Publish(blockEvent()));
  EXPECT_EQ(drain(channel), "L1B");
  EXPECT_EQ(channel.PendingLostEvents(), 0u);
  EXPECT_EQ(channel.LostEvents(), 3u);
}

TEST(ConsensusEventsChannelTest, AClosedQueueRefusesWithoutCounting) {
  ConsensusEventsChannel channel(1);
  channel.Close();
  EXPECT_FALSE(channel.Publish(blockEvent()));
  EXPECT_EQ(channel.LostEvents(), 0u);
  EXPECT_EQ(drain(channel), "");
}

TEST(ConsensusEventsChannelTest, TheDefaultRoomIsAHundredThousandEvents) {
  EXPECT_EQ(ConsensusEventsChannel().Cap(), 100000u);
}

}  // namespace
}  // namespace domain::consensus::model::externalapi
