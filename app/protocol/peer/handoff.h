#pragma once

// The hand-off of a block that needs a download, from a peer's relay flow to
// the same peer's download flow.
//
// An offer is dropped while the download flow runs a download, as the relay
// flow must never wait for it. While the flow is idle the offer is kept for
// it, also when its task has not reached its wait yet: a peer announces its
// tip once on connect, and losing that offer to a slow thread start would
// leave a fresh node behind a quiet peer until the peer's next block.

#include <memory>
#include <optional>

#include "domain/consensus/model/externalapi/block.h"
#include "util/sync/sync.h"

namespace app::protocol::peer {

class BlockHandOff {
 public:
  using BlockPtr = std::shared_ptr<domain::consensus::model::externalapi::DomainBlock>;

  BlockHandOff() = default;
  BlockHandOff(const BlockHandOff&) = delete;
  BlockHandOff& operator=(const BlockHandOff&) = delete;

  // The relay flow's offer, never waiting: false when it was dropped (the
  // download flow is busy, already has an offer waiting, or the hand-off is
  // closed).
  bool TrySend(BlockPtr block) QEL_EXCLUDES(mu_);
  // Waits until the download flow took the block; false once closed.
  bool Send(BlockPtr block) QEL_EXCLUDES(mu_);
  // The download flow's wait for the next block; none once closed. The flow
  // counts as busy from the moment it takes a block until `Done`.
  std::optional<BlockPtr> Receive() QEL_EXCLUDES(mu_);
  // The download flow finished with the block it took.
  void Done() QEL_EXCLUDES(mu_);
  // Ends the hand-off: a waiting `Receive` returns none, later offers drop.
  void Close() QEL_EXCLUDES(mu_);

 private:
  util::sync::Mutex mu_;
  util::sync::CondVar changed_;
  std::optional<BlockPtr> waiting_ QEL_GUARDED_BY(mu_);
  bool busy_ QEL_GUARDED_BY(mu_) = false;
  bool closed_ QEL_GUARDED_BY(mu_) = false;
  // Counts the blocks taken, so that `Send` knows when its own was.
  unsigned long long taken_ QEL_GUARDED_BY(mu_) = 0;
};

}  // namespace app::protocol::peer
