/*
 * Waits for a single reject message and turns it into a non-banning protocol error that carries
 * the peer's reason; if the route fails first, that error is returned instead.
 */
#include "app/protocol/flows/v5/rejects/rejects.h"

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/protocolerrors/protocolerrors.h"

namespace app::protocol::flows::v5::rejects {

util::errors::Result<void> HandleRejects(const std::shared_ptr<Route>& incomingRoute,
                                         const std::shared_ptr<Route>& /*outgoingRoute*/) {
  QEL_ASSIGN_OR_RETURN(auto message, incomingRoute->Dequeue());
  const auto& reject = static_cast<const appmessage::MsgReject&>(*message);
  return protocolerrors::Errorf(false, "got reject message: `%s`", reject.Reason);
}

}  // namespace app::protocol::flows::v5::rejects
