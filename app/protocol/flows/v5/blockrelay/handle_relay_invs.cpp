/*
 * Follows one peer's block announcements: fetches the blocks the node lacks, inserts them into the
 * consensus and announces the virtual parents that result. The loop in start() takes a hash from
 * readInv(), fetches the block with requestBlock() and hands it to processBlock(), which either
 * inserts it or returns its missing parents; in that case processOrphan() decides between the
 * orphan pool and a full download. The steps share one queue: announcements that arrive during a
 * wait go to its back, missing ancestors to its front, and readInv() empties it before it reads
 * the route again. An error from a step ends the loop, except for pruned and duplicate blocks,
 * which are skipped.
 */
#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/appmessage/domain_converters.h"
#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/flows/v5/blockrelay/blockrelay.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain.h"
#include "util/txmass/txmass.h"

namespace app::protocol::flows::v5::blockrelay {

namespace {

namespace am = app::appmessage;
namespace ruleerrors = domain::consensus::ruleerrors;
using externalapi::BlockStatus;
using externalapi::DomainBlock;
using externalapi::DomainHash;
using util::errors::Error;
using util::errors::Ok;
using util::errors::Result;

// A space goes before each element but the first, so hashes a and b give "[a b]" and an empty list
// gives "[]".
std::string hashesText(const std::vector<DomainHash>& hashes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); i++) {
    if (i > 0) out += ' ';
    out += hashes[i].String();
  }
  return out + "]";
}

// The flag travels with the hash because it matters twice: readInv() must not count an orphan root
// as announced, and start() exempts it from the merge depth check.
struct invRelayBlock {
  DomainHash Hash;
  // Queued by the flow itself as a missing ancestor of an orphan.
  bool IsOrphanRoot = false;
};

// Takes the hash back out of the node-wide request set however the request
// ends.
class requestedBlockEntry {
 public:
  // Adds nothing to the set itself. The caller must have won the hash through AddIfNotExists
  // first, or the destructor would remove the claim of another flow.
  requestedBlockEntry(flowcontext::SharedRequestedBlocks& set, const DomainHash& hash)
      : set_(set), hash_(hash) {}
  ~requestedBlockEntry() { set_.Remove(hash_); }
  // A copy would remove the hash a second time, perhaps after another flow had claimed it again.
  requestedBlockEntry(const requestedBlockEntry&) = delete;
  requestedBlockEntry& operator=(const requestedBlockEntry&) = delete;

 private:
  // Not owned: the set must outlive this entry, because the destructor still uses it.
  flowcontext::SharedRequestedBlocks& set_;
  const DomainHash hash_;
};

// The state of the relay flow for one peer. The queue and its counter have no lock, so one thread
// must run the flow.
class handleRelayInvsFlow {
 public:
  handleRelayInvsFlow(RelayInvsContext& context, std::shared_ptr<Route> incomingRoute,
                      std::shared_ptr<Route> outgoingRoute, std::shared_ptr<peer::Peer> p)
      : context_(context),
        incomingRoute_(std::move(incomingRoute)),
        outgoingRoute_(std::move(outgoingRoute)),
        peer_(std::move(p)) {}

  // Has no successful end: the loop runs until a step fails, and that error is the result.
  Result<void> start();

 private:
  using BlockPtr = std::shared_ptr<DomainBlock>;

  domain::Domain& dom() { return *context_.Domain(); }
  const domain::dagconfig::Params& params() const { return context_.Config().NetParams(); }
  // Direct blocks on top of the genesis are refused while the network asks
  // for it and the operator did not lift it.
  bool genesisGuardOn() const {
    // Both conditions are needed: the network parameters turn the guard on, and the operator's
    // flag turns it off again.
    return params().DisallowDirectBlocksOnTopOfGenesis &&
           !context_.Config().Flags->AllowSubmitBlockWhenNotSynced;
  }
  Result<bool> hasOnlyGenesis();

  Result<invRelayBlock> readInv();
  // Queues an announcement read while waiting for something else.
  Result<void> enqueueAnnounced(const DomainHash& hash);
  // The block, or none when another flow already requests it.
  Result<BlockPtr> requestBlock(const DomainHash& hash);
  // The missing parents of the block (none when it was inserted).
  Result<std::vector<DomainHash>> processBlock(const BlockPtr& block, const DomainHash& hash);
  // Success only means that the flow may go on. The block may have been pooled, handed to the
  // download flow or skipped.
  Result<void> processOrphan(const BlockPtr& block, const DomainHash& hash);
  Result<bool> isBlockInOrphanResolutionRange(const DomainHash& hash);
  Result<std::vector<DomainHash>> receiveBlockLocator();
  Result<void> addOrphanRootsToQueue(const DomainHash& orphanHash);
  Result<void> relayNewVirtualParents(const std::vector<DomainHash>& oldParents);
  bool withinMassLimit(const DomainBlock& block) const;
  Result<bool> allParentsPresent(const DomainBlock& block);
  Result<void> unorphanLateOrphan(const DomainBlock& block);

  // Held by reference, so the context must outlive the flow.
  RelayInvsContext& context_;
  const std::shared_ptr<Route> incomingRoute_;
  const std::shared_ptr<Route> outgoingRoute_;
  const std::shared_ptr<peer::Peer> peer_;
  // The front is handled next. Announcements are appended, while orphan roots are put in front so
  // that ancestors are fetched before later blocks.
  std::deque<invRelayBlock> invsQueue_;
  // The queue's entries that the peer announced (orphan roots excluded).
  std::size_t announcedInQueue_ = 0;
};

// While the virtual still has the genesis as its selected parent, the node has no chain of its own
// to attach orphans to.
Result<bool> handleRelayInvsFlow::hasOnlyGenesis() {
  QEL_ASSIGN_OR_RETURN(DomainHash selectedParent, dom().Consensus()->GetVirtualSelectedParent());
  return selectedParent == params().GenesisHash;
}

// Queued hashes come first, and the route is read only when there are none. That read passes no
// timeout, unlike the waits for replies, since a peer may have nothing to announce for a long
// time.
Result<invRelayBlock> handleRelayInvsFlow::readInv() {
  if (!invsQueue_.empty()) {
    invRelayBlock inv = invsQueue_.front();
    invsQueue_.pop_front();
    // Must mirror enqueueAnnounced(), which counts announced entries only. Counting down for a
    // root while the counter is 0 would wrap the unsigned value to its maximum, and the next
    // announcement would be refused as over the limit.
    if (!inv.IsOrphanRoot) --announcedInQueue_;
    return inv;
  }
  QEL_ASSIGN_OR_RETURN(am::MessagePtr message, incomingRoute_->Dequeue());
  if (message->Command() != am::CmdInvRelayBlock) {
    // Blocks and locators are read by the methods that asked for them, so at this point only an
    // announcement is expected.
    return protocolerrors::Errorf(true,
                                  "unexpected %s message in the block relay handleRelayInvsFlow "
                                  "while expecting an inv message",
                                  message->Command().String());
  }
  // The cast relies on the command check above. This announcement never enters the queue, so the
  // counter stays as it is.
  return invRelayBlock{static_cast<const am::MsgInvRelayBlock&>(*message).Hash, false};
}

Result<void> handleRelayInvsFlow::enqueueAnnounced(const DomainHash& hash) {
  // Checked before the push, so the counter never exceeds the limit. The callers pass the error
  // on, which ends the flow. Orphan roots are not held to this limit.
  if (announcedInQueue_ >= kMaxQueuedRelayInvs) {
    return protocolerrors::Errorf(false, "block relay queue exceeds %d entries",
                                  kMaxQueuedRelayInvs);
  }
  invsQueue_.push_back(invRelayBlock{hash, false});
  ++announcedInQueue_;
  return Ok();
}

Result<handleRelayInvsFlow::BlockPtr> handleRelayInvsFlow::requestBlock(const DomainHash& hash) {
  auto& requested = context_.GetSharedRequestedBlocks();
  // A true result means the hash was already claimed. This return has to come before the entry
  // below is built, or its destructor would release a claim that belongs to another flow.
  if (requested.AddIfNotExists(hash)) return BlockPtr();
  // From here on every return releases the claim, including timeouts and wrong replies. It also
  // ends on success, before the block is processed.
  requestedBlockEntry entry(requested, hash);

  QEL_RETURN_IF_ERROR(outgoingRoute_->Enqueue(am::NewMsgRequestRelayBlocks({hash})));
  for (;;) {
    // The timeout covers one message, not the whole exchange: each announcement that comes in
    // between starts the wait anew.
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                         incomingRoute_->DequeueWithTimeout(context_.Timing().FlowWait));
    if (message->Command() == am::CmdInvRelayBlock) {
      // The peer may announce blocks before it answers. They are kept for later rounds, since
      // dropping them here would lose them.
      QEL_RETURN_IF_ERROR(
          enqueueAnnounced(static_cast<const am::MsgInvRelayBlock&>(*message).Hash));
      continue;
    }
    if (message->Command() != am::CmdBlock) {
      return protocolerrors::Errorf(true, "unexpected message %s", message->Command().String());
    }
    auto block = std::make_shared<DomainBlock>(
        am::MsgBlockToDomainBlock(static_cast<const am::MsgBlock&>(*message)));
    // The hash is computed from the block received, so a reply counts only when its content
    // matches the request.
    const DomainHash blockHash = domain::consensus::utils::consensushashing::BlockHash(*block);
    if (blockHash != hash) {
      return protocolerrors::Errorf(true, "got unrequested block %s", blockHash.String());
    }
    return block;
  }
}

// Sorts the outcome three ways: an empty list for an inserted block, the missing parents for an
// orphan, and an error for everything else.
Result<std::vector<DomainHash>> handleRelayInvsFlow::processBlock(const BlockPtr& block,
                                                                  const DomainHash& hash) {
  auto inserted = dom().Consensus()->ValidateAndInsertBlock(block, true);
  if (inserted.has_value()) return std::vector<DomainHash>{};
  const Error& err = inserted.error();
  // An error without a rule error inside is a failure of the node, so it is passed on without
  // being turned into a protocol error against the peer.
  if (!protocolerrors::ContainsRuleError(err)) {
    return err.Wrapf("failed to process block %s", hash.String());
  }
  // Missing parents are reported as a rule error too, so they must be picked out before the
  // general rejection below.
  if (const auto* missing = err.As<ruleerrors::ErrMissingParents>()) {
    return missing->MissingParentHashes;
  }
  // A duplicate is expected when several peers relay the same block, so it gets no warning. It is
  // still returned as an error.
  if (!err.Is(ruleerrors::ErrDuplicateBlock())) {
    common::Log().Warnf("Rejected block %s from %s: %s", hash, peer_->String(), err);
  }
  // The rule error stays wrapped inside: start() looks for the pruned and duplicate cases in it
  // and skips those blocks.
  return protocolerrors::Wrapf(true, err, "got invalid block %s from relay", hash.String());
}

// Adds up the transaction masses and stops as soon as the limit is passed. With a limit of 500,
// masses of 300, 150 and 100 give 300, 450 and then 550, which fails; a total of exactly 500
// passes.
bool handleRelayInvsFlow::withinMassLimit(const DomainBlock& block) const {
  const auto& p = params();
  const auto calculator =
      util::txmass::NewCalculator(p.MassPerTxByte, p.MassPerScriptPubKeyByte, p.MassPerSigOp);
  std::uint64_t total = 0;
  for (const auto& tx : block.Transactions) {
    const std::uint64_t mass = calculator.CalculateTransactionMass(*tx);
    // Tests the room left before adding. Otherwise a huge mass could wrap the sum around to a
    // small number that passes the limit.
    if (mass > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += mass;
    if (total > p.MaxBlockMass) return false;
  }
  return true;
}

// Waits for the locator in the same way as requestBlock() waits for a block: announcements are
// queued, and each message gets a fresh timeout.
Result<std::vector<DomainHash>> handleRelayInvsFlow::receiveBlockLocator() {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(am::MessagePtr message,
                         incomingRoute_->DequeueWithTimeout(context_.Timing().FlowWait));
    if (message->Command() == am::CmdInvRelayBlock) {
      QEL_RETURN_IF_ERROR(
          enqueueAnnounced(static_cast<const am::MsgInvRelayBlock&>(*message).Hash));
      continue;
    }
    if (message->Command() != am::CmdBlockLocator) {
      return protocolerrors::Errorf(true, "received unexpected message type. expected: %s, got: %s",
                                    am::CmdBlockLocator.String(), message->Command().String());
    }
    return static_cast<const am::MsgBlockLocator&>(*message).BlockLocatorHashes;
  }
}

// Asks the peer for a locator of the block, bounded by the resolution range, and looks for one
// hash whose block the node knows beyond its header. One match is enough.
Result<bool> handleRelayInvsFlow::isBlockInOrphanResolutionRange(const DomainHash& hash) {
  QEL_RETURN_IF_ERROR(
      outgoingRoute_->Enqueue(am::NewMsgRequestBlockLocator(hash, kOrphanResolutionRange)));
  QEL_ASSIGN_OR_RETURN(std::vector<DomainHash> locator, receiveBlockLocator());
  auto consensus = dom().Consensus();
  for (const auto& locatorHash : locator) {
    QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(locatorHash));
    // An invalid block counts: the peer's chain reaches the known DAG there.
    if (info.Exists && info.BlockStatus != BlockStatus::StatusHeaderOnly) return true;
  }
  // Also reached with an empty locator, so a peer that returns no hashes has its block treated as
  // out of range.
  return false;
}

// The roots are worked out from the orphan pool, so the block must already be in it.
Result<void> handleRelayInvsFlow::addOrphanRootsToQueue(const DomainHash& orphanHash) {
  QEL_ASSIGN_OR_RETURN(flowcontext::OrphanRoots found, context_.GetOrphanRoots(orphanHash));
  if (!found.Found) {
    common::Log().Infof(
        "Orphan block %s was missing from the orphan pool while requesting for its roots. This "
        "probably happened because it was randomly evicted immediately after it was added.",
        orphanHash);
    // Eviction is not an error: the flow goes on with the next hash, and the orphan's ancestors
    // are not requested this time.
    return Ok();
  }
  if (found.Roots.empty()) return Ok();
  common::Log().Infof("Block %s has %d missing ancestors. Adding them to the invs queue...",
                      orphanHash, found.Roots.size());
  for (const auto& root : found.Roots) {
    common::Log().Debugf("Adding block %s missing ancestor %s to the invs queue", orphanHash, root);
  }
  // Pushing to the front reverses the order, so the roots are walked backwards. Roots a, b, c
  // before a queue holding x give a, b, c, x.
  for (auto it = found.Roots.rbegin(); it != found.Roots.rend(); ++it) {
    invsQueue_.push_front(invRelayBlock{*it, true});
  }
  return Ok();
}

// Runs the local checks first, then the round trip for the locator, and touches the pool last.
Result<void> handleRelayInvsFlow::processOrphan(const BlockPtr& block, const DomainHash& hash) {
  // start() made this check before it requested the block. It is repeated because another flow may
  // have pooled the block during that wait.
  if (context_.IsOrphan(hash)) {
    common::Log().Debugf("Skipping orphan processing for block %s because it is already an orphan",
                         hash);
    return Ok();
  }
  // An orphan cannot be validated, but its mass needs no parents: without
  // this check a peer could fill the pool with the largest blocks the wire
  // lets through.
  if (!withinMassLimit(*block)) {
    return protocolerrors::Wrapf(true,
                                 ruleerrors::ErrBlockMassTooHigh().Wrapf(
                                     "block exceeded the mass limit of %d", params().MaxBlockMass),
                                 "got invalid block %s from relay", hash.String());
  }
  QEL_ASSIGN_OR_RETURN(bool inRange, isBlockInOrphanResolutionRange(hash));
  // Too many ancestors may be missing to fetch them one by one, so the block is not pooled but
  // used to trigger a download.
  if (!inRange) {
    common::Log().Debugf(
        "Block %s is out of orphan resolution range. Attempting to start IBD against it.", hash);
    // Dropped when the peer's download flow is busy downloading.
    (void)peer_->IBDRequestChannel()->TrySend(block);
    return Ok();
  }
  // Comes after the range check on purpose: a node that holds only the genesis can still start the
  // download that gets it out of this state.
  if (genesisGuardOn()) {
    QEL_ASSIGN_OR_RETURN(bool onlyGenesis, hasOnlyGenesis());
    if (onlyGenesis) {
      common::Log().Infof(
          "Cannot process orphan %s for a node with only the genesis block. The node needs to IBD "
          "to the recent pruning point before normal operation can resume.",
          hash);
      return Ok();
    }
  }
  // Other flows may have inserted the block while this one waited for the
  // locator.
  auto consensus = dom().Consensus();
  QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(hash));
  if (info.Exists && info.BlockStatus != BlockStatus::StatusHeaderOnly) {
    common::Log().Infof("Ignoring duplicate block %s", hash);
    return Ok();
  }
  common::Log().Debugf("Block %s is within orphan resolution range. Adding it to the orphan set",
                       hash);
  // The block joins the pool before its parents are checked. In the opposite order, a parent
  // inserted between the two steps would be noticed by neither its own unorphaning nor this check.
  context_.AddOrphan(block);
  // When the missing parents went in meanwhile, their unorphaning ran
  // before the block joined the pool and nothing would take it out again:
  // unorphan it here.
  QEL_ASSIGN_OR_RETURN(bool parentsPresent, allParentsPresent(*block));
  if (parentsPresent) return unorphanLateOrphan(*block);
  common::Log().Debugf("Requesting block %s missing ancestors", hash);
  return addOrphanRootsToQueue(hash);
}

// A parent known by its header alone counts as missing, because its body still has to be fetched.
Result<bool> handleRelayInvsFlow::allParentsPresent(const DomainBlock& block) {
  auto consensus = dom().Consensus();
  for (const auto& parent : block.Header->DirectParents()) {
    QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(parent));
    if (!info.Exists || info.BlockStatus == BlockStatus::StatusHeaderOnly) return false;
  }
  return true;
}

Result<void> handleRelayInvsFlow::unorphanLateOrphan(const DomainBlock& block) {
  const auto& parents = block.Header->DirectParents();
  if (parents.empty()) return Ok();
  // All parents are present by now, so any of them can serve as the trigger for unorphaning; the
  // first is taken.
  QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr parentHeader,
                       dom().Consensus()->GetBlockHeader(parents[0]));
  // Carries the header with no transactions, which avoids loading the parent's body. It is enough
  // only as long as unorphaning needs nothing but the header.
  auto parent = std::make_shared<const DomainBlock>(DomainBlock{parentHeader, {}});
  QEL_ASSIGN_OR_RETURN(auto unorphaned, context_.UnorphanBlocks(parent));
  // Each as if it had just been accepted: its own orphans and the mempool.
  for (const auto& inserted : unorphaned) {
    // The first failure returns at once, and the blocks after it are not reported.
    QEL_RETURN_IF_ERROR(context_.OnNewBlock(inserted));
  }
  return Ok();
}

// Compares the virtual's parents with those saved before the insertion. If they were A and B and
// are now B and C, only C is announced. A block that did not become a virtual parent is not
// announced here.
Result<void> handleRelayInvsFlow::relayNewVirtualParents(
    const std::vector<DomainHash>& oldParents) {
  auto consensus = dom().Consensus();
  QEL_ASSIGN_OR_RETURN(externalapi::VirtualInfo newVirtual, consensus->GetVirtualInfo());
  bool relayed = false;
  for (const auto& parent : newVirtual.ParentHashes) {
    if (std::find(oldParents.begin(), oldParents.end(), parent) != oldParents.end()) continue;
    QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(parent));
    // Peers answer an announcement by asking for the block, so a parent without a body must not be
    // announced.
    if (!info.HasBody()) {
      return protocolerrors::Errorf(false, "Virtual parent %s not found", parent.String());
    }
    common::Log().Debugf("Relaying block %s", parent);
    QEL_RETURN_IF_ERROR(context_.Broadcast(am::NewMsgInvBlock(parent)));
    relayed = true;
  }
  // Raised once after all announcements, however many parents are new, and not at all when the
  // parents stayed the same.
  if (relayed) {
    common::Log().Debugf("Virtual %d has new parents, raising new block template event",
                         newVirtual.DAAScore);
    QEL_RETURN_IF_ERROR(context_.OnNewBlockTemplate());
  }
  return Ok();
}

Result<void> handleRelayInvsFlow::start() {
  for (;;) {
    common::Log().Debugf("Waiting for inv");
    QEL_ASSIGN_OR_RETURN(invRelayBlock inv, readInv());
    const DomainHash& hash = inv.Hash;
    common::Log().Debugf("Got relay inv for block %s", hash);

    // Fetched anew in each round, because a finished download may have replaced the active
    // consensus since the last one.
    auto consensus = dom().Consensus();
    QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(hash));
    // A block known by its header alone passes through, since its body is still needed.
    if (info.Exists && info.BlockStatus != BlockStatus::StatusHeaderOnly) {
      if (info.BlockStatus == BlockStatus::StatusInvalid) {
        return protocolerrors::Errorf(true, "sent inv of an invalid block %s", hash.String());
      }
      common::Log().Debugf("Block %s already exists. continuing...", hash);
      continue;
    }

    QEL_ASSIGN_OR_RETURN(bool onlyGenesis, hasOnlyGenesis());
    // The body is already in the pool, so only the search for its missing ancestors is repeated.
    if (context_.IsOrphan(hash)) {
      if (genesisGuardOn() && onlyGenesis) {
        common::Log().Infof(
            "Cannot process orphan %s for a node with only the genesis block. The node needs to "
            "IBD to the recent pruning point before normal operation can resume.",
            hash);
        continue;
      }
      common::Log().Debugf("Block %s is a known orphan. Requesting its missing ancestors", hash);
      QEL_RETURN_IF_ERROR(addOrphanRootsToQueue(hash));
      continue;
    }

    // While a download runs and the node is far behind, announcements are dropped before any
    // request is sent. Near the tip they are handled even during a download.
    if (context_.IsIBDRunning()) {
      QEL_ASSIGN_OR_RETURN(bool nearlySynced, context_.IsNearlySynced());
      if (!nearlySynced) {
        common::Log().Debugf("Got block %s while in IBD and the node is out of sync. Continuing...",
                             hash);
        continue;
      }
    }

    common::Log().Debugf("Requesting block %s", hash);
    QEL_ASSIGN_OR_RETURN(BlockPtr block, requestBlock(hash));
    // Null means that another flow holds the claim on this hash; the block is left to that flow.
    if (!block) {
      common::Log().Debugf("Aborting requesting block %s because it already exists", hash);
      continue;
    }
    if (block->Transactions.empty()) {
      return protocolerrors::Errorf(true, "sent header of %s block where expected block with body",
                                    hash.String());
    }

    if (genesisGuardOn() && !context_.Config().Flags->NetworkFlags.Devnet) {
      const auto& parents = block->Header->DirectParents();
      // Only a block whose sole parent is the genesis is refused here. One that has another parent
      // besides it goes on.
      if (parents.size() == 1 && parents[0] == params().GenesisHash) {
        common::Log().Infof("Cannot process %s because it's a direct child of genesis.", hash);
        continue;
      }
    }

    // A block announced by the peer that cannot outweigh the merge depth
    // root could never be merged; missing ancestors of an orphan are always
    // fetched.
    if (!inv.IsOrphanRoot) {
      QEL_ASSIGN_OR_RETURN(DomainHash mergeRoot, consensus->VirtualMergeDepthRoot());
      // The virtual genesis is a marker and not a real block, so there is no work to compare with.
      if (mergeRoot != domain::consensus::model::VirtualGenesisBlockHash()) {
        QEL_ASSIGN_OR_RETURN(externalapi::BlockHeaderPtr rootHeader,
                             consensus->GetBlockHeader(mergeRoot));
        const auto& blockWork = block->Header->BlueWork();
        const auto& rootWork = rootHeader->BlueWork();
        // Equal work is skipped too: the block has to be strictly heavier than the root.
        if (blockWork <= rootWork) {
          common::Log().Debugf(
              "Block %s has lower blue work than virtual's merge root %s (%s <= %s), hence we "
              "are skipping it",
              hash, mergeRoot, blockWork.ToString(), rootWork.ToString());
          continue;
        }
      }
    }

    common::Log().Debugf("Processing block %s", hash);
    // Must be read before the insertion. Taken afterwards, it would already contain the new
    // parents and nothing would be announced.
    QEL_ASSIGN_OR_RETURN(externalapi::VirtualInfo oldVirtual, consensus->GetVirtualInfo());
    // Kept as a result and not unwrapped at once, because two of its errors must not end the flow.
    auto missing = processBlock(block, hash);
    if (!missing.has_value()) {
      const Error& err = missing.error();
      if (err.Is(ruleerrors::ErrPrunedBlock())) {
        common::Log().Infof("Ignoring pruned block %s", hash);
        continue;
      }
      if (err.Is(ruleerrors::ErrDuplicateBlock())) {
        common::Log().Infof("Ignoring duplicate block %s", hash);
        continue;
      }
      return err;
    }
    if (!missing->empty()) {
      common::Log().Debugf("Block %s is orphan and has missing parents: %s", hash,
                           hashesText(*missing));
      QEL_RETURN_IF_ERROR(processOrphan(block, hash));
      continue;
    }

    // The announcements go out before the node's own handling of the new block, and a failure here
    // skips that handling.
    QEL_RETURN_IF_ERROR(relayNewVirtualParents(oldVirtual.ParentHashes));
    common::Log().Infof("Accepted block %s via relay", hash);
    QEL_RETURN_IF_ERROR(context_.OnNewBlock(block));
  }
}

}  // namespace

Result<void> HandleRelayInvs(RelayInvsContext& context, const std::shared_ptr<Route>& incomingRoute,
                             const std::shared_ptr<Route>& outgoingRoute,
                             const std::shared_ptr<peer::Peer>& p) {
  // The flow lives on the stack of this call, and its unread queue is gone when the call returns.
  handleRelayInvsFlow flow(context, incomingRoute, outgoingRoute, p);
  auto ended = flow.start();
  // Ends the peer's download flow, which waits on it.
  p->IBDRequestChannel()->Close();
  return ended;
}

}  // namespace app::protocol::flows::v5::blockrelay
