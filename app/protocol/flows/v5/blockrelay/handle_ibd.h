#pragma once

// Inside the download flow: its state and the stages the sources of this
// module share (negotiation and bodies, the header pipeline, the download
// from a pruning point proof). Not for use outside the module.

#include <memory>
#include <optional>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flows/v5/blockrelay/ibd.h"
#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/consensus/model/externalapi/hash.h"

namespace app::protocol::flows::v5::blockrelay {

using externalapi::DomainHash;

// How the node catches up with the syncer.
enum class syncMethod {
  kNone,         // not at all: it would cause a finality conflict
  kHeaders,      // headers from the highest shared chain block
  kHeadersProof  // a new consensus from the syncer's pruning point proof
};

// The end of a download from a pruning point proof.
enum class headersProofOutcome {
  kCommitted,  // the new consensus replaced the active one
  kAbandoned   // the pruning point UTXO set was not obtained; nothing changed
};

// What the chain negotiation found: the syncer's headers selected tip and
// the highest block of its chain that the node knows with its own pruning
// point in its selected chain (none when there is no such block).
struct syncerChain {
  DomainHash SyncerTip;
  std::optional<DomainHash> HighestKnown;
};

class handleIBDFlow {
 public:
  handleIBDFlow(IBDContext& context, std::shared_ptr<Route> incomingRoute,
                std::shared_ptr<Route> outgoingRoute, std::shared_ptr<peer::Peer> p);

  util::errors::Result<void> start();

  // The headers from `lowHash` up to the syncer's tip into `consensus`
  // through the two-task pipeline, then the relay block's missing past.
  util::errors::Result<void> downloadHeaders(externalapi::Consensus& consensus,
                                             const DomainHash& syncerTip, const DomainHash& lowHash,
                                             const DomainHash& relayHash,
                                             std::uint64_t daaScoreHint);

  // A new consensus built from the syncer's pruning point proof, committed
  // in place of the active one or dropped.
  util::errors::Result<headersProofOutcome> ibdWithHeadersProof(const DomainHash& syncerTip,
                                                                const DomainHash& relayHash,
                                                                std::uint64_t daaScoreHint);

 private:
  using BlockPtr = std::shared_ptr<externalapi::DomainBlock>;

  domain::Domain& dom() { return *context_.Domain(); }
  const common::Timing& timing() const { return context_.Timing(); }

  util::errors::Result<void> runIBDIfNotRunning(const BlockPtr& block);
  util::errors::Result<void> syncUpTo(const externalapi::DomainBlock& block,
                                      const DomainHash& relayHash);

  util::errors::Result<syncerChain> negotiateSyncerChain();
  util::errors::Result<std::vector<DomainHash>> requestChainLocator(
      const std::optional<DomainHash>& highHash, const std::optional<DomainHash>& lowHash,
      util::mstime::Duration timeout);
  util::errors::Result<syncMethod> decideSyncMethod(const externalapi::DomainBlock& relayBlock,
                                                    const std::optional<DomainHash>& highestKnown);
  util::errors::Result<bool> isFarHeavier(const externalapi::DomainBlock& relayBlock);

  // A headers message, or null for DoneHeaders, waiting at most FlowWait.
  util::errors::Result<std::shared_ptr<const appmessage::BlockHeadersMessage>> receiveHeaders();
  util::errors::Result<void> processHeader(externalapi::Consensus& consensus,
                                           const appmessage::MsgBlockHeader& header);
  util::errors::Result<void> syncHeadersPipeline(externalapi::Consensus& consensus,
                                                 const DomainHash& lowHash,
                                                 const DomainHash& syncerTip,
                                                 std::uint64_t daaScoreHint);
  util::errors::Result<void> fetchMissingRelayPast(externalapi::Consensus& consensus,
                                                   const DomainHash& syncerTip,
                                                   const DomainHash& relayHash);

  // The stages of the download from a pruning point proof, all into the
  // staging consensus. True once the pruning point UTXO set is imported;
  // false when the syncer's pruning point moved on meanwhile.
  util::errors::Result<bool> downloadHeadersAndPruningUTXOSet(const DomainHash& syncerTip,
                                                              const DomainHash& relayHash,
                                                              std::uint64_t daaScoreHint);
  // The proof's pruning point, once the proof is valid against the active
  // consensus and applied to the staging one.
  util::errors::Result<DomainHash> syncAndValidatePruningPointProof(
      externalapi::Consensus& staging);
  util::errors::Result<void> downloadPruningPointsAndAnticone(externalapi::Consensus& staging,
                                                              const DomainHash& pruningPoint);
  util::errors::Result<void> validateAndInsertPruningPoints(externalapi::Consensus& staging,
                                                            const DomainHash& pruningPoint);
  // The next block with trusted data, or null for DoneBlocksWithTrustedData.
  util::errors::Result<std::shared_ptr<const appmessage::MsgBlockWithTrustedDataV4>>
  receiveBlockWithTrustedData();
  util::errors::Result<void> processBlockWithTrustedData(
      externalapi::Consensus& staging, const appmessage::MsgBlockWithTrustedDataV4& block,
      const appmessage::MsgTrustedData& trustedData);
  util::errors::Result<void> validateStagingTimestamps(externalapi::Consensus& staging);
  util::errors::Result<bool> syncPruningPointUTXOSet(externalapi::Consensus& staging,
                                                     const DomainHash& pruningPoint);
  util::errors::Result<bool> fetchMissingUTXOSet(externalapi::Consensus& staging,
                                                 const DomainHash& pruningPoint);
  util::errors::Result<bool> receiveAndInsertPruningPointUTXOSet(externalapi::Consensus& staging,
                                                                 const DomainHash& pruningPoint);

  util::errors::Result<void> downloadBlockBodies(const DomainHash& highHash);
  util::errors::Result<void> resolveVirtual(std::uint64_t targetDAAScore);

  IBDContext& context_;
  const std::shared_ptr<Route> incomingRoute_;
  const std::shared_ptr<Route> outgoingRoute_;
  const std::shared_ptr<peer::Peer> peer_;
  // Whether the current download reached its end.
  bool succeeded_ = false;
};

}  // namespace app::protocol::flows::v5::blockrelay
