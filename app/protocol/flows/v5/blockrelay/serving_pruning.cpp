// The flows that let a peer rebuild its DAG from this node's pruning point:
// the proof, the past pruning points with the pruning point's anticone and
// trusted data, and the pruning point's UTXO set.

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flows/v5/blockrelay/blockrelay.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/domain.h"

namespace app::protocol::flows::v5::blockrelay {

namespace {

namespace am = app::appmessage;
namespace ruleerrors = domain::consensus::ruleerrors;
using externalapi::DomainHash;
using util::errors::Ok;
using util::errors::Result;

// Holds the node-wide busy flag for one exchange and clears it on every way
// out.
class busyExchange {
 public:
  // Claims the flag by switching it from 0 to 1 in one atomic step, so of two exchanges starting
  // together only one succeeds. It never waits: if the flag is already 1, held_ becomes false and
  // the caller has to check held() before going on.
  explicit busyExchange(std::atomic<std::uint32_t>& flag) : flag_(flag) {
    std::uint32_t expected = 0;
    held_ = flag_.compare_exchange_strong(expected, 1);
  }
  // Only the object that claimed the flag resets it. Without the test, a refused exchange would
  // clear the flag of the one still running and let a third one in.
  ~busyExchange() {
    if (held_) flag_.store(0);
  }
  // A copy would also believe it holds the flag, and the first of the two to be destroyed would
  // release it too early.
  busyExchange(const busyExchange&) = delete;
  busyExchange& operator=(const busyExchange&) = delete;
  bool held() const { return held_; }

 private:
  // A reference, so the flag has to outlive the exchange.
  std::atomic<std::uint32_t>& flag_;
  bool held_ = false;
};

// Trusted data of the pruning point and its anticone: every DAA window
// header and GHOSTDAG datum once, referred to by position from each block.
struct trustedData {
  // The position of an entry is what the blocks refer to, so entries are only appended, never
  // moved or removed.
  std::vector<std::shared_ptr<externalapi::TrustedDataDataDAAHeader>> daaWindow;
  // Maps a hash to its position in daaWindow, and so also tells whether the header has been
  // collected already.
  std::unordered_map<DomainHash, std::uint64_t> daaWindowIndex;
  std::vector<std::shared_ptr<externalapi::BlockGHOSTDAGDataHashPair>> ghostdagData;
  // Plays the same part for ghostdagData; the two lists are numbered independently, both from
  // zero.
  std::unordered_map<DomainHash, std::uint64_t> ghostdagDataIndex;
};

// The positions one block uses in the two shared lists, in the order in which consensus returned
// its hashes.
struct blockIndices {
  std::vector<std::uint64_t> daaWindow;
  std::vector<std::uint64_t> ghostdagData;
};

// Fills the shared lists in data and returns one set of positions per block. If the window of the
// first block is A, B and that of the second is B, C, the shared list becomes A, B, C and the
// blocks get 0, 1 and 1, 2. On an error data may be half filled, and the caller must drop it.
Result<std::vector<blockIndices>> buildTrustedData(externalapi::Consensus& consensus,
                                                   const std::vector<DomainHash>& blocks,
                                                   const domain::dagconfig::Params& params,
                                                   trustedData& data) {
  // The reservation is only a hint; with several blocks the shared list may grow beyond one
  // window.
  data.daaWindow.reserve(static_cast<std::size_t>(params.DifficultyAdjustmentWindowSize));
  std::vector<blockIndices> indices;
  indices.reserve(blocks.size());
  for (const auto& block : blocks) {
    blockIndices own;
    QEL_ASSIGN_OR_RETURN(std::vector<DomainHash> window, consensus.BlockDAAWindowHashes(block));
    own.daaWindow.reserve(window.size());
    for (std::size_t i = 0; i < window.size(); i++) {
      // The current list size is the position the next entry will get, so a new hash is mapped
      // before its entry is appended. A hash already present keeps its old position, and added is
      // false. Map and list stay in step because each insertion is followed by one append or by an
      // error that ends the build.
      auto [it, added] = data.daaWindowIndex.try_emplace(window[i], data.daaWindow.size());
      if (added) {
        // The entry is built for the first block whose window holds this hash, with the position
        // it has in that window. Later blocks with the same hash reuse it through the index.
        QEL_ASSIGN_OR_RETURN(externalapi::TrustedDataDataDAAHeader entry,
                             consensus.TrustedDataDataDAAHeader(block, window[i], i));
        data.daaWindow.push_back(
            std::make_shared<externalapi::TrustedDataDataDAAHeader>(std::move(entry)));
      }
      own.daaWindow.push_back(it->second);
    }
    QEL_ASSIGN_OR_RETURN(std::vector<DomainHash> associated,
                         consensus.TrustedBlockAssociatedGHOSTDAGDataBlockHashes(block));
    own.ghostdagData.reserve(static_cast<std::size_t>(params.K));
    for (const auto& hash : associated) {
      // Same scheme as for the window: the first block that names a hash loads its datum, and the
      // others only record the position.
      auto [it, added] = data.ghostdagDataIndex.try_emplace(hash, data.ghostdagData.size());
      if (added) {
        QEL_ASSIGN_OR_RETURN(externalapi::BlockGHOSTDAGDataPtr ghostdag,
                             consensus.TrustedGHOSTDAGData(hash));
        data.ghostdagData.push_back(std::make_shared<externalapi::BlockGHOSTDAGDataHashPair>(
            externalapi::BlockGHOSTDAGDataHashPair{hash, std::move(ghostdag)}));
      }
      own.ghostdagData.push_back(it->second);
    }
    // Appended once per block and in block order, so that position i of the result belongs to
    // position i of blocks. The sender relies on this pairing.
    indices.push_back(std::move(own));
  }
  return indices;
}

// The messages go out in a fixed order: past pruning point headers, the shared trusted data, the
// blocks one by one, then done. It runs while the caller holds the busy flag, so each way out of
// here also ends the hold on it.
Result<void> sendPruningPointAndItsAnticone(SyncServingContext& context,
                                            const std::shared_ptr<Route>& incomingRoute,
                                            const std::shared_ptr<Route>& outgoingRoute,
                                            const std::shared_ptr<peer::Peer>& p) {
  common::Log().Debugf("Got request for pruning point and its anticone from %s", p->String());
  // A single instance serves the whole exchange, which keeps the block list, the trusted data and
  // the block bodies from being drawn from different ones.
  auto consensus = context.Domain()->Consensus();
  QEL_ASSIGN_OR_RETURN(auto pruningPointHeaders, consensus->PruningPointHeaders());
  std::vector<am::MsgBlockHeader> headers;
  headers.reserve(pruningPointHeaders.size());
  for (const auto& header : pruningPointHeaders) {
    headers.push_back(am::DomainBlockHeaderToBlockHeader(*header));
  }
  QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgPruningPoints(std::move(headers))));

  QEL_ASSIGN_OR_RETURN(std::vector<DomainHash> blocks, consensus->PruningPointAndItsAnticone());
  trustedData data;
  QEL_ASSIGN_OR_RETURN(std::vector<blockIndices> indices,
                       buildTrustedData(*consensus, blocks, context.Config().NetParams(), data));
  // Has to precede the blocks, which carry only positions into these two lists.
  QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(
      am::DomainTrustedDataToTrustedData(data.daaWindow, data.ghostdagData)));

  for (std::size_t i = 0; i < blocks.size(); i++) {
    QEL_ASSIGN_OR_RETURN(std::optional<externalapi::DomainBlock> block,
                         consensus->GetBlock(blocks[i]));
    if (!block) {
      return protocolerrors::Errorf(false, "pruning point anticone block %s not found",
                                    blocks[i].String());
    }
    // The positions can be moved out because each set is used for one block only.
    QEL_RETURN_IF_ERROR(
        outgoingRoute->Enqueue(am::DomainBlockWithTrustedDataToBlockWithTrustedDataV4(
            *block, std::move(indices[i].daaWindow), std::move(indices[i].ghostdagData))));
    // Counting starts at one, so with an interval of 10 the wait comes after the 10th and 20th
    // block. When the 10th is also the last, its acknowledgement is still awaited before the done
    // message.
    if ((i + 1) % kSyncAckInterval == 0) {
      // Bounded like every other answer: a silent peer must not hold the
      // node-wide flag and lock every other syncer out.
      QEL_ASSIGN_OR_RETURN(am::MessagePtr ack,
                           incomingRoute->DequeueWithTimeout(context.Timing().FlowWait));
      if (ack->Command() != am::CmdRequestNextPruningPointAndItsAnticoneBlocks) {
        return protocolerrors::Errorf(
            true, "received unexpected message type. expected: %s, got: %s",
            am::CmdRequestNextPruningPointAndItsAnticoneBlocks.String(), ack->Command().String());
      }
    }
  }
  QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgDoneBlocksWithTrustedData()));
  common::Log().Debugf("Sent pruning point and its anticone to %s", p->String());
  return Ok();
}

// One answer to a UTXO set request: the pages, then Done, or
// UnexpectedPruningPoint once the node's pruning point is another one.
Result<void> sendPruningPointUTXOSet(SyncServingContext& context,
                                     const std::shared_ptr<Route>& incomingRoute,
                                     const std::shared_ptr<Route>& outgoingRoute,
                                     const DomainHash& pruningPointHash) {
  auto consensus = context.Domain()->Consensus();
  // Empty for the first page; afterwards it holds the last outpoint sent, from which the next page
  // continues.
  std::optional<externalapi::DomainOutpoint> fromOutpoint;
  std::uint64_t chunksSent = 0;
  for (;;) {
    auto page = consensus->GetPruningPointUTXOs(pruningPointHash, fromOutpoint, kUTXOSetChunkSize);
    if (!page) {
      // The hash is passed along with each page, so this can also happen after some pages have
      // gone out. The peer then gets this message in place of done, and a successful enqueue
      // leaves the flow open for a new request.
      if (page.error().Is(ruleerrors::ErrWrongPruningPointHash())) {
        return outgoingRoute->Enqueue(am::NewMsgUnexpectedPruningPoint());
      }
      return page.error();
    }
    common::Log().Debugf("Retrieved %d UTXOs for pruning block %s", page->size(), pruningPointHash);
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgPruningPointUTXOSetChunk(
        am::DomainOutpointAndUTXOEntryPairsToOutpointAndUTXOEntryPairs(*page))));
    // A page below the full size marks the end of the set. If the entries fill their pages
    // exactly, this shows only on one further page, which is empty. At this point chunksSent
    // counts the pages before the current one: with an interval of 10, a short fifth page sees 4
    // and finishes, while a short first page sees 0 and goes round once more.
    const bool lastPage = static_cast<std::int64_t>(page->size()) < kUTXOSetChunkSize;
    // After a multiple of the acknowledgement interval the requester counts
    // on one more page before Done: send it, empty.
    if (lastPage && chunksSent % kSyncAckInterval != 0) {
      common::Log().Debugf("Finished sending UTXOs for pruning block %s", pruningPointHash);
      return outgoingRoute->Enqueue(am::NewMsgDonePruningPointUTXOSetChunks());
    }
    // An empty page has no last element to read, so the cursor stays where it was.
    if (!page->empty()) fromOutpoint = page->back().Outpoint;
    ++chunksSent;
    // The count now includes the page just sent. With an interval of 10 the wait comes after the
    // 10th, 20th and so on, and it is bounded by the flow timeout.
    if (chunksSent % kSyncAckInterval == 0) {
      QEL_ASSIGN_OR_RETURN(am::MessagePtr ack,
                           incomingRoute->DequeueWithTimeout(context.Timing().FlowWait));
      if (ack->Command() != am::CmdRequestNextPruningPointUTXOSetChunk) {
        return protocolerrors::Errorf(
            false, "received unexpected message type. expected: %s, got: %s",
            am::CmdRequestNextPruningPointUTXOSetChunk.String(), ack->Command().String());
      }
    }
  }
}

}  // namespace

// Serves one exchange at a time across all peers that share the flag. The acknowledgements of an
// exchange are read inside sendPruningPointAndItsAnticone, so the Dequeue here is meant to see
// only new requests.
Result<void> HandlePruningPointAndItsAnticoneRequests(SyncServingContext& context,
                                                      const std::shared_ptr<Route>& incomingRoute,
                                                      const std::shared_ptr<Route>& outgoingRoute,
                                                      const std::shared_ptr<peer::Peer>& p) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    (void)message;
    // Declared inside the loop so that it is destroyed at the end of each round. The flag is thus
    // free again while this flow waits for its next request; moved outside the loop, it would stay
    // taken by an idle peer.
    busyExchange busy(context.PruningPointAnticoneBusy());
    // A second requester is turned away at once instead of being queued, and its flow ends with
    // this error.
    if (!busy.held()) {
      return protocolerrors::New(false, "node is busy with other pruning point anticone requests");
    }
    QEL_RETURN_IF_ERROR(sendPruningPointAndItsAnticone(context, incomingRoute, outgoingRoute, p));
  }
}

// The request carries nothing that is read; its arrival alone triggers the answer. The proof is
// requested from the active consensus anew each time and sent as one message, without the busy
// flag or acknowledgements.
Result<void> HandlePruningPointProofRequests(SyncServingContext& context,
                                             const std::shared_ptr<Route>& incomingRoute,
                                             const std::shared_ptr<Route>& outgoingRoute,
                                             const std::shared_ptr<peer::Peer>& p) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    (void)message;
    common::Log().Debugf("Got request for pruning point proof from %s", p->String());
    QEL_ASSIGN_OR_RETURN(externalapi::PruningPointProof proof,
                         context.Domain()->Consensus()->BuildPruningPointProof());
    QEL_RETURN_IF_ERROR(
        outgoingRoute->Enqueue(am::DomainPruningPointProofToMsgPruningPointProof(proof)));
    common::Log().Debugf("Sent pruning point proof to %s", p->String());
  }
}

// Handles the requests one after another and leaves the paging and its acknowledgements to
// sendPruningPointUTXOSet.
Result<void> HandleRequestPruningPointUTXOSet(SyncServingContext& context,
                                              const std::shared_ptr<Route>& incomingRoute,
                                              const std::shared_ptr<Route>& outgoingRoute,
                                              const std::shared_ptr<peer::Peer>&) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute->Dequeue());
    // The route also carries the acknowledgements for pages. One that arrives when no transfer is
    // running ends the flow here, before the cast below could misread it.
    if (message->Command() != am::CmdRequestPruningPointUTXOSet) {
      return protocolerrors::Errorf(
          false, "received unexpected message type. expected: %s, got: %s",
          am::CmdRequestPruningPointUTXOSet.String(), message->Command().String());
    }
    const auto& request = static_cast<const am::MsgRequestPruningPointUTXOSet&>(*message);
    // The object lives until the end of the round, so its scope spans the whole transfer,
    // including the waits for the peer.
    infrastructure::logger::ScopedExecutionTime measure(common::Log(),
                                                        "handleRequestPruningPointUTXOSetFlow");
    common::Log().Debugf("Got request for pruning point UTXO set");
    // Success covers both a finished set and the reply for another pruning point, so in either
    // case the loop goes on to the next request.
    QEL_RETURN_IF_ERROR(
        sendPruningPointUTXOSet(context, incomingRoute, outgoingRoute, request.PruningPointHash));
  }
}

}  // namespace app::protocol::flows::v5::blockrelay
