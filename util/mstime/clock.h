#pragma once

// The current time as the consensus and its callers see it: one clock,
// passed to whatever needs the time, so that a test can step it by the
// target block time per block instead of inserting blocks faster than real
// time (which, once the DAA window fills, drives the required target to
// zero).

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/mstime/mstime.h"

namespace util::mstime {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time on whole milliseconds. Safe from any task.
  virtual Time Now() const = 0;
};

// The wall clock (Now() of this module); one shared instance.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Safe from any task.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unixMilliseconds = 0) : ms_(unixMilliseconds) {}
  Time Now() const override { return UnixMilliseconds(ms_.load()); }
  void Set(std::int64_t unixMilliseconds) { ms_.store(unixMilliseconds); }
  // Moves the clock on by `d`, which must be a whole number of milliseconds
  // (fatal "duration %s has lower precision than millisecond" otherwise).
  void Advance(Duration d);

 private:
  std::atomic<std::int64_t> ms_;
};

}  // namespace util::mstime
