// The flows that answer a peer in initial block download: header ranges,
// locators of the node's chain, anticones and block bodies.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flows/v5/blockrelay/blockrelay.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/consensus/model/model.h"
#include "domain/domain.h"

namespace app::protocol::flows::v5::blockrelay {

namespace {

namespace am = app::appmessage;
using externalapi::DomainHash;
using util::errors::Error;
using util::errors::Ok;
using util::errors::Result;

// Headers come back in the order of the hashes. The first lookup that fails discards those already
// collected, so a caller sees the full list or an error.
Result<std::vector<am::MsgBlockHeader>> headersOf(externalapi::Consensus& consensus,
                                                  const std::vector<DomainHash>& hashes) {
  std::vector<am::MsgBlockHeader> headers;
  headers.reserve(hashes.size());
  for (const auto& hash : hashes) {
    QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr header, consensus.GetBlockHeader(hash));
    headers.push_back(am::DomainBlockHeaderToBlockHeader(*header));
  }
  return headers;
}

}  // namespace

// Answers a range in chunks, and waits for an acknowledgement after each one before fetching the
// next, so at most one chunk per exchange is unacknowledged. The acknowledgements arrive on the
// same route as the requests and are consumed by the inner loop; the outer loop therefore only
// expects new ranges.
Result<void> HandleRequestHeaders(SyncServingContext& context,
                                  const std::shared_ptr<Route>& incomingRoute,
                                  const std::shared_ptr<Route>& outgoingRoute,
                                  const std::shared_ptr<peer::Peer>& p) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    // The route carries the acknowledgements too; one without a range being
    // sent acknowledges nothing.
    if (message->Command() != am::CmdRequestHeaders) {
      return protocolerrors::New(false,
                                 "unexpected RequestNextHeaders outside of a headers exchange");
    }
    // The command check above is what makes this cast valid, so it has to stay first.
    const auto& request = static_cast<const am::MsgRequestHeaders&>(*message);
    common::Log().Debugf("Received requestHeaders with lowHash: %s, highHash: %s", request.LowHash,
                         request.HighHash);
    // One instance for the whole range, even if the active one is swapped.
    auto consensus = context.Domain()->Consensus();
    // Both ends are checked before the chain query so that an unknown hash is reported by name. A
    // header is enough here, since no bodies are sent.
    for (const DomainHash* hash : {&request.LowHash, &request.HighHash}) {
      QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(*hash));
      if (!info.HasHeader()) {
        return protocolerrors::Errorf(true, "Block %s does not exist", hash->String());
      }
    }
    // The walk below climbs from the low hash until it meets the high hash. A low hash off that
    // chain would give it no sound starting point, so the range is refused before any header goes
    // out.
    QEL_ASSIGN_OR_RETURN(bool onChain,
                         consensus->IsInSelectedParentChainOf(request.LowHash, request.HighHash));
    if (!onChain) {
      return protocolerrors::Errorf(true, "Expected %s to be on the selected chain of %s",
                                    request.LowHash.String(), request.HighHash.String());
    }
    // This copy is the cursor of the walk; the request itself stays unchanged.
    DomainHash lowHash = request.LowHash;
    // When both hashes are equal and the checks pass, the body never runs and the peer gets only
    // the done message.
    while (lowHash != request.HighHash) {
      common::Log().Debugf("Getting block headers between %s and %s to %s", lowHash,
                           request.HighHash, p->String());
      QEL_ASSIGN_OR_RETURN(
          externalapi::HashesBetween between,
          consensus->GetHashesBetween(lowHash, request.HighHash, kHeadersChunkSize));
      common::Log().Debugf("Got %d header hashes above lowHash %s", between.Hashes.size(), lowHash);
      // An empty answer would leave the cursor where it is, and back() further down must not be
      // called on an empty list.
      if (between.Hashes.empty()) {
        // Blocks lie between a chain block and a later one of its chain.
        return Error::Newf("no block headers between %s and %s", lowHash.String(),
                           request.HighHash.String());
      }
      QEL_ASSIGN_OR_RETURN(auto headers, headersOf(*consensus, between.Hashes));
      QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewBlockHeadersMessage(std::move(headers))));
      // The wait also follows the last chunk, so the done message is queued only after every chunk
      // has been acknowledged.
      QEL_ASSIGN_OR_RETURN(am::MessagePtr ack, incomingRoute->Dequeue());
      if (ack->Command() != am::CmdRequestNextHeaders) {
        return protocolerrors::Errorf(true,
                                      "received unexpected message type. expected: %s, got: %s",
                                      am::CmdRequestNextHeaders.String(), ack->Command().String());
      }
      // The last hash sent becomes the new lower end. If a chunk from A holds B, C and D, the next
      // call asks for what lies above D; if D is the high hash, the loop stops. Ending thus
      // depends on the final chunk closing with the high hash itself.
      lowHash = between.Hashes.back();
    }
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgDoneHeaders()));
  }
}

// Looks for the first locator hash that the node has with its body and that lies on the selected
// parent chain of the target. The first match wins, so the reply is the highest such hash only if
// the peer lists its locator from high to low. Each request gets one reply, either a hash or the
// not-found message.
Result<void> HandleIBDBlockLocator(SyncServingContext& context,
                                   const std::shared_ptr<Route>& incomingRoute,
                                   const std::shared_ptr<Route>& outgoingRoute,
                                   const std::shared_ptr<peer::Peer>& p) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    const auto& request = static_cast<const am::MsgIBDBlockLocator&>(*message);
    common::Log().Debugf("Received IBDBlockLocator from %s with targetHash %s", p->String(),
                         request.TargetHash);
    auto consensus = context.Domain()->Consensus();
    QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo targetInfo,
                         consensus->GetBlockInfo(request.TargetHash));
    // Only the header of the target is required, while the locator hashes below must have a body.
    // An unknown target ends the flow, because no chain could be tested against it.
    if (!targetInfo.HasHeader()) {
      return protocolerrors::Errorf(true, "received IBDBlockLocator with an unknown targetHash %s",
                                    request.TargetHash.String());
    }
    bool found = false;
    for (const auto& hash : request.BlockLocatorHashes) {
      QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(hash));
      // A locator hash that is unknown or has only a header is passed over without an error, since
      // a peer may well list blocks this node lacks. This test comes before the chain query, which
      // is thus asked only about blocks whose body is present.
      if (!info.HasBody()) continue;
      QEL_ASSIGN_OR_RETURN(bool onChain,
                           consensus->IsInSelectedParentChainOf(hash, request.TargetHash));
      if (!onChain) continue;
      common::Log().Debugf(
          "Found a known hash %s amongst peer %s's blockLocator that's in the selected parent "
          "chain of targetHash %s",
          hash, p->String(), request.TargetHash);
      // Queued before the loop is left, so later and possibly also matching hashes are not looked
      // at.
      QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgIBDBlockLocatorHighestHash(hash)));
      found = true;
      break;
    }
    // The break above leaves only the search over the locator; this flag is what keeps the
    // not-found reply from following a hash already sent.
    if (found) continue;
    // Finding nothing is a normal answer and not a failure: the flow stays open for another
    // locator. An empty locator ends up here as well.
    common::Log().Warnf(
        "no hash was found in the blockLocator that was in the selected parent chain of "
        "targetHash %s",
        request.TargetHash);
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgIBDBlockLocatorHighestHashNotFound()));
  }
}

// Sends one message per requested block, in request order, without waiting for acknowledgements.
// The size of an answer is therefore bounded only by the limit on the request.
Result<void> HandleIBDBlockRequests(SyncServingContext& context,
                                    const std::shared_ptr<Route>& incomingRoute,
                                    const std::shared_ptr<Route>& outgoingRoute) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    const auto& request = static_cast<const am::MsgRequestIBDBlocks&>(*message);
    // The whole list is refused before any block is fetched. A request of exactly the limit still
    // passes.
    if (request.Hashes.size() > kMaxIBDBlocksPerRequest) {
      return protocolerrors::Errorf(false, "too many IBD blocks requested: %d",
                                    request.Hashes.size());
    }
    common::Log().Debugf("Got request for %d ibd blocks", request.Hashes.size());
    auto consensus = context.Domain()->Consensus();
    for (std::size_t i = 0; i < request.Hashes.size(); i++) {
      // The reference points into the request, which the message keeps alive until the end of this
      // round of the outer loop.
      const DomainHash& hash = request.Hashes[i];
      auto block = consensus->GetBlock(hash);
      // A failed lookup and a missing block are kept apart: the first passes on the wrapped
      // consensus error, the second becomes a protocol error. Blocks sent earlier in the loop stay
      // queued in both cases.
      if (!block) {
        return block.error().Wrapf("unable to fetch requested block hash %s", hash.String());
      }
      if (!block->has_value()) {
        return protocolerrors::Errorf(false, "IBD block %s not found", hash.String());
      }
      QEL_RETURN_IF_ERROR(
          outgoingRoute->Enqueue(am::NewMsgIBDBlock(am::DomainBlockToMsgBlock(**block))));
      // The index starts at zero, so the first of three blocks is logged as "sent 1 out of 3".
      common::Log().Debugf("sent %d out of %d", i + 1, request.Hashes.size());
    }
  }
}

// Builds a locator between two hashes when the request has both, and one of the full headers
// selected chain otherwise. An empty locator is a valid reply here, unlike in
// HandleRequestBlockLocator, where it ends the flow.
Result<void> HandleRequestIBDChainBlockLocator(SyncServingContext& context,
                                               const std::shared_ptr<Route>& incomingRoute,
                                               const std::shared_ptr<Route>& outgoingRoute,
                                               const std::shared_ptr<peer::Peer>&) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    const auto& request = static_cast<const am::MsgRequestIBDChainBlockLocator&>(*message);
    // Either hash may be absent, so each is tested before it is dereferenced. The texts are kept
    // because the error at the end needs them too.
    const std::string highText = request.HighHash ? request.HighHash->String() : "<nil>";
    const std::string lowText = request.LowHash ? request.LowHash->String() : "<nil>";
    common::Log().Debugf("Received getIBDChainBlockLocator with highHash: %s, lowHash: %s",
                         highText, lowText);
    auto consensus = context.Domain()->Consensus();
    // Starts as a successful empty locator, so that the branches below can assign either a value
    // or an error to it.
    Result<externalapi::BlockLocator> locator = externalapi::BlockLocator{};
    // Both ends are needed for a bounded locator. A request with only one of them is treated like
    // a request with none, and the single hash is used only in the log and error texts.
    if (request.HighHash && request.LowHash) {
      locator =
          consensus->CreateHeadersSelectedChainBlockLocator(*request.LowHash, *request.HighHash);
      // The low hash left the chain: the requester starts over.
      if (!locator &&
          locator.error().Is(domain::consensus::model::ErrBlockNotInSelectedParentChain())) {
        // Replacing the error with an empty value is what carries this case past the check below
        // and sends the empty locator. Any other error is left in place and ends the flow.
        locator = externalapi::BlockLocator{};
      }
    } else {
      locator = consensus->CreateFullHeadersSelectedChainBlockLocator();
    }
    if (!locator) {
      common::Log().Debugf("Received error from CreateHeadersSelectedChainBlockLocator: %s",
                           locator.error());
      return protocolerrors::Errorf(true, "couldn't build a block locator between %s and %s",
                                    lowText, highText);
    }
    QEL_RETURN_IF_ERROR(
        outgoingRoute->Enqueue(am::NewMsgIBDChainBlockLocator(std::move(*locator))));
  }
}

// Sends the headers of the blocks in the past of the context hash that are also in the anticone of
// the block hash. They go out as a single message followed by the done message, with no
// acknowledgement in between.
Result<void> HandleRequestAnticone(SyncServingContext& context,
                                   const std::shared_ptr<Route>& incomingRoute,
                                   const std::shared_ptr<Route>& outgoingRoute,
                                   const std::shared_ptr<peer::Peer>& p) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    const auto& request = static_cast<const am::MsgRequestAnticone&>(*message);
    common::Log().Debugf("Received requestAnticone with blockHash: %s, contextHash: %s",
                         request.BlockHash, request.ContextHash);
    common::Log().Debugf("Getting past(%s) cap anticone(%s) for peer %s", request.ContextHash,
                         request.BlockHash, p->String());
    auto consensus = context.Domain()->Consensus();
    // More than a merge set could hold is no anticone a relay block needs.
    const std::uint64_t limit = 2 * context.Config().NetParams().MergeSetSizeLimit;
    auto hashes = consensus->GetAnticone(request.BlockHash, request.ContextHash, limit);
    if (!hashes) {
      return protocolerrors::Wrap(true, hashes.error(), "Failed querying anticone");
    }
    common::Log().Debugf("Got %d header hashes in past(%s) cap anticone(%s)", hashes->size(),
                         request.ContextHash, request.BlockHash);
    // The headers are held in their domain form first, because the sort reads their blue work;
    // conversion to messages comes after it.
    std::vector<externalapi::BlockHeaderPtr> headers;
    headers.reserve(hashes->size());
    for (const auto& hash : *hashes) {
      QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr header, consensus->GetBlockHeader(hash));
      headers.push_back(std::move(header));
    }
    // Parents before children: a block's blue work exceeds its parents'.
    std::stable_sort(
        headers.begin(), headers.end(),
        [](const externalapi::BlockHeaderPtr& a, const externalapi::BlockHeaderPtr& b) {
          // The comparison must stay strict, as the sort requires: with "less or equal", two
          // headers of equal blue work would each come before the other. Headers that tie keep the
          // order in which GetAnticone returned them.
          return a->BlueWork() < b->BlueWork();
        });
    std::vector<am::MsgBlockHeader> msgHeaders;
    msgHeaders.reserve(headers.size());
    for (const auto& header : headers)
      msgHeaders.push_back(am::DomainBlockHeaderToBlockHeader(*header));
    // An empty anticone is still answered with an empty header message and then the done message.
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewBlockHeadersMessage(std::move(msgHeaders))));
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgDoneHeaders()));
  }
}

}  // namespace app::protocol::flows::v5::blockrelay
