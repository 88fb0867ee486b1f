#pragma once

// Conversion between the wire envelope OxapadMessage and the application
// messages. The receive loop of a connection calls ToAppMessage on every
// envelope it reads; the send loop calls FromAppMessage on every message it
// takes from the outgoing route. Neither holds state or takes a lock.
//
// Every failure is an Error whose text comes unchanged from the innermost
// converter; a missing value wraps ErrorNil(), range and size failures do not.

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/appmessage/message.h"
#include "util/errors/errors.h"

namespace protowire {
class OxapadMessage;
}  // namespace protowire
namespace google::protobuf::io {
class ZeroCopyInputStream;
}  // namespace google::protobuf::io

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

// The sentinel of every missing-value failure, text "a required field is nil".
const util::errors::Error& ErrorNil();

// What the receive checks of transactions derive from. A transaction, or a
// block's transactions, whose field sizes alone give a mass past
// MaxBlockMass cannot be valid anywhere, so it is refused before anything
// is built from it ("transaction mass of at least %d is past the block mass
// limit %d", "block transaction mass of at least %d is past the block mass
// limit %d"). The count of inputs, outputs and transactions is bounded so.
// The defaults are those of every network; a node sets its own network's.
// The coinbase (a block's first transaction) counts by its size alone, as
// its outputs are bounded by their own rules.
struct MassLimits {
  std::uint64_t MaxBlockMass = 500000;
  std::uint64_t MassPerTxByte = 1;
  std::uint64_t MassPerScriptPubKeyByte = 10;
};
void SetMassLimits(const MassLimits& limits);
MassLimits CurrentMassLimits();

// The same checks on a received envelope's wire bytes, before the protobuf
// parse, which builds objects several times the size of a message of many
// small inputs. Bytes that are not an envelope pass here and fail their
// parse.
util::errors::Result<void> CheckEnvelopeBytes(std::string_view bytes);
// The same, reading the bytes from `stream` (a received buffer's slices).
util::errors::Result<void> CheckEnvelopeBytes(google::protobuf::io::ZeroCopyInputStream* stream);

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
