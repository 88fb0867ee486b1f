/*
 * Sorts received messages into queues by their command and keeps one further queue for outgoing
 * ones. A received message takes a shared hold of the map lock for the lookup and is enqueued
 * after that hold ends, while registering, removing and closing take the lock exclusively. Several
 * commands may share a route, so counting and closing tell routes apart by address.
 */
#include "infrastructure/network/netadapter/router/router.h"

#include <unordered_set>
#include <utility>

namespace infrastructure::network::netadapter::router {

using appmessage::MessageCommand;
using util::errors::Error;
using util::errors::Result;
using util::errors::SourceLocation;

Router::Router(const std::string& name)
    : outgoingRoute_(newRouteWithCapacity(util::errors::Sprintf("%s - outgoing", name),
                                          outgoingRouteMaxMessages)) {}

Result<std::shared_ptr<Route>> Router::AddIncomingRoute(
    const std::string& name, const std::vector<MessageCommand>& commands) {
  return AddIncomingRouteWithCapacity(name, DefaultMaxMessages, commands);
}

Result<std::shared_ptr<Route>> Router::AddIncomingRouteWithCapacity(
    const std::string& name, int capacity, const std::vector<MessageCommand>& commands) {
  // A capacity below 1 is fatal here, before the map is touched.
  auto route = newRouteWithCapacity(util::errors::Sprintf("%s - incoming", name), capacity);
  QEL_RETURN_IF_ERROR(initializeIncomingRoute(route, commands));
  return route;
}

// The whole list under one exclusive hold, so that two registrations of the
// same command cannot both find it free.
Result<void> Router::initializeIncomingRoute(const std::shared_ptr<Route>& route,
                                             const std::vector<MessageCommand>& commands) {
  util::sync::WriterMutexLock lock(&incomingRoutesLock_);
  for (MessageCommand command : commands) {
    // A command listed twice fails as well: for {Ping, Ping} the first entry is inserted and the
    // second finds it.
    if (incomingRoutes_.contains(command)) {
      return Error::Newf(SourceLocation::current(), "a route for '%s' already exists",
                         command.String());
    }
    incomingRoutes_.emplace(command, route);
  }
  return util::errors::Ok();
}

Result<void> Router::RemoveRoute(const std::vector<MessageCommand>& commands) {
  util::sync::WriterMutexLock lock(&incomingRoutesLock_);
  for (MessageCommand command : commands) {
    // Erasing drops only the map's reference, so a holder of the route can still drain it.
    if (incomingRoutes_.erase(command) == 0) {
      return Error::Newf(SourceLocation::current(), "a route for '%s' does not exist",
                         command.String());
    }
  }
  return util::errors::Ok();
}

// Returns its own reference, which keeps the route alive if the command is removed once the lock
// is released.
std::shared_ptr<Route> Router::incomingRoute(MessageCommand command) const {
  util::sync::ReaderMutexLock lock(&incomingRoutesLock_);
  auto it = incomingRoutes_.find(command);
  return it == incomingRoutes_.end() ? nullptr : it->second;
}

Result<void> Router::EnqueueIncomingMessage(appmessage::MessagePtr message) {
  // Read before the message is moved into the route below.
  const MessageCommand command = message->Command();
  std::shared_ptr<Route> route = incomingRoute(command);
  if (route == nullptr) {
    return Error::Newf(SourceLocation::current(), "a route for '%s' does not exist",
                       command.String());
  }
  // The route may have been removed or closed since the lookup: a removed one still takes the
  // message, a closed one refuses it.
  return route->Enqueue(std::move(message));
}

Router::RouteCounts Router::CountIncomingRoutes() const {
  util::sync::ReaderMutexLock lock(&incomingRoutesLock_);
  std::unordered_set<const Route*> routes;
  // With Ping and Pong on one route and Version on another, this gives 3 commands and 2 routes.
  for (const auto& [command, route] : incomingRoutes_) routes.insert(route.get());
  return RouteCounts{incomingRoutes_.size(), routes.size()};
}

void Router::Close() {
  util::sync::WriterMutexLock lock(&incomingRoutesLock_);
  std::unordered_set<const Route*> closed;
  for (const auto& [command, route] : incomingRoutes_) {
    // The insertion succeeds only the first time a route is met. Its close observer runs under the
    // lock held here, so it must not call back into this router's map.
    if (closed.insert(route.get()).second) route->Close();
  }
  outgoingRoute_->Close();
}

std::shared_ptr<Router> NewRouter(const std::string& name) {
  return std::make_shared<Router>(name);
}

}  // namespace infrastructure::network::netadapter::router
