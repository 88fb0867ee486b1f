#pragma once

// Channels between tasks: a FIFO queue with an optional capacity, closing,
// and non-blocking sends for producers that must never wait.
//
//   - Unbuffered (capacity 0): Send waits until a receiver has taken the value,
//     a hand-off between the two tasks.
//   - Bounded (capacity n): Send waits while n values are queued.
//   - Unbounded (capacity kUnbounded): Send never waits.
//
// Close is idempotent. After it, Send and TrySend refuse every value; Receive
// still returns the values a buffered channel holds, then reports the end.
// An unbuffered channel hands over nothing after Close: a value that no
// receiver has taken yet is withdrawn, and its Send returns false with the
// value given back, as if it had been sent after the Close.
//
// Every operation may be called from any task.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "util/sync/sync.h"

namespace util::channel {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class SendStatus {
  kSent,
  kFull,    // the value would have to wait (no waiting receiver on an unbuffered channel)
  kClosed,  // the channel is closed; the value was dropped
};

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`, waiting while the channel is full; on an unbuffered
  // channel, waits until a receiver has taken it. Returns false when the
  // channel is or becomes closed first; `value` is then left as it was given.
  bool Send(T&& value) QEL_REQUIRES(!mu_) { return sendImpl(value); }
  bool Send(const T& value) QEL_REQUIRES(!mu_) {
    T copy(value);
    return sendImpl(copy);
  }

  // Queues `value` only if that needs no wait: on an unbuffered channel, only
  // while a receiver is waiting (the value is not waited for after that).
  SendStatus TrySend(T value) QEL_REQUIRES(!mu_) {
    sync::MutexLock lock(&mu_);
    if (closed_) return SendStatus::kClosed;
    const bool room =
        capacity_ == 0 ? waitingReceivers_ > queue_.size() : queue_.size() < capacity_;
    if (!room) return SendStatus::kFull;
    queue_.push_back(std::move(value));
    ++pushed_;
    notEmpty_.Signal();
    return SendStatus::kSent;
  }

  // The next value, waiting for one; nullopt once the channel is closed and
  // holds no more values.
  std::optional<T> Receive() QEL_REQUIRES(!mu_) {
    sync::MutexLock lock(&mu_);
    ++waitingReceivers_;
    while (queue_.empty() && !closed_) notEmpty_.Wait(&mu_);
    --waitingReceivers_;
    return popLocked();
  }

  // As Receive, but gives up after `timeout` (nullopt). Tell a time-out from
  // the end with IsClosed.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) QEL_REQUIRES(!mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sync::MutexLock lock(&mu_);
    ++waitingReceivers_;
    while (queue_.empty() && !closed_) {
      if (!notEmpty_.WaitUntil(&mu_, deadline)) break;
    }
    --waitingReceivers_;
    return popLocked();
  }

  // The next value if one is queued, without waiting.
  std::optional<T> TryReceive() QEL_REQUIRES(!mu_) {
    sync::MutexLock lock(&mu_);
    return popLocked();
  }

  // Closes the channel and wakes every waiting sender and receiver. Later
  // calls do nothing.
  void Close() QEL_REQUIRES(!mu_) {
    sync::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    notEmpty_.SignalAll();
    notFull_.SignalAll();
    taken_.SignalAll();
  }

  bool IsClosed() const QEL_REQUIRES(!mu_) {
    sync::MutexLock lock(&mu_);
    return closed_;
  }

  // The number of values queued and not yet received.
  std::size_t Len() const QEL_REQUIRES(!mu_) {
    sync::MutexLock lock(&mu_);
    return queue_.size();
  }

  std::size_t Cap() const { return capacity_; }

 private:
  bool sendImpl(T& value) QEL_REQUIRES(!mu_) {
    sync::MutexLock lock(&mu_);
    while (!closed_ && queue_.size() >= slots()) notFull_.Wait(&mu_);
    if (closed_) return false;
    queue_.push_back(std::move(value));
    const std::uint64_t ticket = pushed_++;
    notEmpty_.Signal();
    if (capacity_ == 0) {
      while (popped_ <= ticket && !closed_) taken_.Wait(&mu_);
      if (popped_ <= ticket) {
        // Closed before a receiver took it: withdraw it. It is the only value
        // of a waiting Send in the queue (TrySend values may follow it).
        auto it = queue_.begin() + static_cast<std::ptrdiff_t>(ticket - popped_);
        value = std::move(*it);
        queue_.erase(it);
        return false;
      }
    }
    return true;
  }

  // How many values may be queued before Send waits; an unbuffered channel
  // holds the one value being handed over.
  std::size_t slots() const { return capacity_ == 0 ? 1 : capacity_; }

// GCC 12 takes the moved-from value of a nested optional (a channel of
// optional errors) for uninitialised once this is inlined; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> popLocked() QEL_REQUIRES(mu_) {
    // A closed unbuffered channel hands over nothing more.
    if (queue_.empty() || (closed_ && capacity_ == 0)) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    ++popped_;
    notFull_.Signal();
    if (capacity_ == 0) taken_.SignalAll();
    return value;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  const std::size_t capacity_;
  // Guards the queue, the counters and the closed flag.
  mutable sync::Mutex mu_;
  std::deque<T> queue_ QEL_GUARDED_BY(mu_);
  bool closed_ QEL_GUARDED_BY(mu_) = false;
  std::uint64_t pushed_ QEL_GUARDED_BY(mu_) = 0;  // values ever queued
  std::uint64_t popped_ QEL_GUARDED_BY(mu_) = 0;  // values ever received
  std::size_t waitingReceivers_ QEL_GUARDED_BY(mu_) = 0;
  sync::CondVar notEmpty_;  // a value was queued, or the channel closed
  sync::CondVar notFull_;   // a slot was freed, or the channel closed
  sync::CondVar taken_;     // an unbuffered value was received, or the channel closed
};

// A channel shared by its senders and receivers.
template <typename T>
std::shared_ptr<Channel<T>> NewChannel(std::size_t capacity = 0) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace util::channel
