#include "infrastructure/network/netadapter/netadapter.h"

#include <utility>

#include "infrastructure/network/netadapter/log.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "infrastructure/network/netadapter/server/grpcserver/grpcserver.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"

namespace infrastructure::network::netadapter {

namespace errors = util::errors;

NetAdapter::NetAdapter(id::ID nodeID, std::unique_ptr<server::P2PServer> p2pServer,
                       std::unique_ptr<server::Server> rpcServer)
    : id_(nodeID), p2pServer_(std::move(p2pServer)), rpcServer_(std::move(rpcServer)) {
  p2pServer_->SetOnConnectedHandler([this](std::shared_ptr<server::Connection> c) {
    return onP2PConnectedHandler(std::move(c));
  });
  rpcServer_->SetOnConnectedHandler([this](std::shared_ptr<server::Connection> c) {
    return onRPCConnectedHandler(std::move(c));
  });
}

errors::Result<std::unique_ptr<NetAdapter>> NewNetAdapter(
    const infrastructure::config::Config& cfg) {
  auto nodeID = id::GenerateID();
  if (!nodeID) return nodeID.error();
  // What a received transaction or block may weigh follows the network's
  // parameters (a development network may change them).
  if (const auto* params = cfg.Flags->NetworkFlags.ActiveNetParams) {
    server::grpcserver::protowire::SetMassLimits(
        {params->MaxBlockMass, params->MassPerTxByte, params->MassPerScriptPubKeyByte});
  }
  // With a proxy every dial goes through it; a direct dial would bypass the
  // proxy the user asked for.
  infrastructure::config::DialFunc proxyDial;
  if (!cfg.Flags->Proxy.empty()) proxyDial = cfg.Dial;
  // The connection manager keeps at most MaxInboundPeers inbound peers; the
  // transport refuses more before they cost a task. With no inbound peers
  // wanted it still lets one in at a time, which the manager then closes.
  const int inbound = cfg.Flags->MaxInboundPeers > 0 ? cfg.Flags->MaxInboundPeers : 1;
  auto p2p = server::grpcserver::NewP2PServer(cfg.Flags->Listeners, inbound, proxyDial);
  if (!p2p) return p2p.error();
  // --norpc turns the RPC service off whatever --rpclisten says: a server
  // without listening addresses accepts no one.
  std::vector<std::string> rpcListeners;
  if (!cfg.Flags->DisableRPC) rpcListeners = cfg.Flags->RPCListeners;
  auto rpc = server::grpcserver::NewRPCServer(std::move(rpcListeners), cfg.Flags->RPCMaxClients);
  if (!rpc) return rpc.error();
  return std::make_unique<NetAdapter>(*nodeID, std::move(*p2p), std::move(*rpc));
}

void NetAdapter::SetP2PRouterInitializer(RouterInitializer initializer) {
  p2pRouterInitializer_ = std::move(initializer);
}

void NetAdapter::SetRPCRouterInitializer(RouterInitializer initializer) {
  rpcRouterInitializer_ = std::move(initializer);
}

errors::Result<void> NetAdapter::Start() {
  if (!p2pRouterInitializer_) return errors::Error::New("p2pRouterInitializer was not set");
  if (!rpcRouterInitializer_) return errors::Error::New("rpcRouterInitializer was not set");
  QEL_RETURN_IF_ERROR(p2pServer_->Start());
  return rpcServer_->Start();
}

namespace {

errors::Error stoppedError() { return errors::Error::New("net adapter is stopped"); }

}  // namespace

errors::Result<void> NetAdapter::Stop() {
  if (stop_.fetch_add(1) != 0) return errors::Error::New("net adapter stopped more than once");
  // From here on no dial starts and no connection joins: a connection that
  // began after the sweep below would outlive the adapter.
  {
    util::sync::MutexLock lock(&startedLock_);
    stopping_ = true;
  }
  // The servers' stops end their inbound streams and the dials in progress.
  auto p2pStopped = p2pServer_->Stop();
  auto rpcStopped = p2pStopped ? rpcServer_->Stop() : errors::Result<void>(errors::Ok());
  // A connection's supervising task may still be calling back into this
  // adapter, a dial may still be handing its connection over, and nothing
  // ends a dialled connection. None may outlive the adapter.
  std::vector<std::weak_ptr<server::Connection>> started;
  {
    util::sync::MutexLock lock(&startedLock_);
    while (inFlight_ > 0) inFlightDone_.Wait(&startedLock_);
    started.swap(started_);
  }
  for (const auto& weak : started) {
    if (auto connection = weak.lock()) {
      connection->Disconnect();
      connection->WaitForTasks();
    }
  }
  if (!p2pStopped) return p2pStopped;
  return rpcStopped;
}

bool NetAdapter::enter() {
  util::sync::MutexLock lock(&startedLock_);
  if (stopping_) return false;
  inFlight_++;
  return true;
}

void NetAdapter::leave() {
  util::sync::MutexLock lock(&startedLock_);
  if (--inFlight_ == 0) inFlightDone_.SignalAll();
}

bool NetAdapter::enterAndTrack(const std::shared_ptr<server::Connection>& connection) {
  util::sync::MutexLock lock(&startedLock_);
  if (stopping_) return false;
  inFlight_++;
  if (started_.size() >= 2 * prunedAt_ + 64) {
    std::erase_if(started_, [](const auto& weak) { return weak.expired(); });
    prunedAt_ = started_.size();
  }
  started_.push_back(connection);
  return true;
}

namespace {

// Leaves the adapter's count of work in progress on every way out.
template <typename Leave>
struct leaving {
  Leave leave;
  ~leaving() { leave(); }
};
template <typename Leave>
leaving(Leave) -> leaving<Leave>;

}  // namespace

errors::Result<void> NetAdapter::P2PConnect(const std::string& address) {
  if (!enter()) return stoppedError();
  leaving guard{[this] { leave(); }};
  auto connection = p2pServer_->Connect(address);
  if (!connection) return connection.error();
  return errors::Ok();
}

std::vector<std::shared_ptr<NetConnection>> NetAdapter::P2PConnections() const {
  util::sync::ReaderMutexLock lock(&p2pConnectionsLock_);
  return {p2pConnections_.begin(), p2pConnections_.end()};
}

size_t NetAdapter::P2PConnectionCount() const {
  util::sync::ReaderMutexLock lock(&p2pConnectionsLock_);
  return p2pConnections_.size();
}

errors::Result<void> NetAdapter::P2PBroadcast(
    const std::vector<std::shared_ptr<NetConnection>>& connections,
    const app::appmessage::MessagePtr& message) {
  std::vector<std::shared_ptr<NetConnection>> full;
  {
    util::sync::ReaderMutexLock lock(&p2pConnectionsLock_);
    for (const auto& connection : connections) {
      auto enqueued = connection->Router()->OutgoingRoute()->Enqueue(message);
      if (enqueued) continue;
      if (enqueued.error().Is(router::ErrRouteClosed())) {
        Log().Debugf("Cannot enqueue message to %s: router is closed", connection->String());
        continue;
      }
      // A peer that cannot keep up must not cost the others the message.
      Log().Debugf("Cannot enqueue message to %s: %s; disconnecting it", connection->String(),
                   enqueued.error().Message());
      full.push_back(connection);
    }
  }
  for (const auto& connection : full) connection->Disconnect();
  return errors::Ok();
}

errors::Result<void> NetAdapter::onP2PConnectedHandler(
    std::shared_ptr<server::Connection> connection) {
  if (!enterAndTrack(connection)) return stoppedError();
  leaving guard{[this] { leave(); }};
  auto netConnection =
      newNetConnection(std::move(connection), p2pRouterInitializer_, "on P2P connected");
  util::sync::WriterMutexLock lock(&p2pConnectionsLock_);
  netConnection->setOnDisconnectedHandler(
      [this, weak = std::weak_ptr<NetConnection>(netConnection)] {
        util::sync::WriterMutexLock inner(&p2pConnectionsLock_);
        if (auto nc = weak.lock()) p2pConnections_.erase(nc);
      });
  p2pConnections_.insert(netConnection);
  auto started = netConnection->start();
  // A connection the system had no task for never ran: it leaves the set
  // and the transport refuses it.
  if (!started) p2pConnections_.erase(netConnection);
  return started;
}

errors::Result<void> NetAdapter::onRPCConnectedHandler(
    std::shared_ptr<server::Connection> connection) {
  if (!enterAndTrack(connection)) return stoppedError();
  leaving guard{[this] { leave(); }};
  auto netConnection =
      newNetConnection(std::move(connection), rpcRouterInitializer_, "on RPC connected");
  netConnection->setOnDisconnectedHandler([] {});
  return netConnection->start();
}

}  // namespace infrastructure::network::netadapter
