#pragma once

// A one-shot signal: fired once, waited on by any number of tasks. Firing
// again does nothing, so every party that may end something (an interrupt, a
// stop request, a failed loop) can fire it without asking who came first.

#include <chrono>

#include "util/sync/sync.h"

namespace util::sync {

class OneShotSignal {
 public:
  OneShotSignal() = default;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  // Fires the signal and wakes every waiter. Idempotent.
  void Fire() QEL_REQUIRES(!mu_) {
    MutexLock lock(&mu_);
    fired_ = true;
    cv_.SignalAll();
  }

  bool Fired() const QEL_REQUIRES(!mu_) {
    MutexLock lock(&mu_);
    return fired_;
  }

  // Returns once the signal has fired (at once when it already has).
  void Wait() QEL_REQUIRES(!mu_) {
    MutexLock lock(&mu_);
    while (!fired_) cv_.Wait(&mu_);
  }

  // True when the signal fired before `timeout` passed.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) QEL_REQUIRES(!mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&mu_);
    while (!fired_) {
      if (!cv_.WaitUntil(&mu_, deadline)) return fired_;
    }
    return true;
  }

 private:
  // Guards fired_.
  mutable Mutex mu_;
  CondVar cv_;
  bool fired_ QEL_GUARDED_BY(mu_) = false;
};

}  // namespace util::sync
