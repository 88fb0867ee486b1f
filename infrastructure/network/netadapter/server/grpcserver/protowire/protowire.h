#pragma once

// Conversion between the wire envelope OxapadMessage and the application
// messages. The receive loop of a connection calls ToAppMessage on every
// envelope it reads; the send loop calls FromAppMessage on every message it
// takes from the outgoing route. Neither holds state or takes a lock.
//
// Every failure is an Error whose text comes unchanged from the innermost
// converter; a missing value wraps ErrorNil(), range and size failures do not.

#include <memory>

#include "app/appmessage/message.h"
#include "util/errors/errors.h"

namespace protowire {
class OxapadMessage;
}  // namespace protowire

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

// The sentinel of every missing-value failure, text "a required field is nil".
const util::errors::Error& ErrorNil();

// A new application message from a received envelope. A null envelope fails
// with "veltadMessage is nil" wrapping ErrorNil(), one without a payload with
// "received invalid message". The message carries no number and no time of
// receipt. The envelope is consumed: the text lists of an RPC member are
// moved into the message, so the envelope may be left with empty strings,
// whether the conversion succeeds or fails. Anything that still needs the
// envelope as received (a dump for the log) must read it before the call.
util::errors::Result<app::appmessage::MessagePtr> ToAppMessage(::protowire::OxapadMessage* x);

// A new envelope holding `message`. Byte strings are copied, so one message
// may be sent to many peers. A type without a wire member fails with
// "unknown message type %T".
util::errors::Result<std::unique_ptr<::protowire::OxapadMessage>> FromAppMessage(
    const app::appmessage::Message& message);

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
