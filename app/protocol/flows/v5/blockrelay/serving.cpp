// The block relay flows that answer the peer: relay blocks, the short
// block locator an orphan's range check asks for, and the one announcement
// of the virtual selected parent.

#include <memory>
#include <string>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flows/v5/blockrelay/blockrelay.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/domain.h"

namespace app::protocol::flows::v5::blockrelay {

namespace {

namespace am = app::appmessage;
using externalapi::DomainHash;
using util::errors::Ok;
using util::errors::Result;

// The result is for log text only: two hashes give "[a b]" and an empty list gives "[]".
std::string hashesText(const std::vector<DomainHash>& hashes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); i++) {
    if (i > 0) out += ' ';
    out += hashes[i].String();
  }
  return out + "]";
}

}  // namespace

// Each hash is answered by its own block message, in the order the request lists them. Blocks are
// queued as they are found, so when a later hash fails, the earlier ones are already on the
// outgoing route. The loop has no normal exit: it ends with the first error from a route, from
// consensus or from a check here.
Result<void> HandleRelayBlockRequests(RelayBlockRequestsContext& context,
                                      const std::shared_ptr<Route>& incomingRoute,
                                      const std::shared_ptr<Route>& outgoingRoute,
                                      const std::shared_ptr<peer::Peer>&) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    // The cast is unchecked, so the incoming route must deliver nothing but relay block requests
    // to this flow.
    const auto& request = static_cast<const am::MsgRequestRelayBlocks&>(*message);
    // The relay flow asks for one block; a long list only makes the node
    // queue whole blocks for a peer that does not follow the protocol.
    if (request.Hashes.size() > kMaxRelayBlocksPerRequest) {
      return protocolerrors::Errorf(true, "too many relay blocks requested: %d",
                                    request.Hashes.size());
    }
    common::Log().Debugf("Got request for relay blocks with hashes %s", hashesText(request.Hashes));
    // Taken once per request: all blocks of one answer come from the same instance, and the next
    // request picks up whichever is active then.
    auto consensus = context.Domain()->Consensus();
    for (const auto& hash : request.Hashes) {
      auto block = consensus->GetBlock(hash);
      // Two layers have to be peeled in this order: a lookup that failed, then a lookup that
      // worked but found no block. Reading has_value first would touch a result that holds an
      // error.
      if (!block) {
        return block.error().Wrapf("unable to fetch requested block hash %s", hash.String());
      }
      if (!block->has_value()) {
        return protocolerrors::Errorf(false, "Relay block %s not found", hash.String());
      }
      QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(
          std::make_shared<am::MsgBlock>(am::DomainBlockToMsgBlock(**block))));
      common::Log().Debugf("Relayed block with hash %s", hash);
    }
  }
}

// Every request gets exactly one locator in reply, or the flow ends with an error.
Result<void> HandleRequestBlockLocator(RequestBlockLocatorContext& context,
                                       const std::shared_ptr<Route>& incomingRoute,
                                       const std::shared_ptr<Route>& outgoingRoute) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    const auto& request = static_cast<const am::MsgRequestBlockLocator&>(*message);
    common::Log().Debugf("Received getBlockLocator with highHash: %s, limit: %d", request.HighHash,
                         request.Limit);
    auto locator = context.Domain()->Consensus()->CreateBlockLocatorFromPruningPoint(
        request.HighHash, request.Limit);
    if (!locator) {
      common::Log().Debugf("Received error from CreateBlockLocatorFromPruningPoint: %s",
                           locator.error());
    }
    // A failed build and an empty locator end the flow alike. The order of the test matters,
    // because empty() may be called only when the result holds a value.
    if (!locator || locator->empty()) {
      return protocolerrors::Errorf(
          true, "couldn't build a block locator between the pruning point and %s",
          request.HighHash.String());
    }
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgBlockLocator(std::move(*locator))));
  }
}

// Unlike the request handlers this runs once and returns; it reads nothing from the peer.
Result<void> SendVirtualSelectedParentInv(SendVirtualSelectedParentInvContext& context,
                                          const std::shared_ptr<Route>& outgoingRoute,
                                          const std::shared_ptr<peer::Peer>& p) {
  QEL_ASSIGN_OR_RETURN(DomainHash selectedParent,
                       context.Domain()->Consensus()->GetVirtualSelectedParent());
  // With genesis as the selected parent there is no later block to announce, so skipping counts as
  // success and not as an error.
  if (selectedParent == context.Config().NetParams().GenesisHash) {
    common::Log().Debugf(
        "Skipping sending the virtual selected parent hash to peer %s because it's the genesis",
        p->String());
    return Ok();
  }
  common::Log().Debugf("Sending virtual selected parent hash %s to peer %s", selectedParent,
                       p->String());
  return outgoingRoute->Enqueue(am::NewMsgInvBlock(selectedParent));
}

}  // namespace app::protocol::flows::v5::blockrelay
