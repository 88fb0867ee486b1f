#pragma once

// A reject from a peer ends its connection; a reject never bans.

#include <memory>

#include "infrastructure/network/netadapter/router/route.h"
#include "util/errors/errors.h"

namespace app::protocol::flows::v5::rejects {

using infrastructure::network::netadapter::router::Route;

util::errors::Result<void> HandleRejects(const std::shared_ptr<Route>& incomingRoute,
                                         const std::shared_ptr<Route>& outgoingRoute);

}  // namespace app::protocol::flows::v5::rejects
