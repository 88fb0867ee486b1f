/*
 * Passes blocks through a single slot under one mutex; senders and receiver share one condition
 * variable, so signals wake all waiters.
 */
#include "app/protocol/peer/handoff.h"

#include <utility>

namespace app::protocol::peer {

bool BlockHandOff::TrySend(BlockPtr block) {
  util::sync::MutexLock lock(&mu_);
  if (closed_ || busy_ || waiting_.has_value()) return false;
  waiting_ = std::move(block);
  changed_.SignalAll();
  return true;
}

bool BlockHandOff::Send(BlockPtr block) {
  util::sync::MutexLock lock(&mu_);
  while (!closed_ && waiting_.has_value()) changed_.Wait(&mu_);
  if (closed_) return false;
  waiting_ = std::move(block);
  // The slot holds only this block, so the next take is its own: with taken_ at 4, mine is 5. A
  // Close after that take still yields true.
  const unsigned long long mine = taken_ + 1;
  changed_.SignalAll();
  while (!closed_ && taken_ < mine) changed_.Wait(&mu_);
  return taken_ >= mine;
}

std::optional<BlockHandOff::BlockPtr> BlockHandOff::Receive() {
  util::sync::MutexLock lock(&mu_);
  while (!closed_ && !waiting_.has_value()) changed_.Wait(&mu_);
  if (!waiting_.has_value()) return std::nullopt;
  BlockPtr block = std::move(*waiting_);
  // A moved-from optional stays engaged; without the reset the slot would still look full.
  waiting_.reset();
  busy_ = true;
  ++taken_;
  changed_.SignalAll();
  return block;
}

void BlockHandOff::Done() {
  util::sync::MutexLock lock(&mu_);
  // No signal is needed, as no wait loop tests busy_.
  busy_ = false;
}

void BlockHandOff::Close() {
  util::sync::MutexLock lock(&mu_);
  closed_ = true;
  waiting_.reset();
  changed_.SignalAll();
}

}  // namespace app::protocol::peer
