#pragma once

// The address exchange of a ready peer: once per connection the node asks
// for the addresses the peer knows; whenever the peer asks, the node sends a
// sample of its own.

#include <cstddef>
#include <memory>

#include "app/protocol/common/common.h"
#include "app/protocol/peer/peer.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"

namespace app::protocol::flows::v5::addressexchange {

using infrastructure::network::netadapter::router::Route;

// The most addresses taken from one message.
inline constexpr std::size_t kMaxAddressesReceived = 2500;

class AddressExchangeContext {
 public:
  virtual ~AddressExchangeContext() = default;
  virtual infrastructure::network::addressmanager::AddressManager& AddressManager() = 0;
  virtual const common::Timing& Timing() const = 0;
};
using ReceiveAddressesContext = AddressExchangeContext;
using SendAddressesContext = AddressExchangeContext;

util::errors::Result<void> ReceiveAddresses(ReceiveAddressesContext& context,
                                            const std::shared_ptr<Route>& incomingRoute,
                                            const std::shared_ptr<Route>& outgoingRoute,
                                            const std::shared_ptr<peer::Peer>& p);

util::errors::Result<void> SendAddresses(SendAddressesContext& context,
                                         const std::shared_ptr<Route>& incomingRoute,
                                         const std::shared_ptr<Route>& outgoingRoute);

}  // namespace app::protocol::flows::v5::addressexchange
