#pragma once
// The transport-neutral view of connections and servers through which the
// net adapter handles every P2P and RPC connection.

#include <functional>
#include <memory>
#include <string>

#include "infrastructure/network/netadapter/router/router.h"
#include "util/errors/errors.h"
#include "util/network/tcpaddress.h"

namespace infrastructure::network::netadapter::server {

// Called once, from the connection's supervising task, when it disconnects.
using OnDisconnectedHandler = std::function<void()>;
// Called with the error of an incoming message that cannot be converted or
// has no route, just before the connection ends.
using OnInvalidMessageHandler = std::function<void(const util::errors::Error&)>;

// One P2P or RPC connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // The other side's address.
  virtual const util::network::TCPAddress& Address() const = 0;
  // Ends the connection; later calls do nothing.
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  // Whether this node dialled the connection.
  virtual bool IsOutbound() const = 0;
  // Must be set before Start.
  virtual void SetOnDisconnectedHandler(OnDisconnectedHandler handler) = 0;
  // May be set at any time, also while the connection runs.
  virtual void SetOnInvalidMessageHandler(OnInvalidMessageHandler handler) = 0;
  // Starts the connection's tasks with its router. Without a disconnect
  // handler: fatal error "onDisconnectedHandler is nil". Fails when the
  // system refuses a new task; the connection is then disconnected.
  virtual util::errors::Result<void> Start(std::shared_ptr<router::Router> router) = 0;
  // The address as "host:port".
  virtual std::string String() const = 0;
  // Returns once every task of the connection has ended, the disconnect
  // handler's call included (at once when it never started).
  virtual void WaitForTasks() = 0;
};

// Called with every new connection; an error refuses it.
using OnConnectedHandler = std::function<util::errors::Result<void>(std::shared_ptr<Connection>)>;

class Server {
 public:
  virtual ~Server() = default;
  // Must precede Start.
  virtual void SetOnConnectedHandler(OnConnectedHandler handler) = 0;
  // Listens on every address in order; the first failure is returned and the
  // addresses before it keep serving.
  virtual util::errors::Result<void> Start() = 0;
  // Stops gracefully, forcing the stop after 2 s. Never fails.
  virtual util::errors::Result<void> Stop() = 0;
};

class P2PServer : public Server {
 public:
  // Dials `address` (host:port); the connection has been handed to the
  // connected handler when this returns.
  virtual util::errors::Result<std::shared_ptr<Connection>> Connect(const std::string& address) = 0;
};

}  // namespace infrastructure::network::netadapter::server
