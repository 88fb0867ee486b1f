/*
 * Runs a loop by publishing it in current_ under mu_ and letting the caller and the woken workers
 * draw indices from one shared counter until none is left. The caller then waits until every index
 * is done and busy_ is zero, since the loop lives on its stack. Loops that need no help run
 * directly on the caller.
 */
#include "util/sync/worker_pool.h"

#include <algorithm>

namespace util::sync {

WorkerPool::WorkerPool(std::size_t size) {
  if (size == 0) size = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  workers_.reserve(size - 1);
  for (std::size_t i = 1; i < size; ++i) workers_.emplace_back([this] { workerMain(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock guard(&mu_);
    stop_ = true;
  }
  wake_.SignalAll();
  for (auto& worker : workers_) worker.join();
}

void WorkerPool::work(loop& l) {
  for (;;) {
    const std::size_t i = l.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= l.count) return;
    try {
      (*l.body)(i);
    } catch (...) {
      MutexLock guard(&mu_);
      if (!l.failure) l.failure = std::current_exception();
    }
    // With a count of 3, the thread that raises done from 2 to 3 wakes the caller. Taking mu_
    // first keeps the signal from falling between the caller's check and its wait.
    if (l.done.fetch_add(1, std::memory_order_acq_rel) + 1 == l.count) {
      MutexLock guard(&mu_);
      finished_.SignalAll();
    }
  }
}

void WorkerPool::workerMain() {
  std::uint64_t seen = 0;
  for (;;) {
    loop* l = nullptr;
    {
      MutexLock guard(&mu_);
      while (!stop_ && (current_ == nullptr || generation_ == seen)) wake_.Wait(&mu_);
      if (stop_) return;
      // Remembering the generation keeps a worker from entering the same loop twice while current_
      // still points to it.
      seen = generation_;
      l = current_;
      ++busy_;
    }
    work(*l);
    {
      MutexLock guard(&mu_);
      --busy_;
    }
    finished_.SignalAll();
  }
}

void WorkerPool::ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  MutexLock call(&callMu_);
  loop l;
  l.body = &body;
  l.count = count;
  {
    MutexLock guard(&mu_);
    current_ = &l;
    ++generation_;
  }
  wake_.SignalAll();
  work(l);
  std::exception_ptr failure;
  {
    MutexLock guard(&mu_);
    // Every iteration done and no worker still holding the loop, which is
    // about to leave this frame.
    while (l.done.load(std::memory_order_acquire) < count || busy_ > 0) finished_.Wait(&mu_);
    current_ = nullptr;
    failure = l.failure;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace util::sync
