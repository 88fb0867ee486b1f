#pragma once

// The text form of durations used in options, log lines and messages:
// "1h2m3.5s", "1.5s", "250ms", "12.3µs", "5ns", "0s", "-2m".

#include <chrono>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace util::mstime {

// A signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The largest unit first and as few digits as needed: hours, minutes and
// seconds with a fraction from one second up ("1h2m3.5s", "2m0s"); below one
// second a single unit of ms, µs or ns with a fraction ("1.5ms", "12.3µs");
// "0s" for zero; a leading "-" for negative durations.
std::string FormatDuration(Duration d);

// Reads a possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit suffix ("300ms", "-1.5h", "2h45m"); units are "ns",
// "us" ("µs", "μs"), "ms", "s", "m" and "h". "0" alone needs no unit.
// Errors: `invalid duration "%s"`, `missing unit in duration "%s"`,
// `unknown unit "%s" in duration "%s"`; a duration beyond the range of
// Duration is invalid.
errors::Result<Duration> ParseDuration(std::string_view text);

}  // namespace util::mstime
