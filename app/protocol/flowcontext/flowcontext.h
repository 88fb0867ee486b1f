#pragma once

// The node-wide state every P2P connection and flow shares: configuration,
// transport, domain, address book and connection manager, the ready peers,
// the peer of the running download, the requests made node-wide and the
// shutdown signal. Flows see it only through their own narrow contexts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/appmessage/message.h"
#include "app/protocol/common/common.h"
#include "app/protocol/flowcontext/propagation.h"
#include "app/protocol/flows/handshake/handshake.h"
#include "app/protocol/flows/v5/addressexchange/addressexchange.h"
#include "app/protocol/flows/v5/ping/ping.h"
#include "app/protocol/peer/peer.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/miningmanager/miningmanager.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/connmanager/connmanager.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"
#include "util/sync/oneshot.h"
#include "util/sync/sync.h"

namespace domain {
class Domain;
}

namespace app::protocol::flowcontext {

namespace externalapi = domain::consensus::model::externalapi;
namespace netadapter = infrastructure::network::netadapter;

// A set of hashes requested from some peer, owned entry by entry by the
// flow that added it.
template <typename Hash>
class sharedRequested {
 public:
  // True when `hash` was already there (nothing changes); false when it
  // was added and the caller now owns it.
  bool AddIfNotExists(const Hash& hash) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    return !set_.insert(hash).second;
  }
  void Remove(const Hash& hash) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    set_.erase(hash);
  }
  template <typename Range>
  void RemoveAll(const Range& hashes) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    for (const auto& hash : hashes) set_.erase(hash);
  }

 private:
  util::sync::Mutex mu_;
  std::unordered_set<Hash> set_ QEL_GUARDED_BY(mu_);
};

class SharedRequestedBlocks : public sharedRequested<externalapi::DomainHash> {
 public:
  template <typename Set>
  void RemoveSet(const Set& hashes) {
    RemoveAll(hashes);
  }
};

class SharedRequestedTransactions : public sharedRequested<externalapi::DomainTransactionID> {
 public:
  void RemoveMany(const std::vector<externalapi::DomainTransactionID>& ids) { RemoveAll(ids); }
};

// The most blocks the orphan pool keeps; one more evicts a random entry.
inline constexpr std::size_t kMaxOrphanBlocks = 600;
// High-priority mempool transactions are revalidated after a new block only
// when strictly more than this has passed since the last revalidation.
inline constexpr util::mstime::Duration kHighPriorityRevalidationInterval =
    std::chrono::seconds(30);

// What GetOrphanRoots found: the missing or header-only ancestors the
// orphan leads to, in breadth-first order; `Found` false when the hash is
// not an orphan (no roots then).
struct OrphanRoots {
  std::vector<externalapi::DomainHash> Roots;
  bool Found = false;
};

// Whether an error is the peer's doing (or none), as opposed to an internal
// failure: none, a closed route, or a protocol error.
bool IsRecoverableError(const util::errors::Error* err);

class FlowContext final : public flows::handshake::HandleHandshakeContext,
                          public flows::v5::ping::SendPingsContext,
                          public flows::v5::addressexchange::AddressExchangeContext {
 public:
  // `domain` and `netAdapter` must outlive the context; the managers may be
  // absent only in tests that do not reach them. `clock` times the
  // transaction ID announcements and the revalidations (null: the system
  // clock).
  FlowContext(
      infrastructure::config::Config cfg, domain::Domain* domain,
      std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
      netadapter::NetAdapter* netAdapter,
      std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
      common::Timing timing = common::ProductionTiming(),
      std::shared_ptr<const util::mstime::Clock> clock = nullptr);
  FlowContext(const FlowContext&) = delete;
  FlowContext& operator=(const FlowContext&) = delete;

  // Fires the shutdown signal.
  void Close() { shutdown_.Fire(); }
  util::sync::OneShotSignal& ShutdownChan() override { return shutdown_; }

  const infrastructure::config::Config& Config() const override { return cfg_; }
  domain::Domain* Domain() override { return domain_; }
  netadapter::NetAdapter& NetAdapter() override { return *netAdapter_; }
  infrastructure::network::addressmanager::AddressManager& AddressManager() override {
    return *addressManager_;
  }
  infrastructure::network::connmanager::ConnectionManager& ConnectionManager() {
    return *connectionManager_;
  }
  const common::Timing& Timing() const override { return timing_; }
  SharedRequestedBlocks& GetSharedRequestedBlocks() { return sharedRequestedBlocks_; }
  SharedRequestedTransactions& GetSharedRequestedTransactions() {
    return sharedRequestedTransactions_;
  }

  // Hooks of the node application, set at start-up before any connection
  // exists and read without a lock afterwards; a later call replaces the
  // earlier hook.
  using ErrorHook = std::function<util::errors::Result<void>()>;
  void SetOnNewBlockTemplateHandler(ErrorHook handler) {
    onNewBlockTemplateHandler_ = std::move(handler);
  }
  void SetOnPruningPointUTXOSetOverrideHandler(ErrorHook handler) {
    onPruningPointUTXOSetOverrideHandler_ = std::move(handler);
  }
  void SetOnTransactionAddedToMempoolHandler(std::function<void()> handler) {
    onTransactionAddedToMempoolHandler_ = std::move(handler);
  }

  // After `block` went into the active consensus with virtual resolution:
  // the orphans it completes are inserted, the mempool drops the
  // transactions of the block and of each unorphaned block (in that order)
  // and, unless a download runs, the IDs of the transactions this made
  // acceptable are queued for announcement (with the still-valid
  // high-priority ones when their revalidation is due). Errors of the
  // consensus, the mempool and the announcement are returned.
  util::errors::Result<void> OnNewBlock(
      const std::shared_ptr<const externalapi::DomainBlock>& block)
      QEL_EXCLUDES(orphansMutex_, rebroadcastMutex_);
  // Drops the cached block template, then runs the template hook (its
  // error returned).
  util::errors::Result<void> OnNewBlockTemplate();
  // Runs the pruning point UTXO set override hook (its error returned).
  util::errors::Result<void> OnPruningPointUTXOSetOverride();
  // A block submitted over RPC: a block without transactions is refused
  // with a protocol error without ban ("cannot add header only block");
  // otherwise it is validated and inserted (the consensus's error returned,
  // a rule error also logged), the template dropped, OnNewBlock run and the
  // block's hash announced to every ready peer.
  util::errors::Result<void> AddBlock(const std::shared_ptr<const externalapi::DomainBlock>& block)
      QEL_EXCLUDES(orphansMutex_, rebroadcastMutex_, peersMutex_);

  // Keeps a block with missing parents (replacing one of the same hash);
  // past kMaxOrphanBlocks a random entry, possibly this one, is evicted.
  void AddOrphan(const std::shared_ptr<const externalapi::DomainBlock>& orphanBlock)
      QEL_EXCLUDES(orphansMutex_);
  bool IsOrphan(const externalapi::DomainHash& hash) const QEL_EXCLUDES(orphansMutex_);
  // Inserts every orphan whose parents `rootBlock` completes, transitively,
  // and returns them in insertion order. An orphan the consensus refuses by
  // rule is dropped (logged); its own orphans stay. Any other consensus
  // error is returned. Holds the orphan lock, then takes the consensus lock.
  util::errors::Result<std::vector<std::shared_ptr<const externalapi::DomainBlock>>> UnorphanBlocks(
      const std::shared_ptr<const externalapi::DomainBlock>& rootBlock) QEL_EXCLUDES(orphansMutex_);
  // The ancestors to ask a peer for so that `orphanHash` can be inserted:
  // breadth first over the pool, every ancestor outside it that the
  // consensus lacks or knows by header only. Consensus errors are returned.
  util::errors::Result<OrphanRoots> GetOrphanRoots(const externalapi::DomainHash& orphanHash) const
      QEL_EXCLUDES(orphansMutex_);

  // A transaction submitted over RPC, inserted with high priority; its ID
  // and those of the orphans it made acceptable are queued for
  // announcement. The mempool's refusal is returned unchanged.
  util::errors::Result<void> AddTransaction(std::shared_ptr<externalapi::DomainTransaction> tx,
                                            bool allowOrphan) QEL_EXCLUDES(peersMutex_);
  // Queues `ids`; the whole queue goes to every ready peer, in inventories
  // of at most kMaxTransactionIDsPerInventory, when the interval has passed
  // since the last sending or a full inventory waits. There is no timer:
  // IDs queued within the interval wait for a later call. A failed sending
  // is returned and leaves what it did not send queued.
  util::errors::Result<void> EnqueueTransactionIDsForPropagation(
      const std::vector<externalapi::DomainTransactionID>& ids) QEL_EXCLUDES(peersMutex_);
  // Runs the transaction-added hook when one is set.
  void OnTransactionAddedToMempool();

  // The active consensus's answer, read afresh.
  util::errors::Result<bool> IsNearlySynced();

  // Fails, wrapping ErrPeerWithSameIDExists, when a ready peer has the same
  // ID; the first one stays.
  util::errors::Result<void> AddToPeers(const std::shared_ptr<peer::Peer>& p) override
      QEL_EXCLUDES(peersMutex_);
  void RemoveFromPeers(const std::shared_ptr<peer::Peer>& p) QEL_EXCLUDES(peersMutex_);
  std::vector<std::shared_ptr<peer::Peer>> Peers() const QEL_EXCLUDES(peersMutex_);
  bool HasPeers() const QEL_EXCLUDES(peersMutex_);
  // Queues `message` for every ready peer; a peer whose outgoing route is
  // full is disconnected and the others still get it.
  util::errors::Result<void> Broadcast(const appmessage::MessagePtr& message)
      QEL_EXCLUDES(peersMutex_);

  bool TrySetIBDRunning(const std::shared_ptr<peer::Peer>& p) QEL_EXCLUDES(ibdPeerMutex_);
  // Fatal when no download runs.
  void UnsetIBDRunning() QEL_EXCLUDES(ibdPeerMutex_);
  bool IsIBDRunning() const QEL_EXCLUDES(ibdPeerMutex_);
  std::shared_ptr<peer::Peer> IBDPeer() const QEL_EXCLUDES(ibdPeerMutex_);

  // The one way a flow's error reaches its connection: logged unless the
  // route closed, fatal unless it is a protocol error or a closed route,
  // and sent on `errChan` only when it is the connection's first.
  void HandleError(const util::errors::Error& err, const std::string& flowName,
                   common::StopCounter& isStopping, common::ErrorChannel& errChan) override;
  bool IsRecoverableError(const util::errors::Error* err) const {
    return flowcontext::IsRecoverableError(err);
  }

  // 1 while some peer is being sent the pruning point and its anticone, so
  // that only one such exchange runs in the node; changed only atomically.
  std::atomic<std::uint32_t>& PruningPointAnticoneBusy() { return pruningPointAnticoneBusy_; }

 private:
  // Queues the IDs of `acceptable` and, when due, of the still-valid
  // high-priority transactions; nothing while a download runs.
  util::errors::Result<void> broadcastTransactionsAfterBlockAdded(
      const domain::miningmanager::MiningManager::Transactions& acceptable)
      QEL_EXCLUDES(rebroadcastMutex_, ibdPeerMutex_, peersMutex_);
  // Takes `hash` out of the pool and inserts it: false (no error) when the
  // consensus refuses it by rule.
  util::errors::Result<bool> unorphanBlock(externalapi::Consensus& consensus,
                                           const externalapi::DomainHash& hash)
      QEL_REQUIRES(orphansMutex_);

  const infrastructure::config::Config cfg_;
  domain::Domain* const domain_;
  const std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager_;
  netadapter::NetAdapter* const netAdapter_;
  const std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager_;
  const common::Timing timing_;
  ErrorHook onNewBlockTemplateHandler_;
  ErrorHook onPruningPointUTXOSetOverrideHandler_;
  std::function<void()> onTransactionAddedToMempoolHandler_;

  SharedRequestedBlocks sharedRequestedBlocks_;
  SharedRequestedTransactions sharedRequestedTransactions_;

  mutable util::sync::SharedMutex ibdPeerMutex_;
  std::shared_ptr<peer::Peer> ibdPeer_ QEL_GUARDED_BY(ibdPeerMutex_);

  mutable util::sync::SharedMutex peersMutex_;
  std::unordered_map<std::string, std::shared_ptr<peer::Peer>> peers_ QEL_GUARDED_BY(peersMutex_);

  const std::shared_ptr<const util::mstime::Clock> clock_;

  // Guards the orphan pool and the generator that picks an eviction.
  mutable util::sync::SharedMutex orphansMutex_;
  std::unordered_map<externalapi::DomainHash, std::shared_ptr<const externalapi::DomainBlock>>
      orphans_ QEL_GUARDED_BY(orphansMutex_);
  std::mt19937_64 evictionRandom_ QEL_GUARDED_BY(orphansMutex_);

  // The queue of transaction IDs waiting to be announced.
  TransactionIDPropagation transactionIDPropagation_;

  // Guards the time of the last revalidation of high-priority transactions;
  // held across the revalidation so that concurrent new blocks do not run
  // it twice. The zero time makes the first new block revalidate.
  util::sync::Mutex rebroadcastMutex_;
  util::mstime::Time lastRebroadcastTime_ QEL_GUARDED_BY(rebroadcastMutex_);

  util::sync::OneShotSignal shutdown_;

  std::atomic<std::uint32_t> pruningPointAnticoneBusy_{0};
};

}  // namespace app::protocol::flowcontext
