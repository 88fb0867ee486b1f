#pragma once

// The router of one P2P or RPC connection: an incoming route per registered
// command, which the connection's receive task fills and the flows or
// handlers drain, and the one outgoing route that the send task drains.
//
// Lock order: the map lock, then a route's channel lock. Nothing takes them
// the other way round: EnqueueIncomingMessage releases the map lock before it
// enqueues.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/appmessage/message.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace infrastructure::network::netadapter::router {

class Router {
 public:
  // The outgoing route is named "<name> - outgoing", with capacity
  // outgoingRouteMaxMessages.
  explicit Router(const std::string& name);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A new route "<name> - incoming" of capacity DefaultMaxMessages (or
  // `capacity`, at least 1) registered for every command, in order. A
  // command that already has a route fails with "a route for '%s' already
  // exists"; the commands before it stay registered to the new route, and
  // no route is returned.
  util::errors::Result<std::shared_ptr<Route>> AddIncomingRoute(
      const std::string& name, const std::vector<appmessage::MessageCommand>& commands)
      QEL_REQUIRES(!incomingRoutesLock_);
  util::errors::Result<std::shared_ptr<Route>> AddIncomingRouteWithCapacity(
      const std::string& name, int capacity,
      const std::vector<appmessage::MessageCommand>& commands) QEL_REQUIRES(!incomingRoutesLock_);

  // Unregisters every command, in order, without closing its route. A
  // command without a route fails with "a route for '%s' does not exist";
  // the commands before it stay removed.
  util::errors::Result<void> RemoveRoute(const std::vector<appmessage::MessageCommand>& commands)
      QEL_REQUIRES(!incomingRoutesLock_);

  // Enqueues a received message on the route of its command: the route's
  // Enqueue errors, or "a route for '%s' does not exist".
  util::errors::Result<void> EnqueueIncomingMessage(appmessage::MessagePtr message)
      QEL_REQUIRES(!incomingRoutesLock_);

  // How many commands have a route, and over how many distinct routes.
  struct RouteCounts {
    std::size_t Commands = 0;
    std::size_t Routes = 0;
  };
  RouteCounts CountIncomingRoutes() const QEL_REQUIRES(!incomingRoutesLock_);

  const std::shared_ptr<Route>& OutgoingRoute() const { return outgoingRoute_; }

  // Closes every registered route once (a route shared by several commands
  // once), then the outgoing route. The map keeps its entries; routes
  // removed earlier stay open. Safe to repeat.
  void Close() QEL_REQUIRES(!incomingRoutesLock_);

 private:
  util::errors::Result<void> initializeIncomingRoute(
      const std::shared_ptr<Route>& route, const std::vector<appmessage::MessageCommand>& commands)
      QEL_REQUIRES(!incomingRoutesLock_);
  std::shared_ptr<Route> incomingRoute(appmessage::MessageCommand command) const
      QEL_REQUIRES(!incomingRoutesLock_);

  // Guards incomingRoutes_; taken before any route's own lock.
  mutable util::sync::SharedMutex incomingRoutesLock_;
  std::unordered_map<appmessage::MessageCommand, std::shared_ptr<Route>> incomingRoutes_
      QEL_GUARDED_BY(incomingRoutesLock_);
  const std::shared_ptr<Route> outgoingRoute_;
};

std::shared_ptr<Router> NewRouter(const std::string& name);

}  // namespace infrastructure::network::netadapter::router
