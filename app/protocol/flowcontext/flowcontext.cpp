/*
 * Keeps the table of ready peers and the single download slot, and turns flow errors into a log
 * line, a fatal stop or one message to the connection. A peer enters the table through AddToPeers,
 * is reached by Broadcast and leaves through RemoveFromPeers. The table and the slot have separate
 * mutexes, and no method here holds both. TrySetIBDRunning must return true before UnsetIBDRunning
 * is called.
 */
#include "app/protocol/flowcontext/flowcontext.h"

#include <string>
#include <utility>

#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/domain.h"
#include "infrastructure/network/netadapter/router/route.h"

namespace app::protocol::flowcontext {

namespace {

using util::errors::Error;
namespace router = infrastructure::network::netadapter::router;

// Ping time-outs are expected often enough to need no stack in the log.
const std::string& separator() {
  static const std::string line(52, '=');
  return line;
}

}  // namespace

// HandleError makes the same two tests on its own, so a new recoverable kind has to be added in
// both places.
bool IsRecoverableError(const Error* err) {
  if (err == nullptr) return true;
  return err->Is(router::ErrRouteClosed()) || err->As<protocolerrors::ProtocolError>() != nullptr;
}

// Members are initialised in the order the class declares them, which puts clock_ before
// transactionIDPropagation_, so the queue gets a clock that is already set.
FlowContext::FlowContext(
    infrastructure::config::Config cfg, domain::Domain* domain,
    std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
    netadapter::NetAdapter* netAdapter,
    std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
    common::Timing timing, std::shared_ptr<const util::mstime::Clock> clock)
    : cfg_(std::move(cfg)),
      domain_(domain),
      addressManager_(std::move(addressManager)),
      netAdapter_(netAdapter),
      connectionManager_(std::move(connectionManager)),
      timing_(timing),
      clock_(clock ? std::move(clock) : util::mstime::SystemClock()),
      evictionRandom_(std::random_device{}()),
      transactionIDPropagation_(clock_, [this](std::vector<externalapi::DomainTransactionID> ids) {
        // Broadcast takes peersMutex_, so whoever triggers a sending must not hold it.
        return Broadcast(appmessage::NewMsgInvTransaction(std::move(ids)));
      }) {}

util::errors::Result<bool> FlowContext::IsNearlySynced() {
  return domain_->Consensus()->IsNearlySynced();
}

util::errors::Result<void> FlowContext::AddToPeers(const std::shared_ptr<peer::Peer>& p) {
  const auto id = p->ID();
  QEL_CHECK(id.has_value(), "a peer without ID cannot be ready");
  const std::string key = id->String();
  // The lookup and the insertion share one writer lock; otherwise two connections with the same ID
  // could both find the key free.
  util::sync::WriterMutexLock lock(&peersMutex_);
  if (peers_.contains(key)) {
    return common::ErrPeerWithSameIDExists().Wrapf("peer with ID %s already exists", key);
  }
  peers_.emplace(key, p);
  return util::errors::Ok();
}

void FlowContext::RemoveFromPeers(const std::shared_ptr<peer::Peer>& p) {
  const auto id = p->ID();
  // AddToPeers insists on an ID, so a peer without one was never in the table.
  if (!id) return;
  util::sync::WriterMutexLock lock(&peersMutex_);
  auto it = peers_.find(id->String());
  // Only this record: a duplicate refused under the same ID must not remove
  // the peer that holds it.
  if (it != peers_.end() && it->second == p) peers_.erase(it);
}

std::vector<std::shared_ptr<peer::Peer>> FlowContext::Peers() const {
  util::sync::ReaderMutexLock lock(&peersMutex_);
  std::vector<std::shared_ptr<peer::Peer>> out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_) out.push_back(p);
  return out;
}

bool FlowContext::HasPeers() const {
  util::sync::ReaderMutexLock lock(&peersMutex_);
  return !peers_.empty();
}

util::errors::Result<void> FlowContext::Broadcast(const appmessage::MessagePtr& message) {
  std::vector<std::shared_ptr<netadapter::NetConnection>> connections;
  {
    // The lock covers only the copying of connections, so the table stays usable during the
    // sending. A peer removed in between may still be sent the message.
    util::sync::ReaderMutexLock lock(&peersMutex_);
    connections.reserve(peers_.size());
    for (const auto& [key, p] : peers_) connections.push_back(p->Connection());
  }
  return netAdapter_->P2PBroadcast(connections, message);
}

bool FlowContext::TrySetIBDRunning(const std::shared_ptr<peer::Peer>& p) {
  {
    // Testing and setting under one lock lets only one of several concurrent callers get true.
    util::sync::WriterMutexLock lock(&ibdPeerMutex_);
    if (ibdPeer_) return false;
    ibdPeer_ = p;
  }
  common::Log().Infof("IBD started with peer %s", p->String());
  return true;
}

void FlowContext::UnsetIBDRunning() {
  util::sync::WriterMutexLock lock(&ibdPeerMutex_);
  if (!ibdPeer_)
    util::errors::Fatal("attempted to unset isInIBD when it was not set to begin with");
  ibdPeer_.reset();
}

bool FlowContext::IsIBDRunning() const {
  util::sync::ReaderMutexLock lock(&ibdPeerMutex_);
  return ibdPeer_ != nullptr;
}

std::shared_ptr<peer::Peer> FlowContext::IBDPeer() const {
  // The returned pointer keeps the peer alive even if the download ends right after; it is null
  // when none runs.
  util::sync::ReaderMutexLock lock(&ibdPeerMutex_);
  return ibdPeer_;
}

void FlowContext::HandleError(const Error& err, const std::string& flowName,
                              common::StopCounter& isStopping, common::ErrorChannel& errChan) {
  if (!err.Is(router::ErrRouteClosed())) {
    if (err.As<protocolerrors::ProtocolError>() == nullptr) {
      util::errors::Fatal(err.Verbose());
    }
    // A ping time-out gets this far only if it also carries a protocol error, since anything else
    // was fatal above.
    if (err.Is(common::ErrPingTimeout())) {
      common::Log().Errorf("error from %s: %s", flowName, err.Message());
    } else {
      common::Log().Errorf(
          "Non-critical peer protocol error from %s, printing the full stack for debug purposes: "
          "\n%s\n%s \n%s",
          flowName, separator(), err.Verbose(), separator());
    }
  }
  // fetch_add returns the old count: from 0, the first error gives 0 + 1 == 1 and is sent, the
  // second gives 2 and is not. A closed route counts too, though it is not logged.
  if (isStopping.fetch_add(1) + 1 == 1) {
    // The channel has room for this one error, so this never waits.
    (void)errChan.TrySend(err);
  }
}
}  // namespace app::protocol::flowcontext
