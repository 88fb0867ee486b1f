#pragma once

// The Ready exchange that follows the registration of a peer's flows: from
// it on both sides may send flow messages.

#include <memory>

#include "app/protocol/common/common.h"
#include "app/protocol/peer/peer.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"
#include "util/mstime/duration.h"

namespace app::protocol::flows::ready {

using infrastructure::network::netadapter::router::Route;

// Sends Ready and waits at most `timeout` for the peer's.
util::errors::Result<void> HandleReady(
    const std::shared_ptr<Route>& incomingRoute, const std::shared_ptr<Route>& outgoingRoute,
    const std::shared_ptr<peer::Peer>& p,
    util::mstime::Duration timeout = common::ProductionTiming().FlowWait);

}  // namespace app::protocol::flows::ready
