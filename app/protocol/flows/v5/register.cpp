#include "app/protocol/flows/v5/register.h"

#include "app/appmessage/commands.h"
#include "app/protocol/flows/v5/addressexchange/addressexchange.h"
#include "app/protocol/flows/v5/ping/ping.h"
#include "app/protocol/flows/v5/rejects/rejects.h"

namespace app::protocol::flows::v5 {

namespace {

namespace am = app::appmessage;
using infrastructure::network::netadapter::router::Route;
using Commands = std::vector<am::MessageCommand>;

// The body of a flow whose work lands later: it drains its route, so that
// the peer's messages of its commands are routed and not taken for invalid
// ones, until the connection closes.
util::errors::Result<void> drain(const std::shared_ptr<Route>& incomingRoute) {
  for (;;) {
    auto message = incomingRoute->Dequeue();
    if (!message) return message.error();
  }
}

common::FlowInitializeFunc draining() {
  return [](std::shared_ptr<Route> incomingRoute, std::shared_ptr<peer::Peer>) {
    return drain(incomingRoute);
  };
}

}  // namespace

std::vector<common::Flow> Register(protocolManager& m, const std::shared_ptr<Router>& router,
                                   std::shared_ptr<common::ErrorChannel> errChan,
                                   std::shared_ptr<common::StopCounter> isStopping) {
  auto& context = m.Context();
  const auto outgoing = router->OutgoingRoute();
  std::vector<common::Flow> flows;
  auto add = [&](common::Flow f) { flows.push_back(std::move(f)); };
  auto flow = [&](const char* name, Commands commands, common::FlowInitializeFunc body) {
    add(m.RegisterFlow(name, router, commands, isStopping, errChan, std::move(body)));
  };

  // Addresses.
  flow("SendAddresses", {am::CmdRequestAddresses},
       [&context, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         return addressexchange::SendAddresses(context, incoming, outgoing);
       });
  add(m.RegisterOneTimeFlow(
      "ReceiveAddresses", router, {am::CmdAddresses}, isStopping, errChan,
      [&context, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
        return addressexchange::ReceiveAddresses(context, incoming, outgoing, p);
      }));

  // Block relay.
  add(m.RegisterOneTimeFlow(
      "SendVirtualSelectedParentInv", router, {}, isStopping, errChan,
      [](std::shared_ptr<Route>, std::shared_ptr<peer::Peer>) { return util::errors::Ok(); }));
  flow("HandleRelayInvs", {am::CmdInvRelayBlock, am::CmdBlock, am::CmdBlockLocator}, draining());
  flow("HandleIBD",
       {am::CmdDoneHeaders, am::CmdUnexpectedPruningPoint, am::CmdPruningPointUTXOSetChunk,
        am::CmdBlockHeaders, am::CmdIBDBlockLocatorHighestHash, am::CmdBlockWithTrustedDataV4,
        am::CmdDoneBlocksWithTrustedData, am::CmdIBDBlockLocatorHighestHashNotFound,
        am::CmdDonePruningPointUTXOSetChunks, am::CmdIBDBlock, am::CmdPruningPoints,
        am::CmdPruningPointProof, am::CmdTrustedData, am::CmdIBDChainBlockLocator},
       draining());
  flow("HandleRelayBlockRequests", {am::CmdRequestRelayBlocks}, draining());
  flow("HandleRequestBlockLocator", {am::CmdRequestBlockLocator}, draining());
  flow("HandleRequestHeaders", {am::CmdRequestHeaders, am::CmdRequestNextHeaders}, draining());
  flow("HandleIBDBlockRequests", {am::CmdRequestIBDBlocks}, draining());
  flow("HandleRequestPruningPointUTXOSet",
       {am::CmdRequestPruningPointUTXOSet, am::CmdRequestNextPruningPointUTXOSetChunk}, draining());
  flow("HandlePruningPointAndItsAnticoneRequests",
       {am::CmdRequestPruningPointAndItsAnticone,
        am::CmdRequestNextPruningPointAndItsAnticoneBlocks},
       draining());
  flow("HandleIBDBlockLocator", {am::CmdIBDBlockLocator}, draining());
  flow("HandleRequestIBDChainBlockLocator", {am::CmdRequestIBDChainBlockLocator}, draining());
  flow("HandleRequestAnticone", {am::CmdRequestAnticone}, draining());
  flow("HandlePruningPointProofRequests", {am::CmdRequestPruningPointProof}, draining());

  // Pings.
  flow("ReceivePings", {am::CmdPing},
       [outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         return ping::ReceivePings(incoming, outgoing);
       });
  flow("SendPings", {am::CmdPong},
       [&context, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return ping::SendPings(context, incoming, outgoing, p);
       });

  // Transaction relay.
  add(m.RegisterFlowWithCapacity("HandleRelayedTransactions", kRelayedTransactionsCapacity, router,
                                 {am::CmdInvTransaction, am::CmdTx, am::CmdTransactionNotFound},
                                 isStopping, errChan, draining()));
  flow("HandleRequestTransactions", {am::CmdRequestTransactions}, draining());

  // Rejects.
  flow("HandleRejects", {am::CmdReject},
       [outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         return rejects::HandleRejects(incoming, outgoing);
       });
  return flows;
}

}  // namespace app::protocol::flows::v5
