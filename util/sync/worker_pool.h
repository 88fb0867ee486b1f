#pragma once

// A fixed set of worker threads that run the iterations of one loop at a
// time, the calling thread working alongside them.
//
// The pool exists for CPU-bound checks whose order of completion must not
// matter to the result (script checks of a block's transactions): the caller
// gets back only after every iteration finished, so it can pick the outcome
// it would have reached in order. A pool of size 1 starts no thread and runs
// every loop on the caller, in order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "util/sync/sync.h"

namespace util::sync {

class WorkerPool {
 public:
  // `size` threads in all, the caller included; 0 means one per processor
  // core (as the system reports them, at least 1).
  explicit WorkerPool(std::size_t size);
  // Joins the workers. No loop may be running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t Size() const { return workers_.size() + 1; }

  // Runs body(0) .. body(count - 1), each exactly once, spread over the
  // pool, and returns when all have finished. Iterations may run in any
  // order and at the same time, so body must be safe for that. Loops from
  // several callers take turns. An exception leaving body is rethrown here
  // once every iteration is done (the first one caught, if several).
  void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body)
      QEL_EXCLUDES(callMu_, mu_);

 private:
  // One loop's shared state; lives on the caller's stack for the loop.
  struct loop {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::exception_ptr failure;  // guarded by the pool's mu_
  };

  void workerMain() QEL_EXCLUDES(mu_);
  // Takes iterations of `l` until none is left.
  void work(loop& l) QEL_EXCLUDES(mu_);

  // Held for a whole ParallelFor: one loop at a time.
  Mutex callMu_ QEL_ACQUIRED_BEFORE(mu_);
  // Guards the current loop, its generation and the stop flag.
  Mutex mu_;
  CondVar wake_;      // a new loop or stop
  CondVar finished_;  // the last iteration of a loop ended
  loop* current_ QEL_GUARDED_BY(mu_) = nullptr;
  std::uint64_t generation_ QEL_GUARDED_BY(mu_) = 0;
  // Workers still inside work() for the current loop.
  std::size_t busy_ QEL_GUARDED_BY(mu_) = 0;
  bool stop_ QEL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace util::sync
