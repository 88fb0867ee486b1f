#pragma once

// The node-wide state every P2P connection and flow shares: configuration,
// transport, domain, address book and connection manager, the ready peers,
// the peer of the running download, the requests made node-wide and the
// shutdown signal. Flows see it only through their own narrow contexts.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/appmessage/message.h"
#include "app/protocol/common/common.h"
#include "app/protocol/flows/handshake/handshake.h"
#include "app/protocol/flows/v5/addressexchange/addressexchange.h"
#include "app/protocol/flows/v5/ping/ping.h"
#include "app/protocol/peer/peer.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/connmanager/connmanager.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "util/errors/errors.h"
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

// Whether an error is the peer's doing (or none), as opposed to an internal
// failure: none, a closed route, or a protocol error.
bool IsRecoverableError(const util::errors::Error* err);

class FlowContext final : public flows::handshake::HandleHandshakeContext,
                          public flows::v5::ping::SendPingsContext,
                          public flows::v5::addressexchange::AddressExchangeContext {
 public:
  // `domain` and `netAdapter` must outlive the context; the managers may be
  // absent only in tests that do not reach them.
  FlowContext(
      infrastructure::config::Config cfg, domain::Domain* domain,
      std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
      netadapter::NetAdapter* netAdapter,
      std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
      common::Timing timing = common::ProductionTiming());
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

 private:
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

  util::sync::OneShotSignal shutdown_;
};

}  // namespace app::protocol::flowcontext
