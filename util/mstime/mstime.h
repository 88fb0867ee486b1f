#pragma once

// Wall-clock time on whole milliseconds: block times, message time stamps and
// time comparisons of the consensus and the protocol. Every Time made here lies
// on a whole millisecond, so times taken from the clock carry no finer part.
// Times are shown in the process's local time zone.

#include <chrono>
#include <cstdint>
#include <string>

#include "util/mstime/duration.h"

namespace util::mstime {

inline constexpr std::int64_t nanosecondsInMillisecond = 1000000;
inline constexpr std::int64_t millisecondsInSecond = 1000;

// The platform time a Time holds: an instant on the system clock, counted in
// milliseconds (wide enough for the zero time of year 1).
using NativeTime = std::chrono::sys_time<std::chrono::milliseconds>;

class Time {
 public:
  struct ClockValue {
    int hour;
    int minute;
    int second;
  };
  struct DateValue {
    int year;
    int month;  // 1 to 12
    int day;    // 1 to 31
  };

  // The zero time: the first instant of year 1, UTC.
  Time() = default;

  // Milliseconds since the Unix epoch (negative before it).
  std::int64_t UnixMilliseconds() const { return time_.time_since_epoch().count(); }
  // Whole seconds since the Unix epoch, rounded down (-1 ms gives -1).
  std::int64_t UnixSeconds() const;

  // This time plus `d`. `d` must be a whole number of milliseconds: a finer
  // one is a broken invariant (fatal error "duration %s has lower precision
  // than millisecond").
  Time Add(Duration d) const;
  // This time minus `u`, saturated to the range of Duration.
  Duration Sub(Time u) const;
  bool After(Time u) const { return time_ > u.time_; }
  bool Before(Time u) const { return time_ < u.time_; }
  bool IsZero() const;

  // The fields of this time in the local time zone.
  ClockValue Clock() const;
  DateValue Date() const;
  // The millisecond within the second, 0 to 999.
  int Millisecond() const;

  // "2006-01-02 15:04:05.123 +0100 CET": the date, the time of day with the
  // milliseconds (trailing zeros and a zero fraction left out), the zone's
  // offset and name.
  std::string String() const;

  NativeTime ToNativeTime() const { return time_; }

  friend bool operator==(const Time&, const Time&) = default;

 private:
  friend Time ToMSTime(std::chrono::system_clock::time_point t);
  friend Time UnixMilliseconds(std::int64_t ms);
  explicit Time(NativeTime t) : time_(t) {}

  static constexpr NativeTime kZeroTime{std::chrono::milliseconds(-62135596800000)};
  NativeTime time_ = kZeroTime;
};

// The current wall-clock time rounded to the nearest millisecond.
Time Now();

// `t` rounded to the nearest millisecond; a time exactly halfway between two
// milliseconds rounds up.
Time ToMSTime(std::chrono::system_clock::time_point t);

// The instant `ms` milliseconds after 1970-01-01 00:00:00 UTC (before it when
// negative).
Time UnixMilliseconds(std::int64_t ms);

// Now() minus `t`.
Duration Since(Time t);

}  // namespace util::mstime
