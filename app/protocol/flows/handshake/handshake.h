#pragma once

// The version exchange of a new connection: both sides send their Version
// at once and confirm the other's with a VerAck. It checks the peer's
// network, version, identity and subnetwork, fills the peer record, makes
// the peer a ready peer and records the address it advertises.

#include <memory>
#include <optional>
#include <string>

#include "app/appmessage/p2p_records.h"
#include "app/protocol/common/common.h"
#include "app/protocol/peer/peer.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"

namespace domain {
class Domain;
}

namespace app::protocol::flows::handshake {

namespace netadapter = infrastructure::network::netadapter;
using netadapter::router::Route;

class HandleHandshakeContext {
 public:
  virtual ~HandleHandshakeContext() = default;
  virtual util::errors::Result<void> AddToPeers(const std::shared_ptr<peer::Peer>& p) = 0;
  virtual infrastructure::network::addressmanager::AddressManager& AddressManager() = 0;
  virtual const infrastructure::config::Config& Config() const = 0;
  virtual domain::Domain* Domain() = 0;
  virtual void HandleError(const util::errors::Error& err, const std::string& flowName,
                           common::StopCounter& isStopping, common::ErrorChannel& errChan) = 0;
  virtual netadapter::NetAdapter& NetAdapter() = 0;
  virtual const common::Timing& Timing() const = 0;
};

// Runs both halves; on success the peer is ready and its advertised address
// is in the address book. A peer already ready under the same ID is refused
// without ban and the first one stays.
util::errors::Result<std::shared_ptr<peer::Peer>> HandleHandshake(
    std::shared_ptr<HandleHandshakeContext> context,
    std::shared_ptr<netadapter::NetConnection> netConnection,
    std::shared_ptr<Route> receiveVersionRoute, std::shared_ptr<Route> sendVersionRoute,
    std::shared_ptr<Route> outgoingRoute);

// The receiving half: the peer's Version, checked, answered with a VerAck.
// Gives the address the peer advertised, if any.
util::errors::Result<std::optional<appmessage::NetAddress>> ReceiveVersion(
    HandleHandshakeContext& context, const std::shared_ptr<Route>& incomingRoute,
    const std::shared_ptr<Route>& outgoingRoute, const std::shared_ptr<peer::Peer>& p);

// The sending half: the node's Version, then the peer's VerAck.
util::errors::Result<void> SendVersion(HandleHandshakeContext& context,
                                       const std::shared_ptr<Route>& incomingRoute,
                                       const std::shared_ptr<Route>& outgoingRoute,
                                       const std::shared_ptr<peer::Peer>& p);

// The Version this node sends to `p`.
std::shared_ptr<appmessage::MsgVersion> BuildVersion(HandleHandshakeContext& context,
                                                     const peer::Peer& p);

}  // namespace app::protocol::flows::handshake
