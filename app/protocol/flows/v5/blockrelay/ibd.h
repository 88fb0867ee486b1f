#pragma once

// Initial block download: when the relay flow of a peer hands over a block
// that lies too far from the known DAG, the node finds the highest block of
// the peer's selected chain it shares, downloads the headers above it in a
// pipeline, then the missing bodies in batches, and resolves the virtual.
// Only one download runs in the node at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "app/appmessage/message.h"
#include "app/protocol/common/common.h"
#include "app/protocol/peer/peer.h"
#include "domain/consensus/model/externalapi/block.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"

namespace domain {
class Domain;
}

namespace app::protocol::flows::v5::blockrelay {

using infrastructure::network::netadapter::router::Route;
namespace externalapi = domain::consensus::model::externalapi;

// The most hashes a chain locator may hold: it is logarithmic in the DAG's
// size, which never exceeds 2^64.
inline constexpr std::size_t kMaxChainLocatorSize = 64;
// Restarts of the chain negotiation allowed before the syncer is dropped.
inline constexpr int kMaxChainNegotiationRestarts = 32;
// Block bodies asked for in one request.
inline constexpr std::size_t kIBDBatchSize = 99;
// Header messages waiting between the receiving task and the inserting flow.
inline constexpr std::size_t kHeaderPipelineCapacity = 2;

// What the download flow needs of the node-wide flow context.
class IBDContext {
 public:
  virtual ~IBDContext() = default;
  virtual const infrastructure::config::Config& Config() const = 0;
  virtual domain::Domain* Domain() = 0;
  virtual bool IsIBDRunning() const = 0;
  virtual bool IsRecoverableError(const util::errors::Error* err) const = 0;
  virtual util::errors::Result<void> OnNewBlock(
      const std::shared_ptr<const externalapi::DomainBlock>& block) = 0;
  virtual util::errors::Result<void> OnNewBlockTemplate() = 0;
  virtual util::errors::Result<void> OnPruningPointUTXOSetOverride() = 0;
  virtual bool TrySetIBDRunning(const std::shared_ptr<peer::Peer>& p) = 0;
  virtual void UnsetIBDRunning() = 0;
  virtual const common::Timing& Timing() const = 0;
};

// Waits for blocks on the peer's IBD request channel and runs a download for
// each one unless another download runs in the node (the block is then
// dropped). Ends without error when the channel closes (the peer's relay
// flow ended), otherwise with the error that ended a download: a protocol
// error for whatever the syncer got wrong, another error for an internal
// failure. The node's IBD peer is cleared on every way out of a download.
util::errors::Result<void> HandleIBD(IBDContext& context,
                                     const std::shared_ptr<Route>& incomingRoute,
                                     const std::shared_ptr<Route>& outgoingRoute,
                                     const std::shared_ptr<peer::Peer>& p);

// The progress of one download stage, logged only when its whole percentage
// grows, so that a stage writes at most a hundred lines.
class ibdProgressReporter {
 public:
  // REQUIRES: highDAAScore > lowDAAScore.
  ibdProgressReporter(std::uint64_t lowDAAScore, std::uint64_t highDAAScore,
                      std::string objectName);

  // Counts `processedDelta` more objects, the highest of them at
  // `highestProcessedDAAScore`; the range grows when a score lies above it.
  void reportProgress(int processedDelta, std::uint64_t highestProcessedDAAScore);

  std::int64_t LastReportedProgressPercent() const { return lastReportedProgressPercent_; }

 private:
  std::uint64_t lowDAAScore_;
  std::uint64_t highDAAScore_;
  std::string objectName_;
  std::uint64_t totalDAAScoreDifference_;
  std::int64_t lastReportedProgressPercent_ = 0;
  std::int64_t processed_ = 0;
};

// The resolution's progress in whole percent from the virtual's DAA score
// at the start, now and the target: 100 when the target is the start, else
// the signed share of the way covered, clamped to 0..100.
int ResolveVirtualProgressPercent(std::uint64_t start, std::uint64_t current, std::uint64_t target);

}  // namespace app::protocol::flows::v5::blockrelay
