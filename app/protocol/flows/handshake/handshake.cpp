/*
 * Runs the two halves of the version exchange as separate tasks and waits for their joint result.
 * Each half reports to a shared state, which puts either one null or the first error into a
 * channel. Only after the null does the caller register the peer and then store the address it
 * advertised. On an error the caller returns at once while the other half may still be running, so
 * all that the tasks touch is held through shared pointers.
 */
#include "app/protocol/flows/handshake/handshake.h"

#include <atomic>
#include <utility>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "domain/dagconfig/params.h"
#include "version/version.h"

namespace app::protocol::flows::handshake {

namespace am = app::appmessage;
using util::errors::Error;

namespace {

// The only protocol version the node speaks.
constexpr std::uint32_t kMinAcceptableProtocolVersion = 5;
// Compared only with the node's own configured version; a peer's version is held to the minimum
// alone, so 4 is refused while 5 and 6 both pass.
constexpr std::uint32_t kMaxAcceptableProtocolVersion = 5;

// What the two halves share with HandleHandshake, which may return before
// the slower half ends.
struct handshakeState {
  // Halves still to succeed. A failed half does not count down, so zero is reached only if both
  // succeeded, and null and an error can never both be sent.
  std::atomic<int> countdown{2};
  common::StopCounter isStopping{0};
  // An error, or null for completion; room for both, so no half waits.
  util::channel::Channel<std::shared_ptr<const Error>> done{2};
  // Written by the receiving half before it calls finished(), and read by HandleHandshake only
  // after the null arrived, so it needs no lock.
  std::optional<am::NetAddress> advertised;

  void finished() {
    if (countdown.fetch_sub(1) - 1 == 0) (void)done.TrySend(nullptr);
  }
  // A closed route is an ordinary end of the connection and is passed on without a log line.
  // Another error that carries no ProtocolError is not the peer's doing and goes to Fatal.
  void failed(const Error& err, const char* flowName) {
    if (!err.Is(netadapter::router::ErrRouteClosed())) {
      if (err.As<protocolerrors::ProtocolError>() == nullptr) util::errors::Fatal(err.Verbose());
      common::Log().Errorf("Handshake protocol error from %s: %s", flowName, err.Message());
    }
    // Only the failure that raises the counter from 0 to 1 is sent; a second one, often just a
    // consequence of the first, is dropped here.
    if (isStopping.fetch_add(1) + 1 == 1) (void)done.TrySend(std::make_shared<const Error>(err));
  }
};

}  // namespace

std::shared_ptr<am::MsgVersion> BuildVersion(HandleHandshakeContext& context, const peer::Peer& p) {
  const auto& cfg = context.Config();
  // The local address is picked with regard to the peer's address, so different peers may be told
  // different ones.
  const auto local = context.AddressManager().BestLocalAddress(p.Connection()->NetAddress());
  std::optional<peer::externalapi::DomainSubnetworkID> subnetworkID;
  if (cfg.SubnetworkID) subnetworkID = *cfg.SubnetworkID;
  auto msg = am::NewMsgVersion(local, context.NetAdapter().ID(), cfg.NetParams().Name, subnetworkID,
                               cfg.Flags->ProtocolVersion);
  msg->Services = am::DefaultServices;
  msg->AddUserAgent("veltad", version::Version(), cfg.Flags->UserAgentComments);
  msg->DisableRelayTx = cfg.Flags->BlocksOnly;
  return msg;
}

util::errors::Result<std::optional<am::NetAddress>> ReceiveVersion(
    HandleHandshakeContext& context, const std::shared_ptr<Route>& incomingRoute,
    const std::shared_ptr<Route>& outgoingRoute, const std::shared_ptr<peer::Peer>& p) {
  infrastructure::logger::ScopedExecutionTime timer(common::Log(), "receiveVersionFlow.start");
  common::Log().Debugf("Starting receiveVersionFlow with %s", p->Address());
  QEL_ASSIGN_OR_RETURN(auto message, incomingRoute->DequeueWithTimeout(context.Timing().FlowWait));
  common::Log().Debugf("Got version message");
  const auto& msg = static_cast<const am::MsgVersion&>(*message);
  const auto& cfg = context.Config();

  // Checked before the other fields: a node that dialled its own address meets its own ID. The
  // false means no ban, as nobody misbehaved.
  if (msg.ID.IsEqual(context.NetAdapter().ID())) {
    return protocolerrors::New(false, "connected to self");
  }
  if (msg.Network != cfg.NetParams().Name) return protocolerrors::New(true, "wrong network");
  if (msg.ProtocolVersion < kMinAcceptableProtocolVersion) {
    return protocolerrors::Errorf(false, "protocol version must be %d or greater",
                                  kMinAcceptableProtocolVersion);
  }
  // A peer that names a subnetwork gets through only if the network's parameters allow it and the
  // connection is inbound.
  if (msg.SubnetworkID) {
    if (!cfg.NetParams().EnableNonNativeSubnetworks) {
      return protocolerrors::New(true, "partial nodes are not allowed");
    }
    if (p->IsOutbound()) return protocolerrors::New(false, "incompatible subnetworks");
  }
  // This concerns the node's own configuration, so it is a plain error rather than a protocol
  // error, and failed() treats it as fatal.
  if (cfg.Flags->ProtocolVersion > kMaxAcceptableProtocolVersion) {
    return Error::Newf("%d is a non existing protocol version", cfg.Flags->ProtocolVersion);
  }

  // The peer record is filled only after all checks passed, and before the VerAck tells the other
  // side that its version was accepted.
  p->UpdateFieldsFromMsgVersion(msg, cfg.Flags->ProtocolVersion);
  QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgVerAck()));
  p->Connection()->SetID(msg.ID);
  return msg.Address;
}

util::errors::Result<void> SendVersion(HandleHandshakeContext& context,
                                       const std::shared_ptr<Route>& incomingRoute,
                                       const std::shared_ptr<Route>& outgoingRoute,
                                       const std::shared_ptr<peer::Peer>& p) {
  infrastructure::logger::ScopedExecutionTime timer(common::Log(), "sendVersionFlow.start");
  common::Log().Debugf("Starting sendVersionFlow with %s", p->Address());
  const auto configured = context.Config().Flags->ProtocolVersion;
  // The counterpart of the upper bound in ReceiveVersion: between them the two halves hold the
  // configured version to the accepted range.
  if (configured < kMinAcceptableProtocolVersion) {
    return Error::Newf("configured protocol version %d is obsolete", configured);
  }
  QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(BuildVersion(context, *p)));
  common::Log().Debugf("Waiting for verack");
  // Only the arrival counts; the content of the VerAck is not looked at.
  QEL_RETURN_IF_ERROR(incomingRoute->DequeueWithTimeout(context.Timing().FlowWait));
  common::Log().Debugf("Got verack");
  return util::errors::Ok();
}

util::errors::Result<std::shared_ptr<peer::Peer>> HandleHandshake(
    std::shared_ptr<HandleHandshakeContext> ctx,
    std::shared_ptr<netadapter::NetConnection> netConnection,
    std::shared_ptr<Route> receiveVersionRoute, std::shared_ptr<Route> sendVersionRoute,
    std::shared_ptr<Route> outgoingRoute) {
  auto p = std::make_shared<peer::Peer>(std::move(netConnection));
  auto state = std::make_shared<handshakeState>();
  // Each half keeps the context alive: the slower one may end after the
  // connection's task did.
  common::Spawn()("HandleHandshake-ReceiveVersion",
                  [ctx, state, p, receiveVersionRoute, outgoingRoute] {
                    auto address = ReceiveVersion(*ctx, receiveVersionRoute, outgoingRoute, p);
                    if (!address) {
                      state->failed(address.error(), "ReceiveVersion");
                      return;
                    }
                    // Must come before finished(), which may wake the caller that reads it.
                    state->advertised = *address;
                    state->finished();
                  });
  common::Spawn()("HandleHandshake-SendVersion", [ctx, state, p, sendVersionRoute, outgoingRoute] {
    auto sent = SendVersion(*ctx, sendVersionRoute, outgoingRoute, p);
    if (!sent) {
      state->failed(sent.error(), "SendVersion");
      return;
    }
    state->finished();
  });
  // Blocks until both halves succeeded or one failed. An empty outcome would mean a closed
  // channel; a null pointer inside it means success.
  auto outcome = state->done.Receive();
  QEL_CHECK(outcome.has_value(), "the handshake's channel closed");
  if (*outcome) return **outcome;

  auto& context = *ctx;
  // Waits for both halves because the connection's ID is set by ReceiveVersion, and registration
  // refuses a second peer with the same ID.
  auto added = context.AddToPeers(p);
  if (!added) {
    if (added.error().Is(common::ErrPeerWithSameIDExists())) {
      return protocolerrors::Wrap(false, added.error(), "peer already exists");
    }
    return added.error();
  }
  // Comes after registration, so a refused peer adds nothing to the address book.
  if (state->advertised) {
    auto stored = context.AddressManager().AddAddresses({*state->advertised});
    if (!stored) {
      // The address stays in the book's memory; the peer did nothing wrong.
      common::Log().Warnf("Couldn't store the address advertised by %s: %s", p->String(),
                          stored.error().Message());
    }
  }
  return p;
}

}  // namespace app::protocol::flows::handshake
