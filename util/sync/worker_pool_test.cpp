/*
 * Exercises the pool by counting what its loops did: each index run once, the order and thread of
 * a pool of one, the rethrown exception, and several callers sharing one pool. Counters are atomic
 * where iterations may run at the same time, and the totals are read only after ParallelFor or the
 * joins have returned.
 */
#include "util/sync/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace util::sync {
namespace {

TEST(WorkerPoolTest, EveryIterationRunsExactlyOnce) {
  struct testCase {
    std::size_t size;
    std::size_t count;
  };
  // Covers an empty loop, fewer and more iterations than threads, and size 0, where the thread
  // count depends on the machine.
  const testCase cases[] = {{1, 0}, {1, 1},    {1, 50}, {2, 1},  {2, 3},
                            {4, 4}, {4, 1000}, {8, 7},  {0, 257}};
  for (const auto& c : cases) {
    WorkerPool pool(c.size);
    EXPECT_GE(pool.Size(), 1u);
    if (c.size != 0) {
      EXPECT_EQ(pool.Size(), c.size);
    }
    // Several loops on one pool, so a worker late from one loop cannot
    // touch the next.
    for (int round = 0; round < 3; ++round) {
      std::vector<std::atomic<int>> runs(c.count);
      pool.ParallelFor(c.count, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "size " << c.size << " count " << c.count << " index " << i;
      }
    }
  }
}

TEST(WorkerPoolTest, ASizeOfOneRunsInOrderOnTheCaller) {
  WorkerPool pool(1);
  // A plain vector is enough, since the body runs on no other thread.
  std::vector<std::size_t> order;
  const auto caller = std::this_thread::get_id();
  pool.ParallelFor(20, [&](std::size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  ASSERT_EQ(order.size(), 20u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, AnExceptionComesBackAfterTheOtherIterationsFinished) {
  WorkerPool pool(4);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.ParallelFor(100,
                                [&](std::size_t i) {
                                  // Index 37 throws before it reaches the counter, so 99 of the
                                  // 100 iterations add to it.
                                  if (i == 37) throw std::runtime_error("iteration 37");
                                  finished.fetch_add(1);
                                }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 99);
  // The pool still works afterwards.
  std::atomic<int> again{0};
  pool.ParallelFor(10, [&](std::size_t) { again.fetch_add(1); });
  EXPECT_EQ(again.load(), 10);
}

TEST(WorkerPoolTest, CallersOnSeveralThreadsTakeTurns) {
  WorkerPool pool(3);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        pool.ParallelFor(25, [&](std::size_t) { total.fetch_add(1); });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // 4 callers times 20 rounds times 25 iterations is 2000; a lower total would mean that
  // iterations were lost between the callers' loops.
  EXPECT_EQ(total.load(), 4 * 20 * 25);
}

}  // namespace
}  // namespace util::sync
