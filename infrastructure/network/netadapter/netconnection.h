#pragma once
// A P2P or RPC connection as the rest of the node sees it: the transport
// connection, its router, and the peer's ID once the handshake has set it.
// Its router is closed exactly once, by Disconnect or by the end of the
// stream, whichever comes first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/appmessage/p2p_records.h"
#include "infrastructure/network/netadapter/id/id.h"
#include "infrastructure/network/netadapter/router/router.h"
#include "infrastructure/network/netadapter/server/server.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace infrastructure::network::netadapter {

class NetConnection;

// Registers a new connection's routes and starts the tasks that serve it.
using RouterInitializer =
    std::function<void(std::shared_ptr<router::Router>, std::shared_ptr<NetConnection>)>;

class NetConnection {
 public:
  NetConnection(std::shared_ptr<server::Connection> connection,
                std::shared_ptr<router::Router> router);

  // "<id: host:port>", the ID reading "<nil>" until it is set.
  std::string String() const QEL_REQUIRES(!idLock_);
  std::optional<id::ID> ID() const QEL_REQUIRES(!idLock_);
  void SetID(const id::ID& peerID) QEL_REQUIRES(!idLock_);
  // host:port.
  std::string Address() const;
  bool IsOutbound() const { return connection_->IsOutbound(); }
  // The address, time-stamped now.
  app::appmessage::NetAddress NetAddress() const;
  // Closes the router (once); the connection then ends on its own.
  void Disconnect();
  void SetOnInvalidMessageHandler(server::OnInvalidMessageHandler handler);

  const std::shared_ptr<router::Router>& Router() const { return router_; }

  // The adapter's handler, called after the router is closed. Set before
  // start.
  void setOnDisconnectedHandler(server::OnDisconnectedHandler handler);
  // Starts the transport connection. Without a disconnect handler: fatal
  // error "onDisconnectedHandler is nil". When the system refuses its tasks
  // the connection never runs, its disconnect handler is not called and the
  // error is returned.
  util::errors::Result<void> start();
  // Closes the router when no one has yet.
  void closeRouterOnce();
  void onTransportDisconnected() QEL_REQUIRES(!idLock_);

 private:
  const std::shared_ptr<server::Connection> connection_;
  const std::shared_ptr<router::Router> router_;
  // Guards id_, set by the handshake and read by any task.
  mutable util::sync::Mutex idLock_;
  std::optional<id::ID> id_ QEL_GUARDED_BY(idLock_);
  server::OnDisconnectedHandler onDisconnectedHandler_;
  std::atomic<std::uint32_t> isRouterClosed_{0};
};

// A NetConnection for `connection` with a new router named `routerName`;
// the router initializer runs on the calling task before it returns.
std::shared_ptr<NetConnection> newNetConnection(std::shared_ptr<server::Connection> connection,
                                                const RouterInitializer& routerInitializer,
                                                const std::string& routerName);

}  // namespace infrastructure::network::netadapter
