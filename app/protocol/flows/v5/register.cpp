/*
 * Builds the table that ties a peer's incoming commands to the flows that handle them. Register
 * asks the protocol manager for one flow per entry and wraps each handler in a lambda that
 * receives its incoming route and the peer when it runs. Replies leave through the router's single
 * outgoing route, which the handlers share. Relay handlers reach the node's state through one
 * forwarding adapter, while the address and ping handlers take the flow context itself. No command
 * stands in two lists, so each message type has one owner.
 */
#include "app/protocol/flows/v5/register.h"

#include "app/appmessage/commands.h"
#include "app/protocol/flows/v5/addressexchange/addressexchange.h"
#include "app/protocol/flows/v5/blockrelay/blockrelay.h"
#include "app/protocol/flows/v5/blockrelay/ibd.h"
#include "app/protocol/flows/v5/ping/ping.h"
#include "app/protocol/flows/v5/rejects/rejects.h"
#include "app/protocol/flows/v5/transactionrelay/transactionrelay.h"

namespace app::protocol::flows::v5 {

namespace {

namespace am = app::appmessage;
using infrastructure::network::netadapter::router::Route;
using Commands = std::vector<am::MessageCommand>;

namespace externalapi = domain::consensus::model::externalapi;

// The relay flows' narrow views of the flow context.
class relayContexts final : public blockrelay::RelayInvsContext,
                            public blockrelay::RelayBlockRequestsContext,
                            public blockrelay::SendVirtualSelectedParentInvContext,
                            public blockrelay::IBDContext,
                            public blockrelay::SyncServingContext,
                            public transactionrelay::TransactionsRelayContext {
 public:
  // Keeps only a reference, so the flow context must outlive every flow body that holds this
  // adapter.
  explicit relayContexts(flowcontext::FlowContext& context) : c_(context) {}

  // One override serves every base that declares the same signature, which lets a single object be
  // passed to handlers expecting different context interfaces. A method added to one of those
  // interfaces needs a forwarder here too, or the class stays abstract.
  void AddOrphan(const std::shared_ptr<const externalapi::DomainBlock>& orphanBlock) override {
    c_.AddOrphan(orphanBlock);
  }
  util::errors::Result<void> Broadcast(const am::MessagePtr& message) override {
    return c_.Broadcast(message);
  }
  const infrastructure::config::Config& Config() const override { return c_.Config(); }
  domain::Domain* Domain() override { return c_.Domain(); }
  util::errors::Result<flowcontext::OrphanRoots> GetOrphanRoots(
      const externalapi::DomainHash& orphanHash) const override {
    return c_.GetOrphanRoots(orphanHash);
  }
  bool IsIBDRunning() const override { return c_.IsIBDRunning(); }
  util::errors::Result<bool> IsNearlySynced() override { return c_.IsNearlySynced(); }
  bool IsOrphan(const externalapi::DomainHash& hash) const override { return c_.IsOrphan(hash); }
  util::errors::Result<void> OnNewBlock(
      const std::shared_ptr<const externalapi::DomainBlock>& block) override {
    return c_.OnNewBlock(block);
  }
  util::errors::Result<void> OnNewBlockTemplate() override { return c_.OnNewBlockTemplate(); }
  util::errors::Result<std::vector<std::shared_ptr<const externalapi::DomainBlock>>> UnorphanBlocks(
      const std::shared_ptr<const externalapi::DomainBlock>& rootBlock) override {
    return c_.UnorphanBlocks(rootBlock);
  }
  // The set belongs to the flow context and not to this peer's adapter. That is how a block
  // already requested from one peer is not requested again from a second peer that announces it.
  flowcontext::SharedRequestedBlocks& GetSharedRequestedBlocks() override {
    return c_.GetSharedRequestedBlocks();
  }
  const common::Timing& Timing() const override { return c_.Timing(); }
  bool IsRecoverableError(const util::errors::Error* err) const override {
    return c_.IsRecoverableError(err);
  }
  util::errors::Result<void> OnPruningPointUTXOSetOverride() override {
    return c_.OnPruningPointUTXOSetOverride();
  }
  // True means the caller has taken the node's download slot and must give it back through
  // UnsetIBDRunning. While the slot is held, a download flow of another peer drops the block it is
  // offered.
  bool TrySetIBDRunning(const std::shared_ptr<peer::Peer>& p) override {
    return c_.TrySetIBDRunning(p);
  }
  void UnsetIBDRunning() override { c_.UnsetIBDRunning(); }
  // Returns the context's atomic by reference, not a copy of its value, so a change made through
  // this adapter is seen by the other users of the same context.
  std::atomic<std::uint32_t>& PruningPointAnticoneBusy() override {
    return c_.PruningPointAnticoneBusy();
  }
  util::errors::Result<void> EnqueueTransactionIDsForPropagation(
      const std::vector<externalapi::DomainTransactionID>& ids) override {
    return c_.EnqueueTransactionIDsForPropagation(ids);
  }
  void OnTransactionAddedToMempool() override { c_.OnTransactionAddedToMempool(); }
  flowcontext::SharedRequestedTransactions& GetSharedRequestedTransactions() override {
    return c_.GetSharedRequestedTransactions();
  }

 private:
  flowcontext::FlowContext& c_;
};

}  // namespace

std::vector<common::Flow> Register(protocolManager& m, const std::shared_ptr<Router>& router,
                                   std::shared_ptr<common::ErrorChannel> errChan,
                                   std::shared_ptr<common::StopCounter> isStopping) {
  auto& context = m.Context();
  // Shared by the relay flows of this peer; each flow's body holds it.
  auto relay = std::make_shared<relayContexts>(context);
  // The lambdas below copy this pointer, so the route stays alive as long as a flow body needs it.
  // The flow context is captured by reference instead and has to outlive them.
  const auto outgoing = router->OutgoingRoute();
  std::vector<common::Flow> flows;
  auto add = [&](common::Flow f) { flows.push_back(std::move(f)); };
  // Shorthand for a flow with the manager's default route capacity that is not a one-time flow.
  // Each call copies the same isStopping and errChan pointers, so the peer's flows share one stop
  // counter and one error channel.
  auto flow = [&](const char* name, Commands commands, common::FlowInitializeFunc body) {
    add(m.RegisterFlow(name, router, commands, isStopping, errChan, std::move(body)));
  };

  // Addresses.
  flow("SendAddresses", {am::CmdRequestAddresses},
       [&context, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         return addressexchange::SendAddresses(context, incoming, outgoing);
       });
  // Registered as one-time: a single exchange of addresses is handled, while SendAddresses above
  // stays ready for further requests.
  add(m.RegisterOneTimeFlow(
      "ReceiveAddresses", router, {am::CmdAddresses}, isStopping, errChan,
      [&context, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
        return addressexchange::ReceiveAddresses(context, incoming, outgoing, p);
      }));

  // Block relay.
  add(m.RegisterOneTimeFlow(
      "SendVirtualSelectedParentInv", router, {}, isStopping, errChan,
      [relay, outgoing](std::shared_ptr<Route>, std::shared_ptr<peer::Peer> p) {
        // The command list is empty because this flow only announces and awaits no message, which
        // is why its incoming route is ignored.
        return blockrelay::SendVirtualSelectedParentInv(*relay, outgoing, p);
      }));
  // Announcements share a route with the blocks and locators the flow requests. While it waits for
  // an answer it can therefore meet further announcements, which it has to keep for later rather
  // than treat as the answer.
  flow("HandleRelayInvs", {am::CmdInvRelayBlock, am::CmdBlock, am::CmdBlockLocator},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandleRelayInvs(*relay, incoming, outgoing, p);
       });
  // The answers to the node's own download requests all arrive on this one route, so the handler
  // reads them in the order they came. IBDBlock is a separate command from the Block of the relay
  // flow; that keeps downloaded blocks out of the relay route.
  flow("HandleIBD",
       {am::CmdDoneHeaders, am::CmdUnexpectedPruningPoint, am::CmdPruningPointUTXOSetChunk,
        am::CmdBlockHeaders, am::CmdIBDBlockLocatorHighestHash, am::CmdBlockWithTrustedDataV4,
        am::CmdDoneBlocksWithTrustedData, am::CmdIBDBlockLocatorHighestHashNotFound,
        am::CmdDonePruningPointUTXOSetChunks, am::CmdIBDBlock, am::CmdPruningPoints,
        am::CmdPruningPointProof, am::CmdTrustedData, am::CmdIBDChainBlockLocator},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandleIBD(*relay, incoming, outgoing, p);
       });
  flow("HandleRelayBlockRequests", {am::CmdRequestRelayBlocks},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandleRelayBlockRequests(*relay, incoming, outgoing, p);
       });
  flow("HandleRequestBlockLocator", {am::CmdRequestBlockLocator},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         return blockrelay::HandleRequestBlockLocator(*relay, incoming, outgoing);
       });
  // The first request and its follow-up must reach the same flow, since the handler serves one
  // exchange across both. The UTXO set and anticone entries below pair their commands for the same
  // reason.
  flow("HandleRequestHeaders", {am::CmdRequestHeaders, am::CmdRequestNextHeaders},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandleRequestHeaders(*relay, incoming, outgoing, p);
       });
  flow("HandleIBDBlockRequests", {am::CmdRequestIBDBlocks},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         return blockrelay::HandleIBDBlockRequests(*relay, incoming, outgoing);
       });
  flow("HandleRequestPruningPointUTXOSet",
       {am::CmdRequestPruningPointUTXOSet, am::CmdRequestNextPruningPointUTXOSetChunk},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandleRequestPruningPointUTXOSet(*relay, incoming, outgoing, p);
       });
  flow("HandlePruningPointAndItsAnticoneRequests",
       {am::CmdRequestPruningPointAndItsAnticone,
        am::CmdRequestNextPruningPointAndItsAnticoneBlocks},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandlePruningPointAndItsAnticoneRequests(*relay, incoming, outgoing, p);
       });
  // This is the peer's locator, to be answered by the node. The replies to the node's own locator,
  // highest hash or not found, go to HandleIBD.
  flow("HandleIBDBlockLocator", {am::CmdIBDBlockLocator},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandleIBDBlockLocator(*relay, incoming, outgoing, p);
       });
  // Only the request comes here; the IBDChainBlockLocator a peer sends in reply belongs to
  // HandleIBD.
  flow("HandleRequestIBDChainBlockLocator", {am::CmdRequestIBDChainBlockLocator},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandleRequestIBDChainBlockLocator(*relay, incoming, outgoing, p);
       });
  flow("HandleRequestAnticone", {am::CmdRequestAnticone},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandleRequestAnticone(*relay, incoming, outgoing, p);
       });
  flow("HandlePruningPointProofRequests", {am::CmdRequestPruningPointProof},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return blockrelay::HandlePruningPointProofRequests(*relay, incoming, outgoing, p);
       });

  // Pings.
  flow("ReceivePings", {am::CmdPing},
       [outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         return ping::ReceivePings(incoming, outgoing);
       });
  // Takes the pongs because the flow that sent the ping checks the nonce. Keeping it apart from
  // ReceivePings lets the node answer the peer's pings while it waits for a pong of its own.
  flow("SendPings", {am::CmdPong},
       [&context, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer> p) {
         return ping::SendPings(context, incoming, outgoing, p);
       });

  // Transaction relay.
  add(m.RegisterFlowWithCapacity(
      "HandleRelayedTransactions", kRelayedTransactionsCapacity, router,
      {am::CmdInvTransaction, am::CmdTx, am::CmdTransactionNotFound}, isStopping, errChan,
      [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
        // Announcements, transactions and not-found replies share this route, and announcements
        // may pile up while a batch of requests is being answered; hence the explicit capacity of
        // 10000.
        return transactionrelay::HandleRelayedTransactions(*relay, incoming, outgoing);
      }));
  flow("HandleRequestTransactions", {am::CmdRequestTransactions},
       [relay, outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         return transactionrelay::HandleRequestTransactions(*relay, incoming, outgoing);
       });

  // Rejects.
  flow("HandleRejects", {am::CmdReject},
       [outgoing](std::shared_ptr<Route> incoming, std::shared_ptr<peer::Peer>) {
         // Needs neither the context nor the peer: the error it returns is enough to end the
         // connection.
         return rejects::HandleRejects(incoming, outgoing);
       });
  // The order of the calls above is the order in which the flows start, so moving an entry changes
  // the start order.
  return flows;
}

}  // namespace app::protocol::flows::v5
