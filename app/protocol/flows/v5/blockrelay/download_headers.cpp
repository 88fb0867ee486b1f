// The header download of the download flow: a receiving task reads the
// syncer's header chunks and asks for the next one as soon as it handed a
// chunk over, so that the syncer prepares a chunk while the flow inserts the
// previous one. At most kHeaderPipelineCapacity chunks wait between them.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "app/appmessage/domain_converters.h"
#include "app/protocol/flows/v5/blockrelay/handle_ibd.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "util/channel/channel.h"
#include "util/mstime/duration.h"
#include "util/sync/oneshot.h"
#include "util/sync/sync.h"

namespace app::protocol::flows::v5::blockrelay {

namespace {

namespace am = app::appmessage;
namespace ruleerrors = domain::consensus::ruleerrors;
namespace router = infrastructure::network::netadapter::router;
using externalapi::DomainBlock;
using util::errors::Error;
using util::errors::Ok;
using util::errors::Result;
using HeadersPtr = std::shared_ptr<const am::BlockHeadersMessage>;

// How often a receiving task that waits for the syncer looks at its stop
// signal.
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

// What the flow and its receiving task share. The task owns a reference, so
// the state outlives whichever of the two ends last.
struct headerPipeline {
  explicit headerPipeline(std::size_t capacity) : headers(capacity) {}

  // Chunks handed over; closed by the task after DoneHeaders or an error,
  // and by the flow when it stops early.
  util::channel::Channel<HeadersPtr> headers;
  // The task's error, read by the flow once `headers` is closed and empty.
  util::sync::Mutex mu;
  std::optional<Error> failure QEL_GUARDED_BY(mu);
  // Fired by the flow when it no longer reads: the task ends at its next
  // look instead of waiting for the syncer.
  util::sync::OneShotSignal stop;
  // Fired by the task as its last act.
  util::sync::OneShotSignal finished;

  void fail(Error err) QEL_EXCLUDES(mu) {
    {
      util::sync::MutexLock lock(&mu);
      failure = std::move(err);
    }
    headers.Close();
  }
  std::optional<Error> takeFailure() QEL_EXCLUDES(mu) {
    util::sync::MutexLock lock(&mu);
    return failure;
  }
};

// The next message of `route` within `limit`, or none once `stop` fired. A
// time-out reads as the route's own, over the whole limit.
Result<std::optional<am::MessagePtr>> dequeueUnlessStopped(Route& route,
                                                           util::mstime::Duration limit,
                                                           util::sync::OneShotSignal& stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stop.Fired()) return std::optional<am::MessagePtr>();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return router::ErrTimeout().Wrapf("route '%s' got timeout after %s", route.Name(),
                                        util::mstime::FormatDuration(limit));
    }
    const util::mstime::Duration slice =
        std::min<util::mstime::Duration>(deadline - now, kStopPollInterval);
    auto message = route.DequeueWithTimeout(slice);
    if (message.has_value()) return std::optional<am::MessagePtr>(std::move(*message));
    if (!message.error().Is(router::ErrTimeout())) return message.error();
  }
}

// The one reading of a header message both the task and the flow use.
Result<HeadersPtr> asHeaders(const am::MessagePtr& message) {
  if (message->Command() == am::CmdDoneHeaders) return HeadersPtr();
  if (message->Command() != am::CmdBlockHeaders) {
    return protocolerrors::Errorf(
        true, "received unexpected message type. expected: %s or %s, got: %s",
        am::CmdBlockHeaders.String(), am::CmdDoneHeaders.String(), message->Command().String());
  }
  return std::static_pointer_cast<const am::BlockHeadersMessage>(message);
}

}  // namespace

Result<HeadersPtr> handleIBDFlow::receiveHeaders() {
  QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                       incomingRoute_->DequeueWithTimeout(timing().FlowWait));
  return asHeaders(message);
}

Result<void> handleIBDFlow::processHeader(externalapi::Consensus& consensus,
                                          const am::MsgBlockHeader& header) {
  auto block = std::make_shared<const DomainBlock>(
      DomainBlock{am::BlockHeaderToDomainBlockHeader(header), {}});
  const DomainHash hash = domain::consensus::utils::consensushashing::BlockHash(*block);
  QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus.GetBlockInfo(hash));
  if (info.Exists) {
    common::Log().Debugf("Block header %s is already in the DAG. Skipping...", hash);
    return Ok();
  }
  auto inserted = consensus.ValidateAndInsertBlock(block, false);
  if (inserted.has_value()) return Ok();
  const Error& err = inserted.error();
  if (!protocolerrors::ContainsRuleError(err)) {
    return err.Wrapf("failed to process header %s during IBD", hash.String());
  }
  if (err.Is(ruleerrors::ErrDuplicateBlock())) {
    common::Log().Debugf("Skipping block header %s as it is a duplicate", hash);
    return Ok();
  }
  common::Log().Infof("Rejected block header %s from %s during IBD: %s", hash, peer_->String(),
                      err);
  return protocolerrors::Wrapf(true, err, "got invalid block header %s during IBD", hash.String());
}

Result<void> handleIBDFlow::downloadHeaders(externalapi::Consensus& consensus,
                                            const DomainHash& syncerTip, const DomainHash& lowHash,
                                            const DomainHash& relayHash,
                                            std::uint64_t daaScoreHint) {
  common::Log().Infof("Downloading headers from %s", peer_->String());
  // With the syncer's tip known, only the relay block's past may be missing.
  if (lowHash != syncerTip) {
    QEL_RETURN_IF_ERROR(syncHeadersPipeline(consensus, lowHash, syncerTip, daaScoreHint));
  }
  return fetchMissingRelayPast(consensus, syncerTip, relayHash);
}

Result<void> handleIBDFlow::syncHeadersPipeline(externalapi::Consensus& consensus,
                                                const DomainHash& lowHash,
                                                const DomainHash& syncerTip,
                                                std::uint64_t daaScoreHint) {
  QEL_RETURN_IF_ERROR(outgoingRoute_->Enqueue(am::NewMsgRequstHeaders(lowHash, syncerTip)));
  QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr lowHeader, consensus.GetBlockHeader(lowHash));
  const std::uint64_t lowDAAScore = lowHeader->DAAScore();
  const std::uint64_t highDAAScore = lowDAAScore < daaScoreHint ? daaScoreHint : lowDAAScore + 1;
  ibdProgressReporter progress(lowDAAScore, highDAAScore, "block headers");

  auto pipeline = std::make_shared<headerPipeline>(kHeaderPipelineCapacity);
  common::Spawn()("handleRelayInvsFlow-syncPruningPointFutureHeaders",
                  [pipeline, incoming = incomingRoute_, outgoing = outgoingRoute_, p = peer_,
                   wait = timing().FlowWait] {
                    for (;;) {
                      auto next = dequeueUnlessStopped(*incoming, wait, pipeline->stop);
                      if (!next.has_value()) {
                        pipeline->fail(next.error());
                        break;
                      }
                      if (!next->has_value()) break;  // stopped
                      auto headers = asHeaders(**next);
                      if (!headers.has_value()) {
                        pipeline->fail(headers.error());
                        break;
                      }
                      if (!*headers) {
                        pipeline->headers.Close();
                        break;
                      }
                      if ((*headers)->BlockHeaders.empty()) {
                        pipeline->fail(protocolerrors::Errorf(
                            true, "Received an empty headers message from peer %s", p->String()));
                        break;
                      }
                      // Waits while the flow still inserts the chunks before it; false
                      // once the flow stopped reading.
                      if (!pipeline->headers.Send(std::move(*headers))) break;
                      auto requested = outgoing->Enqueue(am::NewMsgRequestNextHeaders());
                      if (!requested.has_value()) {
                        pipeline->fail(requested.error());
                        break;
                      }
                    }
                    pipeline->finished.Fire();
                  });

  auto processChunks = [&]() -> Result<void> {
    for (;;) {
      auto chunk = pipeline->headers.Receive();
      if (!chunk) {
        if (auto failure = pipeline->takeFailure()) return *failure;
        return Ok();
      }
      for (const auto& header : (*chunk)->BlockHeaders) {
        QEL_RETURN_IF_ERROR(processHeader(consensus, header));
      }
      progress.reportProgress(static_cast<int>((*chunk)->BlockHeaders.size()),
                              (*chunk)->BlockHeaders.back().DAAScore);
    }
  };
  auto processed = processChunks();
  // However the download ended, the receiving task ends before the flow
  // goes on: nothing of it stays waiting on the syncer or on this flow.
  pipeline->stop.Fire();
  pipeline->headers.Close();
  pipeline->finished.Wait();
  return processed;
}

Result<void> handleIBDFlow::fetchMissingRelayPast(externalapi::Consensus& consensus,
                                                  const DomainHash& syncerTip,
                                                  const DomainHash& relayHash) {
  QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo relayInfo, consensus.GetBlockInfo(relayHash));
  if (!relayInfo.Exists) {
    QEL_RETURN_IF_ERROR(outgoingRoute_->Enqueue(am::NewMsgRequestAnticone(syncerTip, relayHash)));
    QEL_ASSIGN_OR_RETURN(HeadersPtr chunk, receiveHeaders());
    if (!chunk) {
      return protocolerrors::Errorf(
          true, "Expected one anticone header chunk for past(%s) cap anticone(%s) but got zero",
          relayHash.String(), syncerTip.String());
    }
    QEL_ASSIGN_OR_RETURN(HeadersPtr done, receiveHeaders());
    if (done) {
      return protocolerrors::Errorf(
          true, "Expected only one anticone header chunk for past(%s) cap anticone(%s)",
          relayHash.String(), syncerTip.String());
    }
    for (const auto& header : chunk->BlockHeaders) {
      QEL_RETURN_IF_ERROR(processHeader(consensus, header));
    }
  }
  QEL_ASSIGN_OR_RETURN(relayInfo, consensus.GetBlockInfo(relayHash));
  if (!relayInfo.Exists) {
    return protocolerrors::Errorf(
        true, "did not receive relayBlockHash block %s from peer %s during block download",
        relayHash.String(), peer_->String());
  }
  return Ok();
}

}  // namespace app::protocol::flows::v5::blockrelay
