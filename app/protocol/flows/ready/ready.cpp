/*
 * Exchanges one Ready message in each direction and reports whether both steps worked. Failures of
 * either step pass through one helper, which logs or escalates them and hands the same error back
 * to the caller.
 */
#include "app/protocol/flows/ready/ready.h"

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/protocolerrors/protocolerrors.h"

namespace app::protocol::flows::ready {

namespace {

// A closed route is returned silently; an error without a ProtocolError inside is escalated to
// Fatal.
util::errors::Error readyError(const util::errors::Error& err) {
  if (!err.Is(infrastructure::network::netadapter::router::ErrRouteClosed())) {
    if (err.As<protocolerrors::ProtocolError>() == nullptr) util::errors::Fatal(err.Verbose());
    common::Log().Errorf("Ready protocol error from %s: %s", "HandleReady", err.Message());
  }
  return err;
}

}  // namespace

util::errors::Result<void> HandleReady(const std::shared_ptr<Route>& incomingRoute,
                                       const std::shared_ptr<Route>& outgoingRoute,
                                       const std::shared_ptr<peer::Peer>& p,
                                       util::mstime::Duration timeout) {
  common::Log().Debugf("Sending ready message to %s", p->String());
  // Sent before waiting: if both sides waited first, each would run into its timeout.
  auto sent = outgoingRoute->Enqueue(appmessage::NewMsgReady());
  if (!sent) return readyError(sent.error());
  auto received = incomingRoute->DequeueWithTimeout(timeout);
  if (!received) return readyError(received.error());
  common::Log().Debugf("Got ready message from %s", p->String());
  return util::errors::Ok();
}

}  // namespace app::protocol::flows::ready
