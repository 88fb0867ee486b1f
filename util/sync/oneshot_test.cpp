/*
 * Takes one signal through its life: unfired, fired twice with five waiting threads, then waited
 * on again.
 */
#include "util/sync/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace util::sync {
namespace {

using namespace std::chrono_literals;

TEST(OneShotSignalTest, FiresOnceForEveryWaiter) {
  OneShotSignal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      s.Wait();
      ++woken;
    });
  }
  std::thread timed([&] { EXPECT_TRUE(s.WaitFor(30s)); });
  // Some threads may not have reached their wait yet; the stored flag lets them pass all the same.
  s.Fire();
  s.Fire();  // a second fire changes nothing
  for (auto& t : waiters) t.join();
  timed.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(s.Fired());
  // Waits after the fire return at once.
  s.Wait();
  // A zero timeout still gives true, because WaitFor looks at the flag before the deadline.
  EXPECT_TRUE(s.WaitFor(0ms));
}

}  // namespace
}  // namespace util::sync
