// The download from the syncer's pruning point proof, for a node whose DAG
// cannot reach the syncer's by headers alone: a second consensus is built
// beside the active one from the proof, the past pruning points, the
// pruning point's anticone with trusted data, the headers above it and the
// pruning point's UTXO set, then committed in place of the active one or
// deleted. The active consensus is only read until the commit.

#include <string>
#include <utility>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/protocol/flows/v5/blockrelay/blockrelay.h"
#include "app/protocol/flows/v5/blockrelay/handle_ibd.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain.h"
#include "infrastructure/logger/logger.h"

namespace app::protocol::flows::v5::blockrelay {

namespace {

namespace am = app::appmessage;
using util::errors::Error;
using util::errors::Ok;
using util::errors::Result;

// The least a new headers selected tip must be younger than the node's own
// before the node gives its DAG up for it.
constexpr std::int64_t kMinTimestampDifferenceMilliseconds = 600'000;

// One block with trusted data, built from its message and the trusted data
// sent before it. Every index is checked against the lists first: a syncer
// that points outside them is refused before anything reaches the consensus.
Result<externalapi::BlockWithTrustedData> buildBlockWithTrustedData(
    const am::MsgBlockWithTrustedDataV4& message, const am::MsgTrustedData& trustedData) {
  // The index is printed in full: any unsigned value may come in.
  const auto outside = [](std::uint64_t index, std::size_t size) {
    return protocolerrors::Errorf(true,
                                  "block with trusted data has index %s outside %d trusted data "
                                  "entries",
                                  std::to_string(index), size);
  };
  // Both index lists are checked in full before anything is converted. With 3 entries the indices
  // 0 to 2 pass, and 3 is refused.
  for (std::uint64_t index : message.DAAWindowIndices) {
    if (index >= trustedData.DAAWindow.size()) return outside(index, trustedData.DAAWindow.size());
  }
  for (std::uint64_t index : message.GHOSTDAGDataIndices) {
    if (index >= trustedData.GHOSTDAGData.size()) {
      return outside(index, trustedData.GHOSTDAGData.size());
    }
  }
  externalapi::BlockWithTrustedData block;
  block.Block =
      std::make_shared<externalapi::DomainBlock>(am::MsgBlockToDomainBlock(message.Block));
  block.DAAWindow.reserve(message.DAAWindowIndices.size());
  // Each index gets a converted copy of its own, in the order of the message. An entry that
  // several blocks refer to is converted again for each of them.
  for (std::uint64_t index : message.DAAWindowIndices) {
    block.DAAWindow.push_back(std::make_shared<externalapi::TrustedDataDataDAAHeader>(
        am::TrustedDataDataDAABlockV4ToTrustedDataDataDAAHeader(
            trustedData.DAAWindow[static_cast<std::size_t>(index)])));
  }
  block.GHOSTDAGData.reserve(message.GHOSTDAGDataIndices.size());
  for (std::uint64_t index : message.GHOSTDAGDataIndices) {
    // The cast loses nothing, because the index was found smaller than the list's size above.
    block.GHOSTDAGData.push_back(std::make_shared<externalapi::BlockGHOSTDAGDataHashPair>(
        am::GHOSTDAGHashPairToDomainGHOSTDAGHashPair(
            trustedData.GHOSTDAGData[static_cast<std::size_t>(index)])));
  }
  return block;
}

// Only builds the error; the caller has to return it.
Error unexpectedMessage(am::MessageCommand expected, const am::MessagePtr& got) {
  return protocolerrors::Errorf(true, "received unexpected message type. expected: %s, got: %s",
                                expected.String(), got->Command().String());
}

}  // namespace

// Owns the life of the staging consensus: creates it, lets the download fill it, then commits or
// deletes it. The result is committed, abandoned when the syncer could no longer serve its pruning
// point, or an error.
Result<headersProofOutcome> handleIBDFlow::ibdWithHeadersProof(const DomainHash& syncerTip,
                                                               const DomainHash& relayHash,
                                                               std::uint64_t daaScoreHint) {
  // Has to come first, since the download works on the staging instance. It starts without a
  // genesis because its first blocks come from the syncer's proof.
  QEL_RETURN_IF_ERROR(dom().InitStagingConsensusWithoutGenesis());
  auto downloaded = downloadHeadersAndPruningUTXOSet(syncerTip, relayHash, daaScoreHint);
  if (!downloaded.has_value()) {
    const Error& err = downloaded.error();
    // Anything else is a failure of the node itself: it stops, and its next
    // start removes the staging data.
    if (!context_.IsRecoverableError(&err)) return err;
    common::Log().Infof(
        "IBD with pruning proof from %s was unsuccessful. Deleting the staging consensus. (%s)",
        peer_->String(), err.Message());
    // When the delete fails, its error is returned in place of the one that ended the download.
    QEL_RETURN_IF_ERROR(dom().DeleteStagingConsensus());
    return err;
  }
  // False is no error: the syncer's pruning point moved on during the transfer. The partial data
  // is useless, so it is deleted and the active consensus stays.
  if (!*downloaded) {
    QEL_RETURN_IF_ERROR(dom().DeleteStagingConsensus());
    return headersProofOutcome::kAbandoned;
  }
  common::Log().Infof(
      "Header download stage of IBD with pruning proof completed successfully from %s. "
      "Committing the staging consensus and deleting the previous obsolete one if such exists.",
      peer_->String());
  QEL_RETURN_IF_ERROR(dom().CommitStagingConsensus());
  // Sent only after the commit, so that whoever reacts by reading the active consensus finds the
  // new one.
  QEL_RETURN_IF_ERROR(context_.OnPruningPointUTXOSetOverride());
  return headersProofOutcome::kCommitted;
}

// Runs the stages in the order they depend on each other: the proof names the pruning point, its
// anticone gives the headers a base, and the UTXO set comes last. Returns false only when that set
// could not be fetched in full because the syncer had moved on.
Result<bool> handleIBDFlow::downloadHeadersAndPruningUTXOSet(const DomainHash& syncerTip,
                                                             const DomainHash& relayHash,
                                                             std::uint64_t daaScoreHint) {
  // Held only within this call, so that a delete or a commit after it finds
  // no one else holding the instance.
  auto staging = dom().StagingConsensus();
  // The hash comes from the validated proof, and all later stages are held to it.
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, syncAndValidatePruningPointProof(*staging));
  QEL_RETURN_IF_ERROR(downloadPruningPointsAndAnticone(*staging, pruningPoint));

  // A proof that ends at the genesis is refused here, before the header download starts.
  if (pruningPoint == context_.Config().NetParams().GenesisHash) {
    return protocolerrors::New(true, "the genesis pruning point violates finality");
  }

  QEL_RETURN_IF_ERROR(downloadHeaders(*staging, syncerTip, pruningPoint, relayHash, daaScoreHint));
  common::Log().Infof("Headers downloaded from peer %s", peer_->String());

  // The headers must include the block that triggered the download. Without it, the syncer has
  // delivered a different chain from the one it announced.
  QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo relayInfo, staging->GetBlockInfo(relayHash));
  if (!relayInfo.Exists) return protocolerrors::New(true, "the triggering IBD block was not sent");

  // Placed before the UTXO stage, so that a chain not recent enough to switch to costs no UTXO
  // transfer.
  QEL_RETURN_IF_ERROR(validateStagingTimestamps(*staging));

  common::Log().Debugf("Syncing the current pruning point UTXO set");
  QEL_ASSIGN_OR_RETURN(bool synced, syncPruningPointUTXOSet(*staging, pruningPoint));
  if (!synced) {
    common::Log().Debugf("Aborting IBD because the pruning point UTXO set failed to sync");
    return false;
  }
  common::Log().Debugf("Finished syncing the current pruning point UTXO set");
  return true;
}

// The active consensus judges the proof and the staging one receives it. The result is the hash of
// the pruning point that the proof ends at.
Result<DomainHash> handleIBDFlow::syncAndValidatePruningPointProof(
    externalapi::Consensus& staging) {
  common::Log().Infof("Downloading the pruning point proof from %s", peer_->String());
  QEL_RETURN_IF_ERROR(outgoingRoute_->Enqueue(am::NewMsgRequestPruningPointProof()));
  // The proof has a timeout of its own, separate from the one used for the other messages of this
  // flow.
  QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                       incomingRoute_->DequeueWithTimeout(timing().ProofWait));
  if (message->Command() != am::CmdPruningPointProof) {
    return unexpectedMessage(am::CmdPruningPointProof, message);
  }
  const externalapi::PruningPointProof proof = am::MsgPruningPointProofToDomainPruningPointProof(
      static_cast<const am::MsgPruningPointProof&>(*message));
  // A proof without a level-0 header names no pruning point; the consensus
  // refuses it as a rule error, but the flow never reads past its end.
  auto valid = dom().Consensus()->ValidatePruningPointProof(proof);
  if (!valid.has_value()) {
    // A rule error means the syncer sent a bad proof and becomes a protocol error. Any other error
    // is the node's own and goes up unchanged.
    if (protocolerrors::ContainsRuleError(valid.error())) {
      return protocolerrors::Wrap(true, valid.error(), "pruning point proof validation failed");
    }
    return valid.error();
  }
  if (proof.Headers.empty() || proof.Headers[0].empty()) {
    return protocolerrors::New(true, "pruning point proof validation failed: no level 0 headers");
  }
  // Applied only after validation and the check for a level 0 header, so a refused proof leaves
  // the staging data untouched.
  QEL_RETURN_IF_ERROR(staging.ApplyPruningPointProof(proof));
  // The pruning point is the last header of level 0: for headers h1, h2, h3 the result is the hash
  // of h3. The check above ensures that there is a last one.
  return domain::consensus::utils::consensushashing::HeaderHash(*proof.Headers[0].back());
}

// One request brings a fixed sequence of replies: the past pruning points, the trusted data, the
// pruning point itself, the rest of its anticone and a done message. They must be read in that
// order.
Result<void> handleIBDFlow::downloadPruningPointsAndAnticone(externalapi::Consensus& staging,
                                                             const DomainHash& pruningPoint) {
  common::Log().Infof("Downloading the past pruning points and the pruning point anticone from %s",
                      peer_->String());
  QEL_RETURN_IF_ERROR(outgoingRoute_->Enqueue(am::NewMsgRequestPruningPointAndItsAnticone()));
  // Reads the first reply to the request just sent, so it cannot be moved before that request or
  // after the next read.
  QEL_RETURN_IF_ERROR(validateAndInsertPruningPoints(staging, pruningPoint));

  QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                       incomingRoute_->DequeueWithTimeout(timing().FlowWait));
  if (message->Command() != am::CmdTrustedData)
    return unexpectedMessage(am::CmdTrustedData, message);
  // Keeps the message alive for the whole loop, since every block that follows refers to its lists
  // by index.
  const auto trustedData = std::static_pointer_cast<const am::MsgTrustedData>(message);

  QEL_ASSIGN_OR_RETURN(auto first, receiveBlockWithTrustedData());
  if (!first) {
    return protocolerrors::New(true, "got `done` message before receiving the pruning point");
  }
  // The pruning point must be the first block. The hash comes from the header received and is
  // compared with the one from the proof.
  if (first->Block.Header.BlockHash() != pruningPoint) {
    return protocolerrors::New(true, "first block with trusted data is not the pruning point");
  }
  QEL_RETURN_IF_ERROR(processBlockWithTrustedData(staging, *first, *trustedData));

  // Starts at 1 for the pruning point, which was handled before the loop.
  std::uint64_t received = 1;
  for (std::uint64_t i = 0;; i++) {
    QEL_ASSIGN_OR_RETURN(auto next, receiveBlockWithTrustedData());
    // Null stands for the done message, the only way to leave this loop without an error.
    if (!next) break;
    QEL_RETURN_IF_ERROR(processBlockWithTrustedData(staging, *next, *trustedData));
    received++;
    // The syncer waits after every kSyncAckInterval blocks, the pruning
    // point counted.
    if ((i + 2) % kSyncAckInterval == 0) {
      // At this point i + 2 blocks have arrived, but the log leaves out the pruning point. With an
      // interval of 10, the first request is sent at i = 8, after ten blocks, and the log says 9.
      common::Log().Infof("Downloaded %d blocks from the pruning point anticone", i + 1);
      // Without this request the syncer would keep waiting and the next read would time out.
      QEL_RETURN_IF_ERROR(
          outgoingRoute_->Enqueue(am::NewMsgRequestNextPruningPointAndItsAnticoneBlocks()));
    }
  }
  common::Log().Infof(
      "Finished downloading pruning point and its anticone from %s. Total blocks downloaded: %d",
      peer_->String(), received);
  return Ok();
}

// Checks the syncer's list of past pruning points against the active consensus and the proof, and
// imports it into the staging one only when both agree.
Result<void> handleIBDFlow::validateAndInsertPruningPoints(externalapi::Consensus& staging,
                                                           const DomainHash& pruningPoint) {
  auto active = dom().Consensus();
  QEL_ASSIGN_OR_RETURN(DomainHash currentPruningPoint, active->PruningPoint());
  // Needs no message, so it comes before the read. A syncer with the same pruning point offers
  // nothing that would justify replacing the DAG.
  if (pruningPoint == currentPruningPoint) {
    return protocolerrors::New(true,
                               "the proposed pruning point is the same as the current pruning "
                               "point");
  }
  QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                       incomingRoute_->DequeueWithTimeout(timing().FlowWait));
  if (message->Command() != am::CmdPruningPoints) {
    return unexpectedMessage(am::CmdPruningPoints, message);
  }
  const auto& pruningPointsMessage = static_cast<const am::MsgPruningPoints&>(*message);
  std::vector<externalapi::BlockHeaderPtr> headers;
  headers.reserve(pruningPointsMessage.Headers.size());
  for (const auto& header : pruningPointsMessage.Headers) {
    headers.push_back(am::BlockHeaderToDomainBlockHeader(header));
  }
  // Asked of the active consensus, because it holds the history that the new list must not
  // contradict. The staging one has no such history yet.
  QEL_ASSIGN_OR_RETURN(bool violating, active->ArePruningPointsViolatingFinality(headers));
  if (violating) return protocolerrors::New(false, "pruning points are violating finality");
  // The test for an empty list must stay first, since back() on an empty vector is undefined. The
  // last entry has to be the proof's pruning point, so that both describe the same chain.
  if (headers.empty() ||
      domain::consensus::utils::consensushashing::HeaderHash(*headers.back()) != pruningPoint) {
    return protocolerrors::New(
        true, "the proof pruning point is not equal to the last pruning point in the list");
  }
  return staging.ImportPruningPoints(headers);
}

// Returns the next block, or null once the syncer is done. Callers must test for null before they
// use the result.
Result<std::shared_ptr<const am::MsgBlockWithTrustedDataV4>>
handleIBDFlow::receiveBlockWithTrustedData() {
  QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                       incomingRoute_->DequeueWithTimeout(timing().FlowWait));
  if (message->Command() == am::CmdDoneBlocksWithTrustedData) {
    return std::shared_ptr<const am::MsgBlockWithTrustedDataV4>();
  }
  if (message->Command() != am::CmdBlockWithTrustedDataV4) {
    return protocolerrors::Errorf(
        true, "received unexpected message type. expected: %s or %s, got: %s",
        am::CmdBlockWithTrustedDataV4.String(), am::CmdDoneBlocksWithTrustedData.String(),
        message->Command().String());
  }
  // Shares ownership of the received message, so the block is not copied here.
  return std::static_pointer_cast<const am::MsgBlockWithTrustedDataV4>(message);
}

// Builds the block from its message and the shared trusted data, then inserts it into the staging
// consensus. A bad index fails in the first step, before the consensus sees the block.
Result<void> handleIBDFlow::processBlockWithTrustedData(externalapi::Consensus& staging,
                                                        const am::MsgBlockWithTrustedDataV4& block,
                                                        const am::MsgTrustedData& trustedData) {
  QEL_ASSIGN_OR_RETURN(externalapi::BlockWithTrustedData built,
                       buildBlockWithTrustedData(block, trustedData));
  auto inserted = staging.ValidateAndInsertBlockWithTrustedData(built, false);
  if (inserted.has_value()) return Ok();
  // Separates the syncer's fault from the node's: a broken rule becomes a protocol error, while a
  // failure such as one in storage is returned as it is.
  if (protocolerrors::ContainsRuleError(inserted.error())) {
    return protocolerrors::Wrap(true, inserted.error(),
                                "failed validating block with trusted data");
  }
  return inserted.error();
}

// Compares the header tips of both consensus instances and lets the switch go on only when the new
// one is clearly younger. It reads both and changes neither.
Result<void> handleIBDFlow::validateStagingTimestamps(externalapi::Consensus& staging) {
  QEL_ASSIGN_OR_RETURN(DomainHash stagingTip, staging.GetHeadersSelectedTip());
  QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr stagingHeader,
                       staging.GetBlockHeader(stagingTip));
  auto active = dom().Consensus();
  QEL_ASSIGN_OR_RETURN(DomainHash activeTip, active->GetHeadersSelectedTip());
  QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr activeHeader, active->GetBlockHeader(activeTip));
  const std::int64_t stagingTime = stagingHeader->TimeInMilliseconds();
  const std::int64_t activeTime = activeHeader->TimeInMilliseconds();
  // An older tip is refused by itself first, which also means that the difference taken below is
  // never negative.
  if (stagingTime < activeTime) {
    return protocolerrors::New(
        false,
        "the timestamp of the candidate selected tip is smaller than the current selected tip");
  }
  // Compared as the difference of two non-negative times: no overflow.
  if (stagingTime - activeTime < kMinTimestampDifferenceMilliseconds) {
    // With the node's tip at 1,000,000, a new tip at 1,599,999 is 599,999 younger and refused,
    // while one at 1,600,000 reaches the minimum and passes.
    return protocolerrors::New(false,
                               "difference between the timestamps of the current pruning point "
                               "and the candidate pruning point is too small. Aborting IBD...");
  }
  return Ok();
}

// Checks the pruning point against the downloaded headers and then fetches its UTXO set. False and
// an error stay apart: the first abandons the download quietly, the second reports a failure.
Result<bool> handleIBDFlow::syncPruningPointUTXOSet(externalapi::Consensus& staging,
                                                    const DomainHash& pruningPoint) {
  common::Log().Infof("Checking if the suggested pruning point %s is compatible to the node DAG",
                      pruningPoint);
  // Asked of the staging consensus, which has to hold the headers above the pruning point by now.
  QEL_ASSIGN_OR_RETURN(bool valid, staging.IsValidPruningPoint(pruningPoint));
  if (!valid)
    return protocolerrors::Errorf(true, "invalid pruning point %s", pruningPoint.String());

  common::Log().Infof("Fetching the pruning point UTXO set");
  auto fetched = fetchMissingUTXOSet(staging, pruningPoint);
  if (!fetched.has_value()) {
    common::Log().Infof(
        "An error occurred while fetching the pruning point UTXO set. Stopping IBD. (%s)",
        fetched.error().Message());
    // Returned unchanged, so that the caller can still tell whether the error is recoverable and
    // the staging data may be deleted.
    return fetched.error();
  }
  if (!*fetched) {
    common::Log().Infof("Couldn't successfully fetch the pruning point UTXO set. Stopping IBD.");
    return false;
  }
  common::Log().Infof("Fetched the new pruning point UTXO set");
  return true;
}

// Fetches the set, has it validated, and removes the temporary import data whatever the outcome.
Result<bool> handleIBDFlow::fetchMissingUTXOSet(externalapi::Consensus& staging,
                                                const DomainHash& pruningPoint) {
  // The lambda catches the early returns of the macros. Written straight into the method, they
  // would leave it without reaching the clearing below.
  auto fetched = [&]() -> Result<bool> {
    QEL_RETURN_IF_ERROR(
        outgoingRoute_->Enqueue(am::NewMsgRequestPruningPointUTXOSet(pruningPoint)));
    QEL_ASSIGN_OR_RETURN(bool received, receiveAndInsertPruningPointUTXOSet(staging, pruningPoint));
    // The syncer stopped midway, so the set is incomplete and must not be validated.
    if (!received) return false;
    // The chunks were only collected so far. They are validated as one set, after the last one has
    // arrived.
    auto inserted = staging.ValidateAndInsertImportedPruningPoint(pruningPoint);
    if (!inserted.has_value()) {
      return protocolerrors::ConvertToBanningProtocolErrorIfRuleError(
          inserted.error(), "error with pruning point UTXO set");
    }
    return true;
  }();
  // However the fetch ended. Data left behind would be mixed into the next
  // import: a node that cannot clear it stops instead.
  auto cleared = staging.ClearImportedPruningPointData();
  if (!cleared.has_value()) {
    QEL_FATAL("failed to clear imported pruning point data: %s", cleared.error().Message());
  }
  // Handed back only after the clearing, so a success too leaves no import data behind.
  return fetched;
}

// Appends chunks until the syncer ends the transfer. True means that all of them arrived, not that
// the set is valid; false means that the syncer no longer has this pruning point.
Result<bool> handleIBDFlow::receiveAndInsertPruningPointUTXOSet(externalapi::Consensus& staging,
                                                                const DomainHash& pruningPoint) {
  // Lives until the method returns, so the time is measured on every way out, errors included.
  infrastructure::logger::ScopedExecutionTime measure(common::Log(),
                                                      "receiveAndInsertPruningPointUTXOSet");
  std::uint64_t chunks = 0;
  std::uint64_t utxos = 0;
  for (;;) {
    // The timeout applies to each message, so a large set may take much longer in total.
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                         incomingRoute_->DequeueWithTimeout(timing().FlowWait));
    const am::MessageCommand command = message->Command();
    if (command == am::CmdPruningPointUTXOSetChunk) {
      const auto& chunk = static_cast<const am::MsgPruningPointUTXOSetChunk&>(*message);
      // Each chunk goes to the staging consensus at once, so this method never holds the whole set
      // in memory.
      QEL_RETURN_IF_ERROR(staging.AppendImportedPruningPointUTXOs(
          am::OutpointAndUTXOEntryPairsToDomainOutpointAndUTXOEntryPairs(
              chunk.OutpointAndUTXOEntryPairs)));
      chunks++;
      utxos += chunk.OutpointAndUTXOEntryPairs.size();
      // The syncer pauses after each full interval until it is asked to go on. With an interval of
      // 10, the requests follow chunks 10, 20, 30 and so on.
      if (chunks % kSyncAckInterval == 0) {
        common::Log().Infof("Received %d UTXO set chunks so far, totaling in %d UTXOs", chunks,
                            utxos);
        QEL_RETURN_IF_ERROR(
            outgoingRoute_->Enqueue(am::NewMsgRequestNextPruningPointUTXOSetChunk()));
      }
    } else if (command == am::CmdDonePruningPointUTXOSetChunks) {
      common::Log().Infof("Finished receiving the UTXO set. Total UTXOs: %d", utxos);
      return true;
    } else if (command == am::CmdUnexpectedPruningPoint) {
      common::Log().Infof(
          "Could not receive the next UTXO chunk because the pruning point %s is no longer the "
          "pruning point of peer %s",
          pruningPoint, peer_->String());
      // Ends as an abandoned download: the callers pass the false up, and the staging consensus is
      // deleted without an error.
      return false;
    } else {
      return protocolerrors::Errorf(
          true, "received unexpected message type. expected: %s or %s or %s, got: %s",
          am::CmdPruningPointUTXOSetChunk.String(), am::CmdDonePruningPointUTXOSetChunks.String(),
          am::CmdUnexpectedPruningPoint.String(), command.String());
    }
  }
}

}  // namespace app::protocol::flows::v5::blockrelay
