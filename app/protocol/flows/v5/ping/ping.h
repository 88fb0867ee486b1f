#pragma once

// The ping flows of a ready peer: every pong the peer asks for, and a ping
// of the node's own every period, whose answer must come in time.

#include <memory>

#include "app/protocol/common/common.h"
#include "app/protocol/peer/peer.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"
#include "util/sync/oneshot.h"

namespace app::protocol::flows::v5::ping {

using infrastructure::network::netadapter::router::Route;

class SendPingsContext {
 public:
  virtual ~SendPingsContext() = default;
  virtual util::sync::OneShotSignal& ShutdownChan() = 0;
  virtual const common::Timing& Timing() const = 0;
};

// Answers each Ping with a Pong of the same nonce, until the route closes.
util::errors::Result<void> ReceivePings(const std::shared_ptr<Route>& incomingRoute,
                                        const std::shared_ptr<Route>& outgoingRoute);

// Pings the peer every period and records the time to its pong. Ends
// without error at shutdown.
util::errors::Result<void> SendPings(SendPingsContext& context,
                                     const std::shared_ptr<Route>& incomingRoute,
                                     const std::shared_ptr<Route>& outgoingRoute,
                                     const std::shared_ptr<peer::Peer>& p);

}  // namespace app::protocol::flows::v5::ping
