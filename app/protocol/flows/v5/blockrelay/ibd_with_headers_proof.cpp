// The download from the syncer's pruning point proof, for a node whose DAG
// cannot reach the syncer's by headers alone.

#include "app/protocol/flows/v5/blockrelay/handle_ibd.h"

namespace app::protocol::flows::v5::blockrelay {

// Not built yet: the attempt is abandoned without changing the node, so the
// syncer stays connected and the node keeps its own DAG.
util::errors::Result<headersProofOutcome> handleIBDFlow::ibdWithHeadersProof(
    const DomainHash& syncerTip, const DomainHash& relayHash, std::uint64_t daaScoreHint) {
  (void)daaScoreHint;
  common::Log().Warnf(
      "IBD with headers proof from %s (syncer tip %s, relay block %s) is not available yet; "
      "keeping the current DAG",
      peer_->String(), syncerTip, relayHash);
  return headersProofOutcome::kAbandoned;
}

}  // namespace app::protocol::flows::v5::blockrelay
