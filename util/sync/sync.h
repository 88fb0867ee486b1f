#pragma once

// Locks annotated for clang's thread-safety analysis (-Wthread-safety).
//
// Fields a mutex guards are marked QEL_GUARDED_BY(mu_), helpers that expect
// the lock held QEL_REQUIRES(mu_), and public entry points that take it
// QEL_REQUIRES(!mu_). The wrappers add nothing at run time over the standard
// types; they exist so the compiler can check the locking discipline. There
// are no recursive mutexes on purpose.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

#define QEL_CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
#define QEL_SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
#define QEL_GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
#define QEL_PT_GUARDED_BY(x) QEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define QEL_ACQUIRED_BEFORE(...) QEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QEL_ACQUIRED_AFTER(...) QEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QEL_REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QEL_REQUIRES_SHARED(...) QEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QEL_ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QEL_ACQUIRE_SHARED(...) QEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QEL_RELEASE_SHARED(...) QEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QEL_RELEASE_GENERIC(...) QEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QEL_TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QEL_EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QEL_ASSERT_CAPABILITY(x) QEL_THREAD_ANNOTATION(assert_capability(x))
#define QEL_RETURN_CAPABILITY(x) QEL_THREAD_ANNOTATION(lock_returned(x))
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace util::sync {

class CondVar;

// An exclusive, non-recursive mutex.
class QEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QEL_ACQUIRE() { mu_.lock(); }
  void Unlock() QEL_RELEASE() { mu_.unlock(); }
  bool TryLock() QEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds the lock (no run-time check).
  void AssertHeld() const QEL_ASSERT_CAPABILITY(this) {}

  // For clang's negative capabilities: `REQUIRES(!mu_)`.
  const Mutex& operator!() const { return *this; }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A mutex with shared (reader) and exclusive (writer) modes.
class QEL_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() QEL_ACQUIRE() { mu_.lock(); }
  void Unlock() QEL_RELEASE() { mu_.unlock(); }
  void ReaderLock() QEL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() QEL_RELEASE_SHARED() { mu_.unlock_shared(); }

  void AssertHeld() const QEL_ASSERT_CAPABILITY(this) {}

  const SharedMutex& operator!() const { return *this; }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for the scope. Borrows the mutex, which must outlive the
// guard.
class QEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) QEL_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() QEL_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds a SharedMutex exclusively for the scope. Borrows the mutex, which
// must outlive the guard.
class QEL_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mu) QEL_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() QEL_RELEASE() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex in shared mode for the scope. Borrows the mutex, which
// must outlive the guard.
class QEL_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) QEL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() QEL_RELEASE_GENERIC() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// A condition variable used with a Mutex the caller holds. Waits may wake
// spuriously: callers loop on their condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu` while waiting and holds it again on return.
  void Wait(Mutex* mu) QEL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // As Wait, but gives up at `deadline`. Returns false when the deadline
  // passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& deadline)
      QEL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool notTimedOut = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notTimedOut;
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace util::sync
