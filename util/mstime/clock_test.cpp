/*
 * Checks that the system clock follows the wall time and is one shared object, and that a manual
 * clock moves through Set and Advance alone.
 */
#include "util/mstime/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/errors/errors.h"

namespace util::mstime {
namespace {

TEST(ClockTest, TheSystemClockIsTheWallClock) {
  const auto before = Now().UnixMilliseconds();
  const auto read = SystemClock()->Now().UnixMilliseconds();
  EXPECT_LE(before, read);
  EXPECT_LE(read, Now().UnixMilliseconds());
  EXPECT_EQ(SystemClock(), SystemClock());
}

TEST(ClockTest, AManualClockMovesOnlyWhenTold) {
  ManualClock clock(1000);
  EXPECT_EQ(clock.Now().UnixMilliseconds(), 1000);
  clock.Advance(std::chrono::seconds(1));
  clock.Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(clock.Now().UnixMilliseconds(), 2005);
  clock.Set(-3);
  EXPECT_EQ(clock.Now().UnixMilliseconds(), -3);
  // 1500 microseconds is 1.5 ms, so Advance throws before it stores anything and the clock stays
  // at -3.
  EXPECT_THROW(clock.Advance(std::chrono::microseconds(1500)), errors::FatalError);
  EXPECT_EQ(clock.Now().UnixMilliseconds(), -3);
}

}  // namespace
}  // namespace util::mstime
