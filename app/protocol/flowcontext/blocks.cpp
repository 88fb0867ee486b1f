// What the node does after a block entered the consensus, wherever it came
// from, and the pool of blocks that wait for their parents.

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain.h"

namespace app::protocol::flowcontext {

namespace {

using externalapi::DomainBlock;
using externalapi::DomainHash;
using BlockPtr = std::shared_ptr<const DomainBlock>;
namespace consensushashing = domain::consensus::utils::consensushashing;
namespace ruleerrors = domain::consensus::ruleerrors;

// Tells a block that breaks the rules from a failure of the node itself. AddBlock warns about the
// first kind only, and unorphanBlock swallows the first kind but returns the second.
bool isRuleError(const util::errors::Error& err) {
  return err.As<ruleerrors::RuleError>() != nullptr;
}

// A block the consensus has with its body; a header-only block still needs
// its body from a peer before its children can go in.
util::errors::Result<bool> isPresent(externalapi::Consensus& consensus, const DomainHash& hash) {
  QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus.GetBlockInfo(hash));
  return info.Exists && info.BlockStatus != externalapi::BlockStatus::StatusHeaderOnly;
}

// "[<hash> <hash> ...]".
std::string hashList(const std::vector<DomainHash>& hashes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); i++) {
    if (i > 0) out += ' ';
    out += hashes[i].String();
  }
  out += ']';
  return out;
}

const externalapi::BlockLevelParents& parentsOf(const DomainBlock& block) {
  return block.Header->DirectParents();
}

// Appends to `queue` every orphan with `parent` among its parents that is
// not queued yet.
template <typename Pool>
void queueOrphanChildren(const Pool& orphans, const DomainHash& parent,
                         std::deque<DomainHash>& queue, std::unordered_set<DomainHash>& queued) {
  // Walks the whole pool, as no index leads from a parent to its children. The cap on the pool's
  // size bounds the cost.
  for (const auto& [hash, orphan] : orphans) {
    const auto& parents = parentsOf(*orphan);
    if (std::find(parents.begin(), parents.end(), parent) == parents.end()) continue;
    // The insert is true only for a hash not yet in `queued`, which keeps an orphan with two
    // arriving parents from standing in the queue twice.
    if (queued.insert(hash).second) queue.push_back(hash);
  }
}

}  // namespace

// Expects the block to be in the consensus already, since its orphans are inserted only if their
// parents are found there. The orphans go in first, then the mining manager hears of all the
// blocks, and last the transactions that became acceptable are announced.
util::errors::Result<void> FlowContext::OnNewBlock(const BlockPtr& block) {
  const std::string hash = consensushashing::BlockHash(*block).String();
  common::Log().Tracef("OnNewBlock start for block %s", hash);
  // The destructor logs the end on every way out, including the early returns hidden in the QEL_
  // macros.
  struct traceEnd {
    const std::string& hash;
    ~traceEnd() { common::Log().Tracef("OnNewBlock end for block %s", hash); }
  } end{hash};

  QEL_ASSIGN_OR_RETURN(std::vector<BlockPtr> unorphaned, UnorphanBlocks(block));
  common::Log().Debugf("OnNewBlock: block %s unorphaned %d blocks", hash, unorphaned.size());

  // The new block comes first and the unorphaned ones follow in insertion order, so the mining
  // manager sees parents before children.
  std::vector<BlockPtr> newBlocks;
  newBlocks.reserve(unorphaned.size() + 1);
  newBlocks.push_back(block);
  newBlocks.insert(newBlocks.end(), unorphaned.begin(), unorphaned.end());

  domain::miningmanager::MiningManager::Transactions acceptable;
  for (const auto& newBlock : newBlocks) {
    common::Log().Debugf("OnNewBlock: passing block %s transactions to mining manager",
                         consensushashing::BlockHash(*newBlock).String());
    QEL_ASSIGN_OR_RETURN(
        auto accepted, domain_->MiningManager().HandleNewBlockTransactions(newBlock->Transactions));
    acceptable.insert(acceptable.end(), std::make_move_iterator(accepted.begin()),
                      std::make_move_iterator(accepted.end()));
  }
  return broadcastTransactionsAfterBlockAdded(acceptable);
}

util::errors::Result<void> FlowContext::broadcastTransactionsAfterBlockAdded(
    const domain::miningmanager::MiningManager::Transactions& acceptable) {
  // A download inserts blocks by the thousand; what they free in the
  // mempool is announced once the node has caught up.
  if (IsIBDRunning()) return util::errors::Ok();

  std::vector<externalapi::DomainTransactionID> ids;
  ids.reserve(acceptable.size());
  for (const auto& tx : acceptable) ids.push_back(consensushashing::TransactionID(*tx));

  {
    // Held from the time check to the time update, so two blocks arriving together cannot both
    // revalidate in one interval.
    util::sync::MutexLock lock(&rebroadcastMutex_);
    // Strictly greater: a block exactly one interval after the last revalidation does not start
    // another.
    if (clock_->Now().Sub(lastRebroadcastTime_) > kHighPriorityRevalidationInterval) {
      QEL_ASSIGN_OR_RETURN(auto stillValid,
                           domain_->MiningManager().RevalidateHighPriorityTransactions());
      for (const auto& tx : stillValid) ids.push_back(consensushashing::TransactionID(*tx));
      // Set only after success. A failed revalidation returns above and leaves the old time, so
      // the next block tries again.
      lastRebroadcastTime_ = clock_->Now();
    }
  }
  // Runs even with an empty list, because a queueing call is also what sends IDs still waiting
  // from earlier calls.
  return EnqueueTransactionIDsForPropagation(ids);
}

// The old template is dropped before the handler runs, so whoever the handler tells cannot be
// served the stale one. Without a handler the template is still dropped.
util::errors::Result<void> FlowContext::OnNewBlockTemplate() {
  domain_->MiningManager().ClearBlockTemplate();
  if (!onNewBlockTemplateHandler_) return util::errors::Ok();
  return onNewBlockTemplateHandler_();
}

util::errors::Result<void> FlowContext::OnPruningPointUTXOSetOverride() {
  if (!onPruningPointUTXOSetOverrideHandler_) return util::errors::Ok();
  return onPruningPointUTXOSetOverrideHandler_();
}

// The order matters: insertion, then the template, then orphans and mempool, and the announcement
// last. An error after the insertion is returned although the block is in the consensus, and the
// block is then not announced.
util::errors::Result<void> FlowContext::AddBlock(const BlockPtr& block) {
  if (block->Transactions.empty()) {
    return protocolerrors::New(false, "cannot add header only block");
  }
  const DomainHash hash = consensushashing::BlockHash(*block);
  auto inserted = domain_->Consensus()->ValidateAndInsertBlock(block, true);
  if (!inserted.has_value()) {
    if (isRuleError(inserted.error())) {
      common::Log().Warnf("Validation failed for block %s: %s", hash.String(),
                          inserted.error().Message());
    }
    return inserted.error();
  }
  // Whether or not the virtual's parents changed, a miner submitting a
  // block wants a template on top of it.
  QEL_RETURN_IF_ERROR(OnNewBlockTemplate());
  QEL_RETURN_IF_ERROR(OnNewBlock(block));
  return Broadcast(appmessage::NewMsgInvBlock(hash));
}

void FlowContext::AddOrphan(const BlockPtr& orphanBlock) {
  const DomainHash hash = consensushashing::BlockHash(*orphanBlock);
  {
    util::sync::WriterMutexLock lock(&orphansMutex_);
    // A block already in the pool replaces its own entry, so a repeated block does not grow the
    // pool and evicts nothing.
    orphans_.insert_or_assign(hash, orphanBlock);
    // Checked after the insertion, so the pool holds one entry too many for a moment and the new
    // block itself can be the one evicted.
    if (orphans_.size() > kMaxOrphanBlocks) {
      common::Log().Debugf("Orphan collection size exceeded. Evicting a random orphan");
      // A peer that floods the pool cannot choose which orphans survive.
      std::uniform_int_distribution<std::size_t> pick(0, orphans_.size() - 1);
      // The distribution includes both ends, hence size - 1 above: the pick always lands on an
      // entry and not on end().
      auto victim = std::next(orphans_.begin(), static_cast<std::ptrdiff_t>(pick(evictionRandom_)));
      // Copied to text before the erase, which destroys the key the iterator points at.
      const std::string evicted = victim->first.String();
      orphans_.erase(victim);
      common::Log().Debugf("Evicted %s from the orphan collection", evicted);
    }
  }
  common::Log().Infof("Received a block with missing parents, adding to orphan pool: %s",
                      hash.String());
}

bool FlowContext::IsOrphan(const DomainHash& hash) const {
  util::sync::ReaderMutexLock lock(&orphansMutex_);
  return orphans_.contains(hash);
}

// Works breadth first from the children of `rootBlock` and returns what it inserted, in order.
// With A and B waiting for the root and C for both, the queue starts as A, B; inserting A adds C,
// inserting B finds C already queued, and C then has both parents. The write lock is held
// throughout, consensus calls included, because unorphanBlock changes the pool.
util::errors::Result<std::vector<BlockPtr>> FlowContext::UnorphanBlocks(const BlockPtr& rootBlock) {
  util::sync::WriterMutexLock lock(&orphansMutex_);
  auto consensus = domain_->Consensus();

  std::deque<DomainHash> queue;
  std::unordered_set<DomainHash> queued;
  queueOrphanChildren(orphans_, consensushashing::BlockHash(*rootBlock), queue, queued);

  std::vector<BlockPtr> unorphaned;
  while (!queue.empty()) {
    const DomainHash hash = queue.front();
    auto found = orphans_.find(hash);
    // Queued hashes come from the pool under this same lock, and an entry leaves the pool only
    // after its hash left the queue, so a miss means that this rule was broken.
    if (found == orphans_.end()) {
      return util::errors::Error::Newf("attempted to unorphan a non-orphan block %s",
                                       hash.String());
    }
    // A copy of the pointer, not a reference into the pool: unorphanBlock erases the entry, and
    // the block is still needed for the result.
    const BlockPtr orphan = found->second;
    const auto& parents = parentsOf(*orphan);
    common::Log().Debugf("Considering to unorphan block %s with parents %s", hash.String(),
                         hashList(parents));
    bool canBeUnorphaned = true;
    for (const auto& parent : parents) {
      QEL_ASSIGN_OR_RETURN(bool present, isPresent(*consensus, parent));
      if (!present) {
        common::Log().Debugf(
            "Cannot unorphan block %s. It's missing at least the following parent: %s",
            hash.String(), parent.String());
        canBeUnorphaned = false;
        break;
      }
    }
    // It leaves the queue either way; a block still waiting for another
    // parent is queued again when that parent is unorphaned.
    queue.pop_front();
    // Without this erase a block that was considered too early could not be queued again when its
    // last parent goes in.
    queued.erase(hash);
    if (!canBeUnorphaned) continue;
    QEL_ASSIGN_OR_RETURN(bool inserted, unorphanBlock(*consensus, hash));
    // A block refused by rule is not a parent to anyone, so its children are not queued.
    if (!inserted) continue;
    unorphaned.push_back(orphan);
    queueOrphanChildren(orphans_, hash, queue, queued);
  }
  return unorphaned;
}

// The caller must hold orphansMutex_ for writing. True means inserted, false means refused by a
// rule, and an error means that the consensus itself failed.
util::errors::Result<bool> FlowContext::unorphanBlock(externalapi::Consensus& consensus,
                                                      const DomainHash& hash) {
  auto found = orphans_.find(hash);
  if (found == orphans_.end()) {
    return util::errors::Error::Newf("attempted to unorphan a non-orphan block %s", hash.String());
  }
  const BlockPtr orphan = found->second;
  // Erased before the insertion, so the block leaves the pool whatever the consensus answers. The
  // pointer copied above keeps it alive.
  orphans_.erase(found);
  auto inserted = consensus.ValidateAndInsertBlock(orphan, true);
  if (!inserted.has_value()) {
    if (!isRuleError(inserted.error())) return inserted.error();
    // The block is gone for good; its own orphans stay until evicted.
    common::Log().Warnf("Validation failed for orphan block %s: %s", hash.String(),
                        inserted.error().Message());
    return false;
  }
  common::Log().Infof("Unorphaned block %s", hash.String());
  return true;
}

// Climbs from the orphan through its waiting ancestors to the first blocks outside the pool, and
// returns those that the consensus lacks or knows by header only. These are the blocks to ask a
// peer for.
util::errors::Result<OrphanRoots> FlowContext::GetOrphanRoots(const DomainHash& orphanHash) const {
  infrastructure::logger::ScopedExecutionTime timing(common::Log(), "GetOrphanRoots");
  util::sync::ReaderMutexLock lock(&orphansMutex_);
  // Found stays false, which tells "not an orphan" from an orphan whose missing parents have
  // arrived meanwhile: that one has Found true and no roots.
  if (!orphans_.contains(orphanHash)) return OrphanRoots{};
  auto consensus = domain_->Consensus();

  OrphanRoots result;
  result.Found = true;
  std::deque<DomainHash> queue{orphanHash};
  // Marks hashes when they are queued, so an ancestor reached by several paths is expanded once
  // and a root is listed once.
  std::unordered_set<DomainHash> visited{orphanHash};
  while (!queue.empty()) {
    const DomainHash current = queue.front();
    queue.pop_front();
    auto orphan = orphans_.find(current);
    // An orphan is never a root itself; its parents take its place in the queue.
    if (orphan != orphans_.end()) {
      for (const auto& parent : parentsOf(*orphan->second)) {
        if (visited.insert(parent).second) queue.push_back(parent);
      }
      continue;
    }
    QEL_ASSIGN_OR_RETURN(externalapi::BlockInfo info, consensus->GetBlockInfo(current));
    if (info.Exists && info.BlockStatus != externalapi::BlockStatus::StatusHeaderOnly) {
      common::Log().Debugf(
          "Block %s was skipped when checking for orphan roots: exists: %s, status: %s",
          current.String(), info.Exists ? "true" : "false", externalapi::String(info.BlockStatus));
      continue;
    }
    result.Roots.push_back(current);
  }
  return result;
}

}  // namespace app::protocol::flowcontext
