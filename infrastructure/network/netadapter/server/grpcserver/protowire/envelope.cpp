// The envelope conversion: a received envelope to the application message of
// its payload member, and an application message to a new envelope.

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_members.h"
#include "messages.pb.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

using util::errors::Error;

namespace {

// The dynamic type's class name without its namespace, the same on every
// compiler ("MsgPing", not "N3app10appmessage7MsgPingE").
std::string typeName(const appmessage::Message& m) {
  const char* mangled = typeid(m).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Sets the P2P member of `out` for `m`. True when `m` has a P2P member. The
// command picks the member and the dynamic type must match it, so a foreign
// message borrowing a known command is not taken for the type it claims.
Result<bool> toP2PPayload(const appmessage::Message& m, ::protowire::OxapadMessage* out) {
  switch (m.Command().Value()) {
#define QEL_TO_P2P_PAYLOAD(cap, lower, Wire, App, Cmd)                                          \
  case appmessage::Cmd.Value():                                                                 \
    if (const auto* typed = dynamic_cast<const appmessage::App*>(&m); typed != nullptr) {       \
      QEL_RETURN_IF_ERROR(OxapadMessage_##cap::fromAppMessage(*typed, out->mutable_##lower())); \
      return true;                                                                              \
    }                                                                                           \
    return false;
    QEL_P2P_MEMBERS(QEL_TO_P2P_PAYLOAD)
#undef QEL_TO_P2P_PAYLOAD
    default:
      return false;
  }
}

// The same for the RPC members, whose conversions never fail.
bool toRPCPayload(const appmessage::Message& m, ::protowire::OxapadMessage* out) {
  switch (m.Command().Value()) {
#define QEL_TO_RPC_PAYLOAD(cap, lower, Wire, App)                                         \
  case appmessage::Cmd##App.Value():                                                      \
    if (const auto* typed = dynamic_cast<const appmessage::App*>(&m); typed != nullptr) { \
      OxapadMessage_##cap::fromAppMessage(*typed, out->mutable_##lower());                \
      return true;                                                                        \
    }                                                                                     \
    return false;
    QEL_RPC_MEMBERS(QEL_TO_RPC_PAYLOAD)
#undef QEL_TO_RPC_PAYLOAD
    default:
      return false;
  }
}

Result<void> toPayload(const appmessage::Message& m, ::protowire::OxapadMessage* out) {
  QEL_ASSIGN_OR_RETURN(const bool p2p, toP2PPayload(m, out));
  if (p2p) return util::errors::Ok();
  if (toRPCPayload(m, out)) return util::errors::Ok();
  return Error::Newf("unknown message type %s", typeName(m));
}

}  // namespace

Result<appmessage::MessagePtr> ToAppMessage(::protowire::OxapadMessage* x) {
  if (x == nullptr) return requiredFieldError("veltadMessage is nil");
  switch (x->payload_case()) {
#define QEL_P2P_CASE(cap, lower, Wire, App, Cmd) \
  case ::protowire::OxapadMessage::k##cap:       \
    return OxapadMessage_##cap::toAppMessage(&x->lower());
    QEL_P2P_MEMBERS(QEL_P2P_CASE)
#undef QEL_P2P_CASE
// The payload is set, so taking it writable creates nothing.
#define QEL_RPC_CASE(cap, lower, Wire, App) \
  case ::protowire::OxapadMessage::k##cap:  \
    return OxapadMessage_##cap::toAppMessage(x->mutable_##lower());
    QEL_RPC_MEMBERS(QEL_RPC_CASE)
#undef QEL_RPC_CASE
    case ::protowire::OxapadMessage::PAYLOAD_NOT_SET:
      break;
  }
  return Error::New("received invalid message");
}

Result<std::unique_ptr<::protowire::OxapadMessage>> FromAppMessage(
    const appmessage::Message& message) {
  auto out = std::make_unique<::protowire::OxapadMessage>();
  QEL_RETURN_IF_ERROR(toPayload(message, out.get()));
  return out;
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
