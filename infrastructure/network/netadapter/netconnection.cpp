/*
 * Ties one transport connection to one router and carries the end of either over to the other.
 * newNetConnection makes the pair, hooks the transport's disconnect call and runs the router
 * initializer. The caller must then set the disconnect handler before start, which hands the
 * router to the transport.
 */
#include "infrastructure/network/netadapter/netconnection.h"

#include <utility>

#include "infrastructure/network/netadapter/log.h"
#include "util/errors/errors.h"

namespace infrastructure::network::netadapter {

NetConnection::NetConnection(std::shared_ptr<server::Connection> connection,
                             std::shared_ptr<router::Router> router)
    : connection_(std::move(connection)), router_(std::move(router)) {}

std::string NetConnection::String() const {
  // One copy of the ID serves both the test and the print, so a SetID in between can't change it.
  const auto peerID = ID();
  return util::errors::Sprintf("<%s: %s>", peerID ? peerID->String() : "<nil>",
                               connection_->String());
}

std::optional<id::ID> NetConnection::ID() const {
  util::sync::MutexLock lock(&idLock_);
  return id_;
}

void NetConnection::SetID(const id::ID& peerID) {
  util::sync::MutexLock lock(&idLock_);
  id_ = peerID;
}

std::string NetConnection::Address() const { return connection_->Address().String(); }

app::appmessage::NetAddress NetConnection::NetAddress() const {
  return app::appmessage::NewNetAddress(connection_->Address());
}

void NetConnection::closeRouterOnce() {
  // fetch_add returns the old count: of two racing callers one gets 0 and closes, the other gets 1
  // and does nothing.
  if (isRouterClosed_.fetch_add(1) == 0) router_->Close();
}

void NetConnection::Disconnect() { closeRouterOnce(); }

void NetConnection::SetOnInvalidMessageHandler(server::OnInvalidMessageHandler handler) {
  connection_->SetOnInvalidMessageHandler(std::move(handler));
}

void NetConnection::setOnDisconnectedHandler(server::OnDisconnectedHandler handler) {
  onDisconnectedHandler_ = std::move(handler);
}

void NetConnection::onTransportDisconnected() {
  Log().Infof("Disconnected from %s", String());
  // After a local Disconnect this does nothing; when the stream ended first, it is what closes the
  // router.
  closeRouterOnce();
  if (onDisconnectedHandler_) onDisconnectedHandler_();
}

util::errors::Result<void> NetConnection::start() {
  if (!onDisconnectedHandler_) util::errors::Fatal("onDisconnectedHandler is nil");
  auto started = connection_->Start(router_);
  // No disconnect call will follow a failed start, so the router is closed here, or tasks already
  // waiting on its routes would stay there.
  if (!started) closeRouterOnce();
  return started;
}

std::shared_ptr<NetConnection> newNetConnection(std::shared_ptr<server::Connection> connection,
                                                const RouterInitializer& routerInitializer,
                                                const std::string& routerName) {
  auto r = router::NewRouter(routerName);
  auto netConnection = std::make_shared<NetConnection>(connection, r);
  // The transport drops its handler after the one call, which ends this
  // reference cycle.
  connection->SetOnDisconnectedHandler(
      [netConnection] { netConnection->onTransportDisconnected(); });
  // The adapter's disconnect handler is still unset at this point, so an initializer that called
  // start would hit its fatal error.
  routerInitializer(r, netConnection);
  return netConnection;
}

}  // namespace infrastructure::network::netadapter
