/*
 * Runs the two independent ping loops of a connection. One echoes the nonce of each incoming ping;
 * the other sends a random nonce, marks the peer pending and waits for the matching pong before it
 * pings again, so at most one ping is in flight. A route error, a late pong or a wrong nonce ends
 * the loop with an error.
 */
#include "app/protocol/flows/v5/ping/ping.h"

#include <chrono>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "util/random/random.h"

namespace app::protocol::flows::v5::ping {

namespace am = app::appmessage;

util::errors::Result<void> ReceivePings(const std::shared_ptr<Route>& incomingRoute,
                                        const std::shared_ptr<Route>& outgoingRoute) {
  for (;;) {
    QEL_ASSIGN_OR_RETURN(auto message, incomingRoute->Dequeue());
    const auto& msgPing = static_cast<const am::MsgPing&>(*message);
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgPong(msgPing.Nonce)));
  }
}

util::errors::Result<void> SendPings(SendPingsContext& context,
                                     const std::shared_ptr<Route>& incomingRoute,
                                     const std::shared_ptr<Route>& outgoingRoute,
                                     const std::shared_ptr<peer::Peer>& p) {
  const auto& timing = context.Timing();
  // A periodic tick: a tick that falls while a pong is awaited is served
  // once the pong came; the ones missed meanwhile are dropped.
  auto nextTick = std::chrono::steady_clock::now() + timing.PingPeriod;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (nextTick > now && context.ShutdownChan().WaitFor(nextTick - now)) {
      return util::errors::Ok();
    }
    // When the tick is already overdue the wait above is skipped, so shutdown has to be checked
    // here as well.
    if (context.ShutdownChan().Fired()) return util::errors::Ok();
    // With a 10 s period and a pong that arrives at 35 s, the tick of 20 s is served at once and
    // nextTick moves to 40 s; the tick of 30 s is dropped.
    const auto served = std::chrono::steady_clock::now();
    while (nextTick <= served) nextTick += timing.PingPeriod;

    QEL_ASSIGN_OR_RETURN(const std::uint64_t nonce, util::random::Uint64());
    p->SetPingPending(nonce);
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgPing(nonce)));
    auto message = incomingRoute->DequeueWithTimeout(timing.PongWait);
    if (!message) {
      if (message.error().Is(infrastructure::network::netadapter::router::ErrTimeout())) {
        return common::ErrPingTimeout().Wrap(message.error().Message());
      }
      return message.error();
    }
    const auto& pong = static_cast<const am::MsgPong&>(**message);
    if (pong.Nonce != nonce) {
      return protocolerrors::New(true, "nonce mismatch between ping and pong");
    }
    p->SetPingIdle();
  }
}

}  // namespace app::protocol::flows::v5::ping
