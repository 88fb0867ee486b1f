// The download flow: the hand-off from the relay flow, the negotiation of
// the syncer's chain, the choice of how to sync, the block bodies and the
// resolution of the virtual.

#include "app/protocol/flows/v5/blockrelay/handle_ibd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "app/appmessage/domain_converters.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain.h"

namespace app::protocol::flows::v5::blockrelay {

namespace {

namespace am = app::appmessage;
namespace ruleerrors = domain::consensus::ruleerrors;
using externalapi::BlockStatus;
using externalapi::DomainBlock;
using util::errors::Error;
using util::errors::Ok;
using util::errors::Result;

// Lets the closing negotiation log line print a result even when no shared chain block was found.
std::string optionalHashText(const std::optional<DomainHash>& hash) {
  return hash ? hash->String() : std::string("(none)");
}

}  // namespace

// ---- Progress ----

ibdProgressReporter::ibdProgressReporter(std::uint64_t lowDAAScore, std::uint64_t highDAAScore,
                                         std::string objectName)
    : lowDAAScore_(lowDAAScore),
      highDAAScore_(highDAAScore),
      objectName_(std::move(objectName)),
      totalDAAScoreDifference_(highDAAScore - lowDAAScore) {}

// Adds one batch to the running total and logs only when the whole-number percentage passes the
// last one logged, so many small batches do not flood the log. The count and the percentage are
// separate measures: the first counts blocks or headers, the second follows the DAA score.
void ibdProgressReporter::reportProgress(int processedDelta,
                                         std::uint64_t highestProcessedDAAScore) {
  processed_ += processedDelta;
  // The syncer may send more than the hint promised: the range follows.
  if (highestProcessedDAAScore > highDAAScore_) {
    // The extra one keeps the range ahead of what was processed, so an outgrown estimate reads
    // just under 100%. With a low score of 1000, a high score of 1400 and a processed score of
    // 1500, the high becomes 1501, the range 501, and 500/501 truncates to 99%.
    highDAAScore_ = highestProcessedDAAScore + 1;
    totalDAAScoreDifference_ = highDAAScore_ - lowDAAScore_;
  }
  // The scores are unsigned, so a processed score below the start has to become zero here; a plain
  // subtraction would wrap to a huge value.
  const std::uint64_t relative =
      highestProcessedDAAScore > lowDAAScore_ ? highestProcessedDAAScore - lowDAAScore_ : 0;
  const auto percent = static_cast<std::int64_t>(
      static_cast<double>(relative) / static_cast<double>(totalDAAScoreDifference_) * 100.0);
  // Stretching the range can push the percentage below one already logged. Such steps stay silent,
  // but their items remain in the total and show up in the next line printed.
  if (percent <= lastReportedProgressPercent_) return;
  common::Log().Infof("IBD: Processed %d %s (%d%%)", processed_, objectName_, percent);
  lastReportedProgressPercent_ = percent;
}

// Truncates to whole percent and clamps to 0..100. From 1000 to 1300, a current score of 1100
// gives 33, and 1400 gives 100 instead of 133.
int ResolveVirtualProgressPercent(std::uint64_t start, std::uint64_t current,
                                  std::uint64_t target) {
  // With nothing to cover, the division below would have a zero divisor, so this case counts as
  // finished.
  if (target == start) return 100;
  // Signed and exact: a current score below the start reads as no progress
  // rather than as a wrapped, huge one.
  const auto covered = static_cast<__int128>(current) - static_cast<__int128>(start);
  const auto way = static_cast<__int128>(target) - static_cast<__int128>(start);
  const double percent =
      std::trunc(static_cast<double>(covered) / static_cast<double>(way) * 100.0);
  return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

// ---- The flow ----

handleIBDFlow::handleIBDFlow(IBDContext& context, std::shared_ptr<Route> incomingRoute,
                             std::shared_ptr<Route> outgoingRoute, std::shared_ptr<peer::Peer> p)
    : context_(context),
      incomingRoute_(std::move(incomingRoute)),
      outgoingRoute_(std::move(outgoingRoute)),
      peer_(std::move(p)) {}

// Serves download requests one at a time until the channel yields a null block, which ends the
// flow without an error. A run that stops early but returns Ok leaves the loop waiting for the
// next request; an error ends the flow.
Result<void> handleIBDFlow::start() {
  for (;;) {
    auto block = peer_->IBDRequestChannel()->Receive();
    if (!block) return Ok();
    auto ran = runIBDIfNotRunning(*block);
    // Done is signalled before the result is examined, so a failed run also completes its request
    // on the channel.
    peer_->IBDRequestChannel()->Done();
    QEL_RETURN_IF_ERROR(ran);
  }
}

// Wraps one download in the context's running mark: takes it, runs syncUpTo, gives it back and
// logs how the run ended. The error from syncUpTo is passed on unchanged to start().
Result<void> handleIBDFlow::runIBDIfNotRunning(const BlockPtr& block) {
  // A request that finds a download already running is dropped, not queued, and it counts as Ok so
  // that this peer's flow carries on.
  if (!context_.TrySetIBDRunning(peer_)) {
    common::Log().Debugf("IBD is already running");
    return Ok();
  }
  const DomainHash relayHash = domain::consensus::utils::consensushashing::BlockHash(*block);
  bool succeeded = false;
  Result<void> ran = Ok();
  try {
    common::Log().Infof("IBD started with peer %s and relayBlockHash %s", peer_->String(),
                        relayHash);
    common::Log().Infof("Syncing blocks up to %s", relayHash);
    common::Log().Infof(
        "Trying to find highest known syncer chain block from peer %s with relay hash %s",
        peer_->String(), relayHash);
    ran = syncUpTo(*block, relayHash);
    // Ok alone does not mean the blocks arrived: syncUpTo also returns Ok when it declines or
    // abandons the sync. Only succeeded_ tells these apart, and without it they would be logged as
    // successful.
    succeeded = ran.has_value() && succeeded_;
  } catch (...) {
    // A broken invariant still frees the download slot on its way out.
    context_.UnsetIBDRunning();
    throw;
  }
  context_.UnsetIBDRunning();
  std::string how;
  if (succeeded) {
    how = "successfully";
  } else if (!ran.has_value()) {
    how = "(interrupted: " + ran.error().Message() + ")";
  } else {
    how = "(interrupted)";
  }
  common::Log().Infof("IBD with peer %s finished %s", peer_->String(), how);
  return ran;
}

// Runs the stages in order: negotiate the shared chain, choose a method, get headers, then get
// bodies. Bodies come last because the list of missing ones is asked of the consensus that holds
// the headers. Each early Ok return leaves succeeded_ false.
Result<void> handleIBDFlow::syncUpTo(const DomainBlock& block, const DomainHash& relayHash) {
  // The flow object serves many requests, so the flag from an earlier complete run must be cleared
  // or an early return now would be reported as a success.
  succeeded_ = false;
  QEL_ASSIGN_OR_RETURN(syncerChain chain, negotiateSyncerChain());
  QEL_ASSIGN_OR_RETURN(syncMethod method, decideSyncMethod(block, chain.HighestKnown));
  if (method == syncMethod::kNone) return Ok();

  if (method == syncMethod::kHeadersProof) {
    common::Log().Infof("Starting IBD with headers proof");
    QEL_ASSIGN_OR_RETURN(headersProofOutcome outcome,
                         ibdWithHeadersProof(chain.SyncerTip, relayHash, block.Header->DAAScore()));
    // An abandoned proof download left the active consensus as it was, so there are no new headers
    // whose bodies could be fetched.
    if (outcome == headersProofOutcome::kAbandoned) return Ok();
  } else {
    const auto& params = context_.Config().NetParams();
    // The guard covers only the plain header path. A node whose virtual selected parent is still
    // genesis can get past that point through the headers proof path, but not by syncing headers
    // directly on top of genesis, unless the flag allows it.
    const bool genesisGuardOn = params.DisallowDirectBlocksOnTopOfGenesis &&
                                !context_.Config().Flags->AllowSubmitBlockWhenNotSynced;
    if (genesisGuardOn) {
      QEL_ASSIGN_OR_RETURN(DomainHash selectedParent,
                           dom().Consensus()->GetVirtualSelectedParent());
      if (selectedParent == params.GenesisHash) {
        common::Log().Infof(
            "Cannot IBD to %s because it won't change the pruning point. The node needs to IBD "
            "to the recent pruning point before normal operation can resume.",
            relayHash);
        return Ok();
      }
    }
    // HighestKnown holds a value here, because decideSyncMethod returns kHeaders only when a
    // shared block was found. Keep that link if the choice of method changes.
    QEL_RETURN_IF_ERROR(downloadHeaders(*dom().Consensus(), chain.SyncerTip, *chain.HighestKnown,
                                        relayHash, block.Header->DAAScore()));
  }

  // dom().Consensus() is asked for again at each stage instead of being kept, since a committed
  // headers proof replaces the active consensus.
  QEL_RETURN_IF_ERROR(downloadBlockBodies(chain.SyncerTip));
  QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo relayInfo,
                       dom().Consensus()->GetBlockInfo(relayHash));
  // The relay block need not be in the past of the syncer's tip, so the first body download can
  // leave it with a header only. A second pass then fetches what is still missing up to it.
  if (relayInfo.Exists && relayInfo.BlockStatus == BlockStatus::StatusHeaderOnly) {
    QEL_RETURN_IF_ERROR(downloadBlockBodies(relayHash));
  }
  common::Log().Debugf("Finished syncing blocks up to %s", relayHash);
  succeeded_ = true;
  return Ok();
}

// ---- Chain negotiation ----

Result<std::vector<DomainHash>> handleIBDFlow::requestChainLocator(
    const std::optional<DomainHash>& highHash, const std::optional<DomainHash>& lowHash,
    util::mstime::Duration timeout) {
  // Without bounds this asks for a locator over the syncer's whole chain; with both bounds it asks
  // for the stretch between them. The reply must be the next message on the route, and an empty
  // one is passed on, since its meaning depends on the caller.
  QEL_RETURN_IF_ERROR(
      outgoingRoute_->Enqueue(am::NewMsgIBDRequestChainBlockLocator(highHash, lowHash)));
  QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute_->DequeueWithTimeout(timeout));
  if (message->Command() != am::CmdIBDChainBlockLocator) {
    return protocolerrors::Errorf(true, "received unexpected message type. expected: %s, got: %s",
                                  am::CmdIBDChainBlockLocator.String(),
                                  message->Command().String());
  }
  auto locator = static_cast<const am::MsgIBDChainBlockLocator&>(*message).BlockLocatorHashes;
  // The size is capped before the hashes are used, because the negotiation makes consensus lookups
  // for the entries one by one.
  if (locator.size() > kMaxChainLocatorSize) {
    return protocolerrors::Errorf(
        true,
        "Got block locator of size %d>%d while expecting locator to have size which is "
        "logarithmic in DAG size (which should never exceed 2^64)",
        locator.size(), kMaxChainLocatorSize);
  }
  return locator;
}

// Searches the syncer's chain from high to low and narrows the gap with each request. Say the
// locator holds blocks at heights 90, 80, 60 and 20 and the node knows the chain up to 70: the
// pass stops at 60 with 80 as lowest unknown, and the next request covers 80 down to 60. This
// repeats until a reply holds just two hashes, here 71 and 70, and 70 is the result.
Result<syncerChain> handleIBDFlow::negotiateSyncerChain() {
  const auto emptyLocator = [] {
    return protocolerrors::New(
        true, "Expecting initial syncer chain block locator to contain at least one element");
  };
  QEL_ASSIGN_OR_RETURN(std::vector<DomainHash> locator,
                       requestChainLocator(std::nullopt, std::nullopt, timing().FlowWait));
  if (locator.empty()) return emptyLocator();
  common::Log().Debugf("IBD chain negotiation with peer %s started and received %d hashes (%s, %s)",
                       peer_->String(), locator.size(), locator.front(), locator.back());

  auto consensus = dom().Consensus();
  // Read once: the negotiation measures the syncer's chain against the
  // pruning point the node had when it began.
  QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, consensus->PruningPoint());

  // The first locator entry is taken as the syncer's tip. Zoomed locators start at an inner bound,
  // so they must not replace it.
  DomainHash syncerTip = locator.front();
  int zoomCount = 0;
  int restartCount = 0;
  std::size_t initialLocatorLength = locator.size();
  std::optional<DomainHash> highestKnown;
  std::optional<DomainHash> lowestUnknown;

  for (;;) {
    // Reset for each pass, unlike the two bounds declared outside the loop. The bounds are read
    // only after a pass stopped past index 0, and such a pass has set both of them itself.
    std::optional<std::size_t> stoppedAt;
    for (std::size_t i = 0; i < locator.size(); i++) {
      const DomainHash& hash = locator[i];
      QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(hash));
      if (info.Exists) {
        if (info.BlockStatus == BlockStatus::StatusInvalid) {
          return protocolerrors::Errorf(true, "Sent invalid chain block %s", hash.String());
        }
        // Knowing a block is not enough: it must also have the node's pruning point in its
        // selected chain. A known block that fails this test, or whose check returns an error, is
        // treated like an unknown one and the scan moves on down.
        auto onChain = consensus->IsInSelectedParentChainOf(pruningPoint, hash);
        if (!onChain) {
          common::Log().Errorf("Error checking isPruningPointOnSyncerChain: %s", onChain.error());
        } else if (*onChain) {
          highestKnown = hash;
          stoppedAt = i;
          break;
        }
      }
      // Overwritten on the way down, so when the scan stops this is the entry directly above the
      // highest known block.
      lowestUnknown = hash;
    }

    std::optional<DomainHash> result;
    bool done = false;
    // The top entry itself is known, so nothing higher in this locator remains to be searched.
    if (stoppedAt && *stoppedAt == 0) {
      result = locator[0];
      done = true;
    } else if (!stoppedAt) {
      // No entry qualified, so the result stays empty and decideSyncMethod has to choose between a
      // headers proof and no sync.
      done = true;
    } else if (locator.size() == 1) {
      result = highestKnown;
      done = true;
    }

    if (!done) {
      QEL_ASSIGN_OR_RETURN(
          std::vector<DomainHash> zoomed,
          requestChainLocator(lowestUnknown, highestKnown, timing().ShortFlowWait));
      if (!zoomed.empty()) {
        // The reply must span exactly the requested gap, both ends included. Otherwise the next
        // pass could search a different stretch and the narrowing would prove nothing.
        if (zoomed.front() != *lowestUnknown || zoomed.back() != *highestKnown) {
          return protocolerrors::New(
              true, "Expecting the high and low hashes to match the locator bounds");
        }
        ++zoomCount;
        common::Log().Debugf(
            "IBD chain negotiation with peer %s zoomed in (%d) and received %d hashes (%s, %s)",
            peer_->String(), zoomCount, zoomed.size(), zoomed.front(), zoomed.back());
        // Two hashes are just the bounds themselves, so the syncer offers nothing between them and
        // the lower one is the answer.
        if (zoomed.size() == 2) {
          result = highestKnown;
          done = true;
        } else if (static_cast<std::size_t>(zoomCount) > 2 * initialLocatorLength) {
          return protocolerrors::Errorf(true,
                                        "IBD chain negotiation: Number of zoom-in steps %d "
                                        "exceeded the upper bound of 2*%d",
                                        zoomCount, initialLocatorLength);
        } else {
          locator = std::move(zoomed);
        }
      } else {
        // The syncer's chain moved and lost one of the bounds: start over.
        ++restartCount;
        // The counter already includes the current restart, so exactly
        // kMaxChainNegotiationRestarts restarts go through and the next one fails.
        if (restartCount > kMaxChainNegotiationRestarts) {
          return protocolerrors::Errorf(false,
                                        "IBD chain negotiation with syncer %s exceeded restart "
                                        "limit %d",
                                        peer_->String(), restartCount);
        }
        common::Log().Warnf("IBD chain negotiation with syncer %s restarted %d times",
                            peer_->String(), restartCount);
        QEL_ASSIGN_OR_RETURN(
            std::vector<DomainHash> fresh,
            requestChainLocator(std::nullopt, std::nullopt, timing().ShortFlowWait));
        if (fresh.empty()) return emptyLocator();
        common::Log().Infof(
            "IBD chain negotiation with peer %s restarted (%d) and received %d hashes (%s, %s)",
            peer_->String(), restartCount, fresh.size(), fresh.front(), fresh.back());
        // The fresh locator gets its own zoom budget and tip, since later stages download up to
        // that tip. restartCount is kept, which is what ends a negotiation that restarts over and
        // over.
        zoomCount = 0;
        initialLocatorLength = fresh.size();
        syncerTip = fresh.front();
        locator = std::move(fresh);
      }
    }
    if (done) {
      common::Log().Infof("Found highest known syncer chain block %s from peer %s",
                          optionalHashText(result), peer_->String());
      return syncerChain{syncerTip, result};
    }
  }
}

// ---- How to sync ----

Result<bool> handleIBDFlow::isFarHeavier(const DomainBlock& relayBlock) {
  // Compares the relay block with the virtual selected parent on two counts: its blue score must
  // be at least a pruning depth ahead and its blue work strictly greater. With a depth of 1000 and
  // a tip score of 50000, a relay score of 50999 fails and 51000 passes, if the work is greater
  // too.
  auto consensus = dom().Consensus();
  QEL_ASSIGN_OR_RETURN(DomainHash selectedTip, consensus->GetVirtualSelectedParent());
  QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo tipInfo, consensus->GetBlockInfo(selectedTip));
  const std::uint64_t depth = context_.Config().NetParams().PruningDepth();
  const std::uint64_t relayBlueScore = relayBlock.Header->BlueScore();
  // Unsigned, and without wrapping past the top of the range.
  if (tipInfo.BlueScore > std::numeric_limits<std::uint64_t>::max() - depth) return false;
  if (relayBlueScore < tipInfo.BlueScore + depth) return false;
  // Blue work may be absent from the block info; without it there is nothing to compare, and the
  // relay block is not considered heavier.
  if (!tipInfo.BlueWork) return false;
  return relayBlock.Header->BlueWork() > *tipInfo.BlueWork;
}

// Prefers plain headers when the shared block has a body and the pruning point in its chain.
// Otherwise a far heavier relay block leads to the headers proof. Failing that, a shared block
// still allows plain headers, and having none stops the sync.
Result<syncMethod> handleIBDFlow::decideSyncMethod(const DomainBlock& relayBlock,
                                                   const std::optional<DomainHash>& highestKnown) {
  auto consensus = dom().Consensus();
  if (highestKnown) {
    QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(*highestKnown));
    // The pruning point is read again here, so the check holds for the current one even if it
    // moved since the negotiation read it.
    QEL_ASSIGN_OR_RETURN(DomainHash pruningPoint, consensus->PruningPoint());
    QEL_ASSIGN_OR_RETURN(bool pruningPointInChain,
                         consensus->IsInSelectedParentChainOf(pruningPoint, *highestKnown));
    if (info.HasBody() && pruningPointInChain) return syncMethod::kHeaders;
  }
  QEL_ASSIGN_OR_RETURN(bool farHeavier, isFarHeavier(relayBlock));
  if (farHeavier) return syncMethod::kHeadersProof;
  if (!highestKnown) {
    common::Log().Infof("Stopping IBD since IBD from this node will cause a finality conflict");
    return syncMethod::kNone;
  }
  return syncMethod::kHeaders;
}

// ---- Block bodies ----

Result<void> handleIBDFlow::downloadBlockBodies(const DomainHash& highHash) {
  auto consensus = dom().Consensus();
  // Requests bodies in batches, checks each against the hash it was asked for, inserts it and
  // announces it. The order of this list sets both the request order and the order in which
  // replies must arrive.
  QEL_ASSIGN_OR_RETURN(std::vector<DomainHash> hashes,
                       consensus->GetMissingBlockBodyHashes(highHash));
  if (hashes.empty()) {
    common::Log().Debugf("No missing block body hashes found.");
    return Ok();
  }
  QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr lowHeader,
                       consensus->GetBlockHeader(hashes.front()));
  QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr highHeader,
                       consensus->GetBlockHeader(hashes.back()));
  const std::uint64_t lowDAAScore = lowHeader->DAAScore();
  std::uint64_t highDAAScore = highHeader->DAAScore();
  // A single missing body makes both ends equal: a score of 5000 gives a high score of 5001. The
  // progress reporter divides by the difference, so it must not be zero.
  if (highDAAScore <= lowDAAScore) highDAAScore = lowDAAScore + 1;
  ibdProgressReporter progress(lowDAAScore, highDAAScore, "blocks");
  // Starts at the low score so that progress and the final resolve have a usable value even if
  // every body turns out to be a duplicate.
  std::uint64_t highestProcessedDAAScore = lowDAAScore;

  // Read once: a node that is far behind inserts every body without moving
  // the virtual and resolves it at the end, in chunks.
  QEL_ASSIGN_OR_RETURN(bool nearlySynced, consensus->IsNearlySynced());

  // The last batch may be shorter. If the batch size were 100, 250 hashes would go out as 100, 100
  // and 50. A batch is received in full before the next is requested.
  for (std::size_t offset = 0; offset < hashes.size(); offset += kIBDBatchSize) {
    const std::size_t end = std::min(hashes.size(), offset + kIBDBatchSize);
    std::vector<DomainHash> batch(hashes.begin() + static_cast<std::ptrdiff_t>(offset),
                                  hashes.begin() + static_cast<std::ptrdiff_t>(end));
    QEL_RETURN_IF_ERROR(outgoingRoute_->Enqueue(am::NewMsgRequestIBDBlocks(batch)));
    for (const auto& expected : batch) {
      QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                           incomingRoute_->DequeueWithTimeout(timing().FlowWait));
      if (message->Command() != am::CmdIBDBlock) {
        return protocolerrors::Errorf(true,
                                      "received unexpected message type. expected: %s, got: %s",
                                      am::CmdIBDBlock.String(), message->Command().String());
      }
      auto block = std::make_shared<const DomainBlock>(
          am::MsgBlockToDomainBlock(static_cast<const am::MsgIBDBlock&>(*message).MsgBlock));
      const DomainHash hash = domain::consensus::utils::consensushashing::BlockHash(*block);
      // The hash is computed from the received block, so a body that is out of order or was not
      // asked for is caught before insertion.
      if (hash != expected) {
        return protocolerrors::Errorf(true, "expected block %s but got %s", expected.String(),
                                      hash.String());
      }
      // A matching hash does not show that a body came along, since the hash identifies the
      // header. An empty transaction list is therefore rejected separately.
      if (block->Transactions.empty()) {
        return protocolerrors::Errorf(
            true, "sent header of %s block where expected block with body", hash.String());
      }
      auto inserted = consensus->ValidateAndInsertBlock(block, nearlySynced);
      if (!inserted.has_value()) {
        // A duplicate means the block got into the DAG some other way in the meantime. The loop
        // goes on without announcing it and without moving the progress score.
        if (inserted.error().Is(ruleerrors::ErrDuplicateBlock())) {
          common::Log().Debugf("Skipping IBD Block %s as it has already been added to the DAG",
                               hash);
          continue;
        }
        return protocolerrors::ConvertToBanningProtocolErrorIfRuleError(
            inserted.error(), "invalid block %s", hash.String());
      }
      QEL_RETURN_IF_ERROR(context_.OnNewBlock(block));
      highestProcessedDAAScore = block->Header->DAAScore();
    }
    // The whole batch is counted, duplicates included, while the score is that of the last body
    // actually inserted.
    progress.reportProgress(static_cast<int>(batch.size()), highestProcessedDAAScore);
  }

  // Needed only when the insertions left the virtual alone. It must come before the template
  // notice below, so that listeners are told once the virtual has caught up.
  if (!nearlySynced) QEL_RETURN_IF_ERROR(resolveVirtual(highestProcessedDAAScore));
  return context_.OnNewBlockTemplate();
}

Result<void> handleIBDFlow::resolveVirtual(std::uint64_t targetDAAScore) {
  // The callback gets the start and current scores of the virtual, and the target is the last
  // inserted body's score. The percentage is therefore only an estimate for the log and does not
  // affect when resolving ends.
  QEL_RETURN_IF_ERROR(dom().Consensus()->ResolveVirtual(
      [targetDAAScore](std::uint64_t start, std::uint64_t current) {
        common::Log().Infof("Resolving virtual. Estimated progress: %d%%",
                            ResolveVirtualProgressPercent(start, current, targetDAAScore));
      }));
  common::Log().Infof("Resolved virtual");
  return Ok();
}

// ---- Entry ----

Result<void> HandleIBD(IBDContext& context, const std::shared_ptr<Route>& incomingRoute,
                       const std::shared_ptr<Route>& outgoingRoute,
                       const std::shared_ptr<peer::Peer>& p) {
  // The flow object lives on this stack frame and keeps a reference to the context, so the context
  // must outlive the call, which blocks until start() returns.
  handleIBDFlow flow(context, incomingRoute, outgoingRoute, p);
  return flow.start();
}

}  // namespace app::protocol::flows::v5::blockrelay
