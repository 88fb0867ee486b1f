#pragma once

// Single blocks between the node and one ready peer while both follow the
// tip of the DAG: the peer's block announcements are fetched, validated and
// inserted (orphans kept or handed to the peer's download flow), the peer's
// requests for relayed blocks and for a short block locator are answered,
// and the node's virtual selected parent is announced once to a new peer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/appmessage/message.h"
#include "app/protocol/common/common.h"
#include "app/protocol/peer/peer.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"

namespace domain {
class Domain;
}

namespace app::protocol::flowcontext {
class SharedRequestedBlocks;
struct OrphanRoots;
}  // namespace app::protocol::flowcontext

namespace app::protocol::flows::v5::blockrelay {

using infrastructure::network::netadapter::router::Route;
namespace externalapi = domain::consensus::model::externalapi;

// How many locator hashes are asked for to decide whether an orphan lies
// close enough to the known DAG to be resolved by relay.
inline constexpr std::uint32_t kOrphanResolutionRange = 5;
// The most announcements of the peer the relay flow keeps waiting while it
// waits for a block or a locator; a peer that sends more without waiting is
// flooding.
inline constexpr std::size_t kMaxQueuedRelayInvs = 10000;
// The relay flow asks for one block at a time; a request for more than this
// is no relay request.
inline constexpr std::size_t kMaxRelayBlocksPerRequest = 100;

class RelayInvsContext {
 public:
  virtual ~RelayInvsContext() = default;
  virtual void AddOrphan(const std::shared_ptr<const externalapi::DomainBlock>& orphanBlock) = 0;
  virtual util::errors::Result<void> Broadcast(const appmessage::MessagePtr& message) = 0;
  virtual const infrastructure::config::Config& Config() const = 0;
  virtual domain::Domain* Domain() = 0;
  virtual util::errors::Result<flowcontext::OrphanRoots> GetOrphanRoots(
      const externalapi::DomainHash& orphanHash) const = 0;
  virtual bool IsIBDRunning() const = 0;
  virtual util::errors::Result<bool> IsNearlySynced() = 0;
  virtual bool IsOrphan(const externalapi::DomainHash& hash) const = 0;
  virtual util::errors::Result<void> OnNewBlock(
      const std::shared_ptr<const externalapi::DomainBlock>& block) = 0;
  virtual util::errors::Result<void> OnNewBlockTemplate() = 0;
  virtual util::errors::Result<std::vector<std::shared_ptr<const externalapi::DomainBlock>>>
  UnorphanBlocks(const std::shared_ptr<const externalapi::DomainBlock>& rootBlock) = 0;
  virtual flowcontext::SharedRequestedBlocks& GetSharedRequestedBlocks() = 0;
  virtual const common::Timing& Timing() const = 0;
};

// What the serving flows need: the domain only.
class RelayBlockRequestsContext {
 public:
  virtual ~RelayBlockRequestsContext() = default;
  virtual domain::Domain* Domain() = 0;
};
using RequestBlockLocatorContext = RelayBlockRequestsContext;

// What the flows that serve a syncing peer need. The busy flag is node-wide:
// it is set while one peer is being sent the pruning point and its
// anticone.
class SyncServingContext {
 public:
  virtual ~SyncServingContext() = default;
  virtual const infrastructure::config::Config& Config() const = 0;
  virtual domain::Domain* Domain() = 0;
  virtual const common::Timing& Timing() const = 0;
  virtual std::atomic<std::uint32_t>& PruningPointAnticoneBusy() = 0;
};

// Headers per chunk of a header range; each chunk waits for the peer's
// acknowledgement.
inline constexpr std::uint64_t kHeadersChunkSize = 1024;
// The requester asks for 99 blocks at a time; a longer list only makes the
// node queue whole blocks for a peer that does not follow the protocol.
inline constexpr std::size_t kMaxIBDBlocksPerRequest = 1024;
// UTXOs per page of the pruning point UTXO set.
inline constexpr std::int64_t kUTXOSetChunkSize = 1000;
// Blocks with trusted data and UTXO pages sent between two acknowledgements.
inline constexpr std::uint64_t kSyncAckInterval = 99;

class SendVirtualSelectedParentInvContext {
 public:
  virtual ~SendVirtualSelectedParentInvContext() = default;
  virtual const infrastructure::config::Config& Config() const = 0;
  virtual domain::Domain* Domain() = 0;
};

// Reads the peer's block announcements and fetches, validates and inserts
// each block the node lacks, one request node-wide per block. Returns only
// with the error that ended it; the peer's IBD request channel is closed
// on every way out.
util::errors::Result<void> HandleRelayInvs(RelayInvsContext& context,
                                           const std::shared_ptr<Route>& incomingRoute,
                                           const std::shared_ptr<Route>& outgoingRoute,
                                           const std::shared_ptr<peer::Peer>& p);

// Answers each request for relay blocks with the blocks, in order. A block
// the node lacks ends the flow ("Relay block %s not found", no ban).
util::errors::Result<void> HandleRelayBlockRequests(RelayBlockRequestsContext& context,
                                                    const std::shared_ptr<Route>& incomingRoute,
                                                    const std::shared_ptr<Route>& outgoingRoute,
                                                    const std::shared_ptr<peer::Peer>& p);

// Answers each request for a block locator between the pruning point and a
// block; a locator that cannot be built bans the peer.
util::errors::Result<void> HandleRequestBlockLocator(RequestBlockLocatorContext& context,
                                                     const std::shared_ptr<Route>& incomingRoute,
                                                     const std::shared_ptr<Route>& outgoingRoute);

// The flows below each answer one kind of request of a syncing peer, one
// request at a time, until the route closes or an error ends them. Errors
// the peer causes are protocol errors (with a ban where the peer plainly
// lied); failing consensus queries end them with the consensus's error.

// Header ranges along the selected chain in acknowledged chunks of
// kHeadersChunkSize, then DoneHeaders.
util::errors::Result<void> HandleRequestHeaders(SyncServingContext& context,
                                                const std::shared_ptr<Route>& incomingRoute,
                                                const std::shared_ptr<Route>& outgoingRoute,
                                                const std::shared_ptr<peer::Peer>& p);

// The first hash of the peer's locator that has its body here and lies on
// the target's selected chain, or HighestHashNotFound.
util::errors::Result<void> HandleIBDBlockLocator(SyncServingContext& context,
                                                 const std::shared_ptr<Route>& incomingRoute,
                                                 const std::shared_ptr<Route>& outgoingRoute,
                                                 const std::shared_ptr<peer::Peer>& p);

// One IBDBlock per requested hash, in order; at most kMaxIBDBlocksPerRequest
// hashes per request.
util::errors::Result<void> HandleIBDBlockRequests(SyncServingContext& context,
                                                  const std::shared_ptr<Route>& incomingRoute,
                                                  const std::shared_ptr<Route>& outgoingRoute);

// A locator of the headers selected chain between two hashes (empty once the
// low one left it), or of the whole chain.
util::errors::Result<void> HandleRequestIBDChainBlockLocator(
    SyncServingContext& context, const std::shared_ptr<Route>& incomingRoute,
    const std::shared_ptr<Route>& outgoingRoute, const std::shared_ptr<peer::Peer>& p);

// The headers of past(context) cap anticone(block), by blue work, in one
// chunk, then DoneHeaders.
util::errors::Result<void> HandleRequestAnticone(SyncServingContext& context,
                                                 const std::shared_ptr<Route>& incomingRoute,
                                                 const std::shared_ptr<Route>& outgoingRoute,
                                                 const std::shared_ptr<peer::Peer>& p);

// The past pruning points, the trusted data and the pruning point with its
// anticone, acknowledged every kSyncAckInterval blocks; one peer at a time
// node-wide.
util::errors::Result<void> HandlePruningPointAndItsAnticoneRequests(
    SyncServingContext& context, const std::shared_ptr<Route>& incomingRoute,
    const std::shared_ptr<Route>& outgoingRoute, const std::shared_ptr<peer::Peer>& p);

util::errors::Result<void> HandlePruningPointProofRequests(
    SyncServingContext& context, const std::shared_ptr<Route>& incomingRoute,
    const std::shared_ptr<Route>& outgoingRoute, const std::shared_ptr<peer::Peer>& p);

// The pruning point UTXO set in pages of kUTXOSetChunkSize, acknowledged
// every kSyncAckInterval pages; UnexpectedPruningPoint once the point moved.
util::errors::Result<void> HandleRequestPruningPointUTXOSet(
    SyncServingContext& context, const std::shared_ptr<Route>& incomingRoute,
    const std::shared_ptr<Route>& outgoingRoute, const std::shared_ptr<peer::Peer>& p);

// Announces the node's virtual selected parent to the peer once, unless it
// is the genesis.
util::errors::Result<void> SendVirtualSelectedParentInv(
    SendVirtualSelectedParentInvContext& context, const std::shared_ptr<Route>& outgoingRoute,
    const std::shared_ptr<peer::Peer>& p);

}  // namespace app::protocol::flows::v5::blockrelay
