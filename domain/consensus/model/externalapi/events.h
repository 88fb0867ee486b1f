#pragma once

// The two events a consensus publishes on its events channel.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "util/channel/channel.h"
#include "util/sync/sync.h"

namespace domain::consensus::model::externalapi {

// A change of the selected parent chain.
struct SelectedChainPath {
  std::vector<DomainHash> Added;
  std::vector<DomainHash> Removed;
};

// The block crosses to the task that consumes the event while the consensus
// may still hold it, so neither side may write it.
struct BlockAdded {
  std::shared_ptr<const DomainBlock> Block;
};

struct VirtualChangeSet {
  std::shared_ptr<SelectedChainPath> VirtualSelectedParentChainChanges;
  std::shared_ptr<const UTXODiff> VirtualUTXODiff;
  std::vector<DomainHash> VirtualParents;
  std::uint64_t VirtualSelectedParentBlueScore = 0;
  std::uint64_t VirtualDAAScore = 0;
};

// Events were dropped before this one because the queue was full. A consumer
// that keeps state built from the events (the UTXO index, notifications)
// cannot tell what it missed and rebuilds that state from the consensus.
struct EventsLost {
  // Dropped since the previous EventsLost.
  std::uint64_t Count = 0;
};

using ConsensusEvent = std::variant<std::shared_ptr<BlockAdded>, std::shared_ptr<VirtualChangeSet>,
                                    std::shared_ptr<EventsLost>>;

// The bounded queue on which consensus instances publish their events. The
// domain creates one and shares it between its consensus instances; the RPC
// layer receives from it.
//
// A producer never waits: an event that finds the queue full is dropped and
// counted, and the next event that finds room is preceded by an EventsLost
// carrying the count, so consumers learn, in order, where the gap is. While
// the gap is not yet reported, LostEvents says so out of band too. After
// Close every event is refused and nothing is counted.
//
// Every operation may be called from any task.
class ConsensusEventsChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 100000;

  explicit ConsensusEventsChannel(std::size_t capacity = kDefaultCapacity) : channel_(capacity) {}
  ConsensusEventsChannel(const ConsensusEventsChannel&) = delete;
  ConsensusEventsChannel& operator=(const ConsensusEventsChannel&) = delete;

  // Queues the event, after an EventsLost when events were dropped before.
  // False when the event was dropped (queue full, or closed).
  bool Publish(ConsensusEvent event) QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    if (pendingLost_ > 0) {
      auto lost = std::make_shared<EventsLost>(EventsLost{pendingLost_});
      const auto status = channel_.TrySend(ConsensusEvent(std::move(lost)));
      if (status == util::channel::SendStatus::kClosed) return false;
      if (status == util::channel::SendStatus::kFull) {
        countLostLocked();
        return false;
      }
      pendingLost_ = 0;
    }
    const auto status = channel_.TrySend(std::move(event));
    if (status == util::channel::SendStatus::kFull) countLostLocked();
    return status == util::channel::SendStatus::kSent;
  }

  // An event that was never made: its producer committed what it would have
  // described and then failed. Counted as dropped; the EventsLost goes on
  // the queue at once when there is room, else before the next event that
  // finds some. Nothing happens after Close.
  void ReportLost() QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    if (channel_.IsClosed()) return;
    countLostLocked();
    auto lost = std::make_shared<EventsLost>(EventsLost{pendingLost_});
    if (channel_.TrySend(ConsensusEvent(std::move(lost))) == util::channel::SendStatus::kSent) {
      pendingLost_ = 0;
    }
  }

  // The next event, waiting for one; nullopt once closed and drained.
  std::optional<ConsensusEvent> Receive() { return channel_.Receive(); }
  std::optional<ConsensusEvent> TryReceive() { return channel_.TryReceive(); }
  void Close() { channel_.Close(); }
  bool IsClosed() const { return channel_.IsClosed(); }
  std::size_t Len() const { return channel_.Len(); }
  std::size_t Cap() const { return channel_.Cap(); }

  // Events dropped and not yet reported by an EventsLost on the queue.
  std::uint64_t PendingLostEvents() const QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    return pendingLost_;
  }
  // Events dropped since the channel was made.
  std::uint64_t LostEvents() const QEL_REQUIRES(!mu_) {
    util::sync::MutexLock lock(&mu_);
    return totalLost_;
  }

 private:
  void countLostLocked() QEL_REQUIRES(mu_) {
    ++pendingLost_;
    ++totalLost_;
  }

  util::channel::Channel<ConsensusEvent> channel_;
  // Guards the counters and keeps an EventsLost and the event after it
  // together on the queue when several instances publish.
  mutable util::sync::Mutex mu_;
  std::uint64_t pendingLost_ QEL_GUARDED_BY(mu_) = 0;
  std::uint64_t totalLost_ QEL_GUARDED_BY(mu_) = 0;
};

}  // namespace domain::consensus::model::externalapi
