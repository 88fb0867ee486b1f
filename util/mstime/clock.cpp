#include "util/mstime/clock.h"

namespace util::mstime {

namespace {

class systemClock final : public Clock {
 public:
  Time Now() const override { return mstime::Now(); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

void ManualClock::Advance(Duration d) {
  // Time::Add holds the precision rule; the clock keeps its own count.
  const Time next = Now().Add(d);
  ms_.store(next.UnixMilliseconds());
}

}  // namespace util::mstime
