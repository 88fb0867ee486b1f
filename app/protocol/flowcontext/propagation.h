#pragma once

// The queue of transaction IDs that entered the mempool and wait to be
// announced to the ready peers. There is no timer: each queueing call sends
// the whole queue when enough time has passed since the last sending or a
// full inventory waits, so IDs queued soon after a sending ride along with a
// later call.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/transaction.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"
#include "util/sync/sync.h"

namespace app::protocol::flowcontext {

// Queued IDs wait at most this long (measured from the last sending) for a
// queueing call to send them.
inline constexpr util::mstime::Duration kTransactionIDPropagationInterval =
    std::chrono::milliseconds(500);
// The most IDs one transaction inventory carries; this many waiting are sent
// at once.
inline constexpr std::size_t kMaxTransactionIDsPerInventory = 131072;

class TransactionIDPropagation {
 public:
  using TransactionID = domain::consensus::model::externalapi::DomainTransactionID;
  // Sends one inventory to every ready peer; called with the queue's lock
  // held, so it must not wait for a peer.
  using SendFunc = std::function<util::errors::Result<void>(std::vector<TransactionID>)>;

  // The interval starts now. `clock` must not be null.
  TransactionIDPropagation(std::shared_ptr<const util::mstime::Clock> clock, SendFunc send);
  TransactionIDPropagation(const TransactionIDPropagation&) = delete;
  TransactionIDPropagation& operator=(const TransactionIDPropagation&) = delete;

  // Appends `ids`. When the interval has passed since the last sending or a
  // full inventory waits, sends the queue in order, in inventories of at
  // most kMaxTransactionIDsPerInventory, and restarts the interval (also
  // when there was nothing to send). A failed sending is returned; it and
  // the IDs after it stay queued and the interval is not restarted.
  util::errors::Result<void> Enqueue(const std::vector<TransactionID>& ids) QEL_EXCLUDES(mu_);

 private:
  const std::shared_ptr<const util::mstime::Clock> clock_;
  const SendFunc send_;

  // Guards the queue and the time of its last sending; held while sending.
  util::sync::Mutex mu_;
  std::deque<TransactionID> queue_ QEL_GUARDED_BY(mu_);
  util::mstime::Time lastSent_ QEL_GUARDED_BY(mu_);
};

}  // namespace app::protocol::flowcontext
