/*
 * Checks millisecond instants on both sides of the epoch: splitting into seconds and milliseconds,
 * rounding from the system clock, arithmetic, the zero time and local calendar text. The calendar
 * results depend on the TZ environment variable, which is shared by the whole process. The fixture
 * therefore sets UTC before each test, and a test may switch zones midway without affecting the
 * next one.
 */
#include "util/mstime/mstime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace util::mstime {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fixes the local time zone so that the calendar fields are known.
class MstimeTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC"); }
  static void setZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to notice a changed variable
    // by itself.
    tzset();
  }
};

TEST_F(MstimeTest, UnixMillisecondsRoundTrips) {
  struct Case {
    std::int64_t ms;
    std::int64_t seconds;
    int millisecond;
  };
  // The negative rows tell flooring from truncation: -1001 ms is second -2 plus 999 ms, not second
  // -1 minus 1 ms.
  const Case cases[] = {
      {1500, 1, 500}, {-1, -1, 999}, {0, 0, 0}, {-1000, -1, 0}, {-1001, -2, 999},
  };
  for (const auto& c : cases) {
    const Time t = UnixMilliseconds(c.ms);
    EXPECT_EQ(t.UnixMilliseconds(), c.ms);
    EXPECT_EQ(t.UnixSeconds(), c.seconds) << c.ms;
    EXPECT_EQ(t.Millisecond(), c.millisecond) << c.ms;
  }
}

TEST_F(MstimeTest, ToMSTimeRoundsToNearestMillisecond) {
  using Tp = std::chrono::system_clock::time_point;
  struct Case {
    nanoseconds sinceEpoch;
    std::int64_t wantMs;
  };
  const Case cases[] = {
      {seconds(1) + nanoseconds(499900), 1000},  // 0.4999 ms past a second
      {seconds(1) + nanoseconds(500000), 1001},  // exactly half rounds up
      {seconds(1) + nanoseconds(999999), 1001},
      {nanoseconds(-1), 0},
      {nanoseconds(-500000), 0},  // halfway before the epoch also rounds up
      {nanoseconds(-500001), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToMSTime(Tp(c.sinceEpoch)).UnixMilliseconds(), c.wantMs) << c.sinceEpoch.count();
  }
}

TEST_F(MstimeTest, NowIsOnAWholeMillisecond) {
  const Time t = Now();
  const auto native = t.ToNativeTime();
  EXPECT_EQ(native.time_since_epoch().count(), t.UnixMilliseconds());
  EXPECT_FALSE(t.IsZero());
  // Since reads the clock a second time, so this holds as long as the wall clock is not set back
  // between the two readings.
  EXPECT_GE(Since(t).count(), 0);
}

TEST_F(MstimeTest, AddSubAndCompare) {
  const Time t = UnixMilliseconds(1000);
  const Time later = t.Add(seconds(1));
  EXPECT_EQ(later.UnixMilliseconds(), 2000);
  // A negative step may cross the epoch: 1000 - 1500 = -500.
  EXPECT_EQ(t.Add(milliseconds(-1500)).UnixMilliseconds(), -500);
  EXPECT_EQ(later.Sub(t), seconds(1));
  EXPECT_EQ(t.Sub(later), seconds(-1));
  EXPECT_TRUE(later.After(t));
  EXPECT_FALSE(t.After(later));
  EXPECT_TRUE(t.Before(later));
  EXPECT_FALSE(t.Before(t));
  EXPECT_EQ(t, UnixMilliseconds(1000));
}

TEST_F(MstimeTest, AddOfSubMillisecondDurationIsFatal) {
  try {
    (void)UnixMilliseconds(0).Add(microseconds(1500));
    // Reached only when Add returns normally. The handler below names the fatal error type, so an
    // exception of another type also fails the test.
    FAIL() << "no fatal error";
  } catch (const errors::FatalError& e) {
    EXPECT_EQ(e.Message(), "duration 1.5ms has lower precision than millisecond");
  }
}

TEST_F(MstimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(UnixMilliseconds(0).IsZero());
  // These fields rely on the fixture's UTC zone. In a zone west of UTC the same instant still
  // falls on the last day of the year before.
  EXPECT_EQ(zero.Date().year, 1);
  EXPECT_EQ(zero.Date().month, 1);
  EXPECT_EQ(zero.Date().day, 1);
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  // Far apart times saturate instead of overflowing.
  EXPECT_EQ(Now().Sub(zero), Duration::max());
}

TEST_F(MstimeTest, CalendarFieldsAndTextInLocalZone) {
  // 2024-01-02 13:04:05.006 UTC
  const Time t = UnixMilliseconds(1704200645006);
  EXPECT_EQ(t.Date().year, 2024);
  EXPECT_EQ(t.Date().month, 1);
  EXPECT_EQ(t.Date().day, 2);
  EXPECT_EQ(t.Clock().hour, 13);
  EXPECT_EQ(t.Clock().minute, 4);
  EXPECT_EQ(t.Clock().second, 5);
  EXPECT_EQ(t.String(), "2024-01-02 13:04:05.006 +0000 UTC");
  EXPECT_EQ(UnixMilliseconds(1500).String(), "1970-01-01 00:00:01.5 +0000 UTC");
  EXPECT_EQ(UnixMilliseconds(0).String(), "1970-01-01 00:00:00 +0000 UTC");

  // In a POSIX TZ text the offset is what must be added to local time to reach UTC, so its sign is
  // the reverse of the printed one. "XST-5:30" lies east and turns 13:04 into 18:34 with "+0530".
  setZone("XST-5:30");
  EXPECT_EQ(t.Clock().hour, 18);
  EXPECT_EQ(t.Clock().minute, 34);
  EXPECT_EQ(t.String(), "2024-01-02 18:34:05.006 +0530 XST");
  // Three hours west of UTC, which moves the epoch back to 21:00 on the previous day.
  setZone("YST+3");
  EXPECT_EQ(UnixMilliseconds(0).String(), "1969-12-31 21:00:00 -0300 YST");
}

}  // namespace
}  // namespace util::mstime
