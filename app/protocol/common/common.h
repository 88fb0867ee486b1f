#pragma once

// What the protocol manager and the flow table share: a flow as the manager
// starts it, the waits every flow takes from one timing table, the protocol
// layer's logger and spawn function.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/protocol/peer/peer.h"
#include "infrastructure/logger/logger.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/channel/channel.h"
#include "util/errors/errors.h"
#include "util/mstime/duration.h"
#include "util/panics/panics.h"

namespace app::protocol::common {

// "ready peer with the same ID already exists".
const util::errors::Error& ErrPeerWithSameIDExists();

// A connection's error channel: room for its first error only.
using ErrorChannel = util::channel::Channel<util::errors::Error>;
// Raised by each sender before it sends; only the one that moves it to 1
// sends on the error channel.
using StopCounter = std::atomic<std::uint32_t>;

// A protocol error without ban, cause "timeout expired on ping".
const util::errors::Error& ErrPingTimeout();

// The body of a flow: its own incoming route and the peer record.
using FlowInitializeFunc = std::function<util::errors::Result<void>(
    std::shared_ptr<infrastructure::network::netadapter::router::Route>,
    std::shared_ptr<peer::Peer>)>;

// A named flow body registered for one peer; ExecuteFunc runs it in the
// flow's task and hands its error to the connection.
struct Flow {
  std::string Name;
  std::function<void(std::shared_ptr<peer::Peer>)> ExecuteFunc;
};

// Every wait a flow takes for a peer. Production uses the defaults; tests
// shorten them so that a silent peer costs milliseconds.
struct Timing {
  // An answer the node asked for.
  util::mstime::Duration FlowWait = std::chrono::seconds(120);
  // The zoom-in and restart locators of the chain negotiation.
  util::mstime::Duration ShortFlowWait = std::chrono::seconds(10);
  // A pruning point proof.
  util::mstime::Duration ProofWait = std::chrono::seconds(600);
  // Between two pings, and the longest wait for a pong.
  util::mstime::Duration PingPeriod = std::chrono::seconds(120);
  util::mstime::Duration PongWait = std::chrono::seconds(120);
};

inline const Timing& ProductionTiming() {
  static const Timing timing{};
  return timing;
}

// The protocol layer's logger (tag "PROT") and spawn function.
infrastructure::logger::Logger& Log();
const util::panics::SpawnFunc& Spawn();

}  // namespace app::protocol::common
