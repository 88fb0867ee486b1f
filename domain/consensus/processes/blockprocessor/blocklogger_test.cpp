/*
 * Drives the block logger with a hand-moved clock, so that the ten-second limit, the rounding, the
 * plurals and the restart of the counters can be checked without waiting.
 */
#include "domain/consensus/processes/blockprocessor/blocklogger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/utils/blockheader/blockheader.h"

namespace domain::consensus::processes::blockprocessor::blocklogger {
namespace {

using model::externalapi::DomainBlock;
using model::externalapi::DomainTransaction;

// Serves both as the clock's start and as the timestamp of each test block.
constexpr std::int64_t kStart = 1'700'000'000'000;

// The transactions are blank because the logger only counts them; zero of them makes a header-only
// block.
DomainBlock block(std::size_t transactions) {
  DomainBlock b;
  b.Header = utils::blockheader::NewImmutableBlockHeader(1, {}, {}, {}, {}, kStart, 0, 0, 0, 0,
                                                         util::bigint::BigInt(0), {});
  for (std::size_t i = 0; i < transactions; ++i) {
    b.Transactions.push_back(std::make_shared<DomainTransaction>());
  }
  return b;
}

// The line up to the block's timestamp, whose text depends on the local
// time zone.
std::string withoutTimestamp(const std::string& line) { return line.substr(0, line.rfind(", ")); }

TEST(BlockLoggerTest, OneLinePerTenSecondsEachNounCountedOnItsOwn) {
  auto clock = std::make_shared<util::mstime::ManualClock>(kStart);
  BlockLogger logger(clock);

  // Four steps of 2s reach 8s, still short of the interval.
  for (int i = 0; i < 4; ++i) {
    clock->Advance(std::chrono::seconds(2));
    EXPECT_EQ(logger.LogBlock(block(2)), std::nullopt);
  }
  // 8s plus 2.005s is 10.005s, a half that must round up to 10.01s.
  clock->Advance(std::chrono::milliseconds(2005));
  auto line = logger.LogBlock(block(0));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(withoutTimestamp(*line),
            "Processed 4 blocks and 1 header in the last 10.01s (8 transactions");
  // The clock has moved on by now, so this shows that the timestamp comes from the block's header.
  EXPECT_EQ(*line,
            withoutTimestamp(*line) + ", " + util::mstime::UnixMilliseconds(kStart).String() + ")");

  // Counting starts afresh from the line just written.
  clock->Advance(std::chrono::milliseconds(9999));
  // One millisecond short of the interval, yet the block still counts towards the next line.
  EXPECT_EQ(logger.LogBlock(block(1)), std::nullopt);
  // 9.999s plus 5ms is 10.004s, which rounds down to 10s.
  clock->Advance(std::chrono::milliseconds(5));
  line = logger.LogBlock(block(0));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(withoutTimestamp(*line),
            "Processed 1 block and 1 header in the last 10s (1 transaction");

  // A longer gap gives one line for all of it, and a count of zero takes the plural.
  clock->Advance(std::chrono::seconds(61));
  line = logger.LogBlock(block(3));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(withoutTimestamp(*line),
            "Processed 1 block and 0 headers in the last 1m1s (3 transactions");
}

}  // namespace
}  // namespace domain::consensus::processes::blockprocessor::blocklogger
