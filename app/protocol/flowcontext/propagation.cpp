/*
 * Enqueue appends under the lock, then weighs the clock and the queue's length to either return or
 * drain the queue from the front. The constructor's clock reading starts the first interval, and
 * each completed drain starts the next. A failed send returns before lastSent_ moves.
 */
#include "app/protocol/flowcontext/propagation.h"

#include <algorithm>
#include <utility>

#include "app/protocol/common/common.h"

namespace app::protocol::flowcontext {

TransactionIDPropagation::TransactionIDPropagation(std::shared_ptr<const util::mstime::Clock> clock,
                                                   SendFunc send)
    : clock_(std::move(clock)), send_(std::move(send)) {
  QEL_CHECK(clock_ != nullptr, "a transaction ID queue needs a clock");
  lastSent_ = clock_->Now();
}

util::errors::Result<void> TransactionIDPropagation::Enqueue(
    const std::vector<TransactionID>& ids) {
  util::sync::MutexLock lock(&mu_);
  queue_.insert(queue_.end(), ids.begin(), ids.end());
  if (clock_->Now().Sub(lastSent_) < kTransactionIDPropagationInterval &&
      queue_.size() < kMaxTransactionIDsPerInventory) {
    return util::errors::Ok();
  }
  while (!queue_.empty()) {
    const std::size_t count = std::min(queue_.size(), kMaxTransactionIDsPerInventory);
    // Stays valid across the send, which gets a copy of the range while the lock keeps other
    // callers from changing the queue.
    const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(count);
    common::Log().Debugf("Transaction propagation: broadcasting %d transactions", count);
    // Taken off the queue only once sent, so that a failure loses nothing.
    QEL_RETURN_IF_ERROR(send_(std::vector<TransactionID>(queue_.begin(), end)));
    queue_.erase(queue_.begin(), end);
  }
  lastSent_ = clock_->Now();
  return util::errors::Ok();
}

}  // namespace app::protocol::flowcontext
