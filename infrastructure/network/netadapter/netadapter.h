#pragma once
// The transport's entry point for the rest of the node: the node's peer ID,
// the P2P and RPC servers, the router initializers and the live P2P
// connections.

#include <atomic>
#include <memory>
#include <unordered_set>
#include <vector>

#include "app/appmessage/message.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/netadapter/id/id.h"
#include "infrastructure/network/netadapter/netconnection.h"
#include "infrastructure/network/netadapter/server/server.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace infrastructure::network::netadapter {

class NetAdapter {
 public:
  NetAdapter(id::ID nodeID, std::unique_ptr<server::P2PServer> p2pServer,
             std::unique_ptr<server::Server> rpcServer);
  NetAdapter(const NetAdapter&) = delete;
  NetAdapter& operator=(const NetAdapter&) = delete;

  // Both must be called before Start.
  void SetP2PRouterInitializer(RouterInitializer initializer);
  void SetRPCRouterInitializer(RouterInitializer initializer);

  // Fails with "p2pRouterInitializer was not set" or "rpcRouterInitializer
  // was not set" (starting nothing), else with the P2P server's Start error
  // (the RPC server not started) or the RPC server's.
  util::errors::Result<void> Start();
  // Refuses every new connection and dial from its start on, stops the P2P
  // server, then the RPC server, waits for the dials and connected handlers
  // still in progress, then drops the connections still open (the dialled
  // ones; the servers' stops end the others), and returns once every
  // connection's tasks have ended, inbound and outbound, their disconnect
  // handlers included, so the adapter may be destroyed right after. A
  // second call fails with "net adapter stopped more than once".
  util::errors::Result<void> Stop() QEL_REQUIRES(!startedLock_);

  const id::ID& ID() const { return id_; }

  // Dials `address`; on success the connection is already in the set. Once
  // Stop has begun it fails with "net adapter is stopped" and dials nothing.
  util::errors::Result<void> P2PConnect(const std::string& address) QEL_REQUIRES(!startedLock_);
  std::vector<std::shared_ptr<NetConnection>> P2PConnections() const
      QEL_REQUIRES(!p2pConnectionsLock_);
  size_t P2PConnectionCount() const QEL_REQUIRES(!p2pConnectionsLock_);
  // Queues `message` for every connection in order. A closed router is
  // skipped; a full outgoing route disconnects that peer alone and the
  // others still get the message. Succeeds.
  util::errors::Result<void> P2PBroadcast(
      const std::vector<std::shared_ptr<NetConnection>>& connections,
      const app::appmessage::MessagePtr& message) QEL_REQUIRES(!p2pConnectionsLock_);

 private:
  util::errors::Result<void> onP2PConnectedHandler(std::shared_ptr<server::Connection> connection)
      QEL_REQUIRES(!p2pConnectionsLock_, !startedLock_);
  util::errors::Result<void> onRPCConnectedHandler(std::shared_ptr<server::Connection> connection)
      QEL_REQUIRES(!startedLock_);
  // Counts a dial or a connected handler in progress, which Stop waits for;
  // false once Stop has begun. Each true is matched by one leave().
  bool enter() QEL_REQUIRES(!startedLock_);
  void leave() QEL_REQUIRES(!startedLock_);
  // enter() for a new connection, remembering it for Stop to wait for its
  // tasks; false (the connection to be refused) once Stop has begun.
  bool enterAndTrack(const std::shared_ptr<server::Connection>& connection)
      QEL_REQUIRES(!startedLock_);

  const id::ID id_;
  const std::unique_ptr<server::P2PServer> p2pServer_;
  const std::unique_ptr<server::Server> rpcServer_;
  RouterInitializer p2pRouterInitializer_;
  RouterInitializer rpcRouterInitializer_;
  std::atomic<std::uint32_t> stop_{0};
  // Guards p2pConnections_. Nothing else is locked under it but the route
  // locks of P2PBroadcast's enqueues.
  mutable util::sync::SharedMutex p2pConnectionsLock_;
  std::unordered_set<std::shared_ptr<NetConnection>> p2pConnections_
      QEL_GUARDED_BY(p2pConnectionsLock_);
  // Guards started_, stopping_ and inFlight_. Taken alone.
  util::sync::Mutex startedLock_;
  util::sync::CondVar inFlightDone_;
  // Every connection handed to a router initializer; an expired one has no
  // task left.
  std::vector<std::weak_ptr<server::Connection>> started_ QEL_GUARDED_BY(startedLock_);
  size_t prunedAt_ QEL_GUARDED_BY(startedLock_) = 0;
  // Set when Stop begins: no connection joins started_ after it.
  bool stopping_ QEL_GUARDED_BY(startedLock_) = false;
  // Dials and connected handlers in progress.
  int inFlight_ QEL_GUARDED_BY(startedLock_) = 0;
};

// Reads the options Listeners, RPCListeners and RPCMaxClients (and, with a
// proxy, its dial); with DisableRPC the RPC server listens nowhere. Nothing
// listens yet. Fails only when no ID can be drawn.
util::errors::Result<std::unique_ptr<NetAdapter>> NewNetAdapter(
    const infrastructure::config::Config& cfg);

}  // namespace infrastructure::network::netadapter
