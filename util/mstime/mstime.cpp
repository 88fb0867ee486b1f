/*
 * Converts instants held as millisecond counts into seconds, calendar fields and text, and does
 * arithmetic between them and nanosecond durations. Counts before the epoch are negative, so
 * seconds and the millisecond part share one flooring division; seconds * 1000 + millisecond then
 * gives the count back. Calendar fields depend on the process's time zone, while arithmetic does
 * not.
 */
#include "util/mstime/mstime.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "util/errors/errors.h"

namespace util::mstime {
namespace {

// C++ division truncates towards zero, so an inexact quotient of mixed signs is lowered by one: -1
// / 1000 gives 0 and becomes -1, while -1000 / 1000 is exact and stays -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::tm localFields(NativeTime t) {
  const auto seconds =
      static_cast<std::time_t>(floorDiv(t.time_since_epoch().count(), millisecondsInSecond));
  std::tm fields{};
  // The _r form fills the caller's struct, so concurrent calls do not share a static result
  // buffer.
  localtime_r(&seconds, &fields);
  return fields;
}

}  // namespace

std::int64_t Time::UnixSeconds() const {
  return floorDiv(UnixMilliseconds(), millisecondsInSecond);
}

Time Time::Add(Duration d) const {
  // Checked before the cast below, which would silently cut 1.5ms down to 1ms.
  if (d.count() % nanosecondsInMillisecond != 0) {
    QEL_FATAL("duration %s has lower precision than millisecond", FormatDuration(d));
  }
  return Time(time_ + std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

Duration Time::Sub(Time u) const {
  const std::int64_t ms = UnixMilliseconds() - u.UnixMilliseconds();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Compared in milliseconds before multiplying, because the product itself could overflow. The
  // upper limit is 9223372036854 ms, about 292 years.
  if (ms > kMax / nanosecondsInMillisecond) return Duration(kMax);
  if (ms < kMin / nanosecondsInMillisecond) return Duration(kMin);
  return Duration(ms * nanosecondsInMillisecond);
}

bool Time::IsZero() const { return time_ == kZeroTime; }

Time::ClockValue Time::Clock() const {
  const std::tm f = localFields(time_);
  return {f.tm_hour, f.tm_min, f.tm_sec};
}

Time::DateValue Time::Date() const {
  const std::tm f = localFields(time_);
  return {f.tm_year + 1900, f.tm_mon + 1, f.tm_mday};
}

int Time::Millisecond() const {
  const std::int64_t ms = UnixMilliseconds();
  // For -1 ms the floored second is -1, so this gives -1 + 1000 = 999.
  return static_cast<int>(ms - floorDiv(ms, millisecondsInSecond) * millisecondsInSecond);
}

std::string Time::String() const {
  const std::tm f = localFields(time_);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.tm_year + 1900,
                                f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
  int ms = Millisecond();
  if (ms != 0) {
    // Padding to three digits keeps the place value: 5 ms gives ".005" and 500 ms gives ".5". As
    // ms is not zero, the trimming stops at a digit before it reaches the dot.
    std::string frac = fmt::format(".{:03d}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long offsetMinutes = f.tm_gmtoff / 60;
  // The sign is removed before splitting, so that -210 minutes prints as "-0330" and the minutes
  // carry no sign of their own.
  const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  out += fmt::format(" {}{:02d}{:02d} {}", offsetMinutes < 0 ? '-' : '+', absMinutes / 60,
                     absMinutes % 60, f.tm_zone != nullptr ? f.tm_zone : "");
  return out;
}

Time Now() { return ToMSTime(std::chrono::system_clock::now()); }

Time ToMSTime(std::chrono::system_clock::time_point t) {
  // Flooring leaves a remainder of 0 to 999999 on both sides of the epoch, so a single comparison
  // rounds both: -500000 ns floors to -1 with remainder 500000 and becomes 0.
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Half a millisecond and more rounds up, also before the epoch.
  const std::int64_t ms = floorDiv(ns, nanosecondsInMillisecond) +
                          (ns - floorDiv(ns, nanosecondsInMillisecond) * nanosecondsInMillisecond >=
                                   nanosecondsInMillisecond / 2
                               ? 1
                               : 0);
  return Time(NativeTime(std::chrono::milliseconds(ms)));
}

Time UnixMilliseconds(std::int64_t ms) { return Time(NativeTime(std::chrono::milliseconds(ms))); }

Duration Since(Time t) { return Now().Sub(t); }

}  // namespace util::mstime
