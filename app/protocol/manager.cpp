/*
 * Carries a P2P connection from its creation to its end on a task of its own. The adapter calls
 * routerInitializer, which adds the handshake routes, installs the bad-message handler and spawns
 * runLifecycle. That refuses banned or surplus peers, does the handshake, registers the flows,
 * exchanges Ready, starts a task per flow and then blocks on the connection's error channel. The
 * first error there goes to handleError, after which the task waits for its flows to end. Close in
 * turn waits until the count of these tasks is zero, so the manager must live until then.
 */
#include "app/protocol/manager.h"

#include <utility>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flows/handshake/handshake.h"
#include "app/protocol/flows/ready/ready.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "infrastructure/network/netadapter/router/route.h"

namespace app::protocol {

namespace am = app::appmessage;
using netadapter::router::Route;
using util::errors::Error;

namespace {

constexpr std::uint32_t kProtocolVersion = 5;

// The cause of the first protocol error in the chain: the text a ban or a
// disconnect names, without the wrapping around it.
std::string reasonOf(const protocolerrors::ProtocolError& protocolError) {
  return protocolError.Cause.Message();
}

}  // namespace

// What one connection's parts share. The lifecycle task holds the whole of it; the bad-message
// handler and the flows hold copies of the counter and the channel only.
struct Manager::connectionState {
  std::shared_ptr<flows::v5::Router> router;
  std::shared_ptr<netadapter::NetConnection> netConnection;
  std::shared_ptr<common::StopCounter> isStopping = std::make_shared<common::StopCounter>(0);
  // One slot is enough because one error decides the connection. The slot also lets an error be
  // left here while the lifecycle task is still in the handshake and not yet receiving.
  std::shared_ptr<common::ErrorChannel> errChan = std::make_shared<common::ErrorChannel>(1);
  std::shared_ptr<Route> versionRoute;
  std::shared_ptr<Route> verAckRoute;
  std::shared_ptr<Route> readyRoute;
};

Manager::Manager(std::shared_ptr<flowcontext::FlowContext> context)
    : context_(std::move(context)) {}

util::errors::Result<std::unique_ptr<Manager>> NewManager(
    infrastructure::config::Config cfg, domain::Domain* domain, netadapter::NetAdapter& netAdapter,
    std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
    std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
    common::Timing timing) {
  // Checked before the context is built, so a refused configuration touches neither the adapter
  // nor the other arguments. With 5 supported, 4 is obsolete and 6 does not exist.
  const std::uint32_t configured = cfg.Flags->ProtocolVersion;
  if (configured < kProtocolVersion) {
    return Error::Newf("configured protocol version %d is obsolete", configured);
  }
  if (configured > kProtocolVersion) {
    return Error::Newf("%d is a non existing protocol version", configured);
  }
  auto context =
      std::make_shared<flowcontext::FlowContext>(std::move(cfg), domain, std::move(addressManager),
                                                 &netAdapter, std::move(connectionManager), timing);
  auto manager = std::make_unique<Manager>(std::move(context));
  // The initializer keeps this plain pointer. Returning the unique_ptr does not move the object,
  // but the manager has to outlive the last call the adapter makes to the initializer.
  Manager* m = manager.get();
  netAdapter.SetP2PRouterInitializer([m](std::shared_ptr<flows::v5::Router> router,
                                         std::shared_ptr<netadapter::NetConnection> netConnection) {
    m->routerInitializer(std::move(router), std::move(netConnection));
  });
  return manager;
}

void Manager::Close() {
  std::uint32_t open = 0;
  // The exchange from 0 to 1 succeeds for one caller only. The flag goes up before the context
  // closes, and a lifecycle task that starts afterwards finds it set and is fatal.
  if (!isClosed_.compare_exchange_strong(open, 1)) {
    util::errors::Fatal("The protocol manager was already closed");
  }
  context_->Close();
  util::sync::MutexLock lock(&routersMu_);
  while (routers_ != 0) routersCv_.Wait(&routersMu_);
}

void Manager::routerEnded() {
  // The signal is given under the lock. Otherwise Close could see zero, return and let the manager
  // be destroyed between the decrement and the signal.
  util::sync::MutexLock lock(&routersMu_);
  if (--routers_ == 0) routersCv_.SignalAll();
}

void Manager::routerInitializer(std::shared_ptr<flows::v5::Router> router,
                                std::shared_ptr<netadapter::NetConnection> netConnection) {
  auto state = std::make_shared<connectionState>();
  state->router = std::move(router);
  state->netConnection = std::move(netConnection);
  auto route = [&](const char* name, am::MessageCommand command) {
    auto added = state->router->AddIncomingRoute(name, {command});
    if (!added) util::errors::Fatal(added.error().Message());
    return *added;
  };
  // Until the flows are registered these are the only three commands with a route, so an inventory
  // sent before the handshake reaches the bad-message handler.
  state->versionRoute = route("recieveVersion", am::CmdVersion);
  state->verAckRoute = route("sendVersion", am::CmdVerAck);
  state->readyRoute = route("recieveReady", am::CmdReady);
  // Installed before the connection delivers anything, so that no bad
  // message slips past it.
  state->netConnection->SetOnInvalidMessageHandler(
      [isStopping = state->isStopping, errChan = state->errChan](const Error& err) {
        // The first caller gets 0 back and sends; a second gets 1, computes 2 and stays silent.
        // The handler captures the counter and the channel rather than the state, because the
        // state owns the connection and a connection holding its own state would never be freed.
        if (isStopping->fetch_add(1) + 1 == 1) {
          (void)errChan->TrySend(protocolerrors::Wrap(true, err, "received bad message"));
        }
      });
  {
    // Counted before the task starts, so that a Close racing with it waits.
    util::sync::MutexLock lock(&routersMu_);
    ++routers_;
  }
  common::Spawn()("routerInitializer-runFlows", [this, state] {
    // The destructor gives back the count on each way out of runLifecycle, the early returns
    // included. Without it Close would wait forever.
    struct ended {
      Manager* m;
      ~ended() { m->routerEnded(); }
    } guard{this};
    runLifecycle(state);
  });
}

void Manager::runLifecycle(const std::shared_ptr<connectionState>& state) {
  if (isClosed_.load() == 1) {
    util::errors::Fatal("tried to initialize router when the protocol manager is closed");
  }
  auto& netConnection = *state->netConnection;
  const auto outgoing = state->router->OutgoingRoute();
  const auto& cfg = context_->Config();

  // An address the lookup does not know is simply not banned and goes on to the next check.
  // Another lookup failure is the node's own trouble and is fatal.
  auto banned = context_->ConnectionManager().IsBanned(netConnection);
  if (!banned) {
    if (!banned.error().Is(infrastructure::network::addressmanager::ErrAddressNotFound())) {
      util::errors::Fatal(banned.error().Verbose());
    }
  } else if (*banned) {
    common::Log().Infof("Peer %s is banned. Disconnecting...", netConnection.String());
    netConnection.Disconnect();
    return;
  }

  // The limit holds for inbound peers only, and the connection leaves itself out of the count
  // because the adapter may already list it. With a limit of 1, the first peer counts 0 and
  // passes, and the second counts 1 and is disconnected before the handshake.
  if (!netConnection.IsOutbound()) {
    std::size_t inbound = 0;
    for (const auto& c : context_->NetAdapter().P2PConnections()) {
      if (c != state->netConnection && !c->IsOutbound()) ++inbound;
    }
    if (static_cast<long long>(inbound) >= cfg.Flags->MaxInboundPeers) {
      common::Log().Infof("Disconnecting from %s: inbound peers already reach the limit of %d",
                          netConnection.String(), cfg.Flags->MaxInboundPeers);
      netConnection.Disconnect();
      return;
    }
  }

  auto handshaken = flows::handshake::HandleHandshake(
      context_, state->netConnection, state->versionRoute, state->verAckRoute, outgoing);
  if (!handshaken) {
    // A bad message closes the stream, so the handshake sees just a closed route. The handler's
    // error is then the real cause and carries the wish to ban. If the handshake failed for a
    // reason of its own, that reason decides and the bad message is only logged.
    auto invalid = state->errChan->TryReceive();
    if (invalid && handshaken.error().Is(netadapter::router::ErrRouteClosed())) {
      handleError(*invalid, netConnection, outgoing);
    } else {
      if (invalid) {
        common::Log().Errorf("Peer %s sent invalid message: %s", netConnection.String(),
                             invalid->Message());
      }
      handleError(handshaken.error(), netConnection, outgoing);
    }
    return;
  }
  const std::shared_ptr<peer::Peer> p = *handshaken;
  // Takes the peer off the list on each return from here on, a failed Ready included. After a full
  // run it repeats the explicit removal below, so removing an absent peer has to be harmless.
  struct leaves {
    flowcontext::FlowContext& context;
    const std::shared_ptr<peer::Peer>& p;
    ~leaves() { context.RemoveFromPeers(p); }
  } removal{*context_, p};

  common::Log().Infof("Registering p2p flows for peer %s for protocol version %d", p->String(),
                      p->ProtocolVersion());
  if (p->ProtocolVersion() != kProtocolVersion) {
    util::errors::Fatal(
        util::errors::Sprintf("no way to handle protocol version %d", p->ProtocolVersion()));
  }
  // The flows' routes must exist before the node says Ready, since a message without a route
  // counts as a bad message. The flows do not run yet; what arrives meanwhile waits in their
  // routes.
  auto flows = flows::v5::Register(*this, state->router, state->errChan, state->isStopping);

  auto ready =
      flows::ready::HandleReady(state->readyRoute, outgoing, p, context_->Timing().FlowWait);
  if (!ready) {
    handleError(ready.error(), netConnection, outgoing);
    return;
  }
  // From here a second Version, VerAck or Ready has no route and is treated as a bad message.
  auto removed = state->router->RemoveRoute({am::CmdVersion, am::CmdVerAck, am::CmdReady});
  if (!removed) util::errors::Fatal(removed.error().Message());

  // Counts the flow tasks still running.
  struct waitGroup {
    util::sync::Mutex mu;
    util::sync::CondVar cv;
    std::size_t running QEL_GUARDED_BY(mu) = 0;
  };
  // Shared with the flow tasks, because the last one may still be releasing the mutex when the
  // wait below has already ended.
  auto group = std::make_shared<waitGroup>();
  {
    util::sync::MutexLock lock(&group->mu);
    // The full count is set before the first task starts, so a flow that ends at once cannot take
    // the unsigned count below zero.
    group->running = flows.size();
  }
  for (auto& f : flows) {
    common::Spawn()("flow-" + f.Name, [group, execute = f.ExecuteFunc, p] {
      struct done {
        waitGroup& g;
        ~done() {
          util::sync::MutexLock lock(&g.mu);
          if (--g.running == 0) g.cv.SignalAll();
        }
      } guard{*group};
      execute(p);
    });
  }
  // Blocks for as long as the connection is healthy. A flow that ends without an error sends
  // nothing here, so a finished one-time flow leaves the connection up.
  auto first = state->errChan->Receive();
  QEL_CHECK(first.has_value(), "a connection's error channel closed");
  handleError(*first, netConnection, outgoing);
  // The connection is gone: the peer leaves the list now, not once its last
  // flow noticed (the ping flow only does at its next ping, minutes later).
  context_->RemoveFromPeers(p);
  // Since this task ends after its flows, Close waits for the flows too, though it counts only
  // lifecycle tasks.
  util::sync::MutexLock lock(&group->mu);
  while (group->running != 0) group->cv.Wait(&group->mu);
}

void Manager::handleError(const Error& err, netadapter::NetConnection& netConnection,
                          const std::shared_ptr<Route>& outgoingRoute) {
  // Three outcomes: a protocol error is the peer's doing and costs it the connection, a closed
  // route means the connection has already ended, and anything else is the node's own failure and
  // is fatal.
  if (const auto* protocolError = err.As<protocolerrors::ProtocolError>()) {
    const std::string reason = reasonOf(*protocolError);
    if (context_->Config().Flags->EnableBanning && protocolError->ShouldBan) {
      common::Log().Warnf("Banning %s (reason: %s)", netConnection.String(), reason);
      auto banned = context_->ConnectionManager().Ban(netConnection);
      // A permanent peer cannot be banned, which is accepted: it still gets the reject and is
      // disconnected.
      if (!banned &&
          !banned.error().Is(infrastructure::network::connmanager::ErrCannotBanPermanent())) {
        util::errors::Fatal(banned.error().Verbose());
      }
      // Queued before the disconnect, and only in the banning branch; a peer that is merely
      // disconnected is not told why.
      auto rejected = outgoingRoute->Enqueue(am::NewMsgReject(reason));
      if (!rejected && !rejected.error().Is(netadapter::router::ErrRouteClosed())) {
        // A peer that lets its own queue fill is dropped below anyway.
        common::Log().Infof("Couldn't send the reject to %s: %s", netConnection.String(),
                            rejected.error().Message());
      }
    }
    common::Log().Infof("Disconnecting from %s (reason: %s)", netConnection.String(), reason);
    netConnection.Disconnect();
    return;
  }
  if (err.Is(netadapter::router::ErrRouteClosed())) return;
  util::errors::Fatal(err.Verbose());
}

common::Flow Manager::flowOf(const std::string& name, std::shared_ptr<Route> route,
                             std::shared_ptr<common::StopCounter> isStopping,
                             std::shared_ptr<common::ErrorChannel> errChan,
                             common::FlowInitializeFunc initializeFunc,
                             std::function<void()> afterBody) {
  // The flow keeps the context alive by itself and does not capture the manager.
  auto context = context_;
  return common::Flow{name,
                      [name, route, isStopping, errChan, context, body = std::move(initializeFunc),
                       after = std::move(afterBody)](std::shared_ptr<peer::Peer> p) {
                        // Runs on the flow's task, not at registration. The follow-up step comes
                        // after the error report and runs whether the body failed or not.
                        auto result = body(route, std::move(p));
                        if (!result)
                          context->HandleError(result.error(), name, *isStopping, *errChan);
                        if (after) after();
                      }};
}

common::Flow Manager::RegisterFlow(const std::string& name,
                                   const std::shared_ptr<flows::v5::Router>& router,
                                   const std::vector<am::MessageCommand>& commands,
                                   std::shared_ptr<common::StopCounter> isStopping,
                                   std::shared_ptr<common::ErrorChannel> errChan,
                                   common::FlowInitializeFunc initializeFunc) {
  // The route exists as soon as this returns, so messages can queue before the flow's task starts.
  auto route = router->AddIncomingRoute(name, commands);
  if (!route) util::errors::Fatal(route.error().Message());
  return flowOf(name, *route, std::move(isStopping), std::move(errChan), std::move(initializeFunc),
                nullptr);
}

common::Flow Manager::RegisterFlowWithCapacity(const std::string& name, int capacity,
                                               const std::shared_ptr<flows::v5::Router>& router,
                                               const std::vector<am::MessageCommand>& commands,
                                               std::shared_ptr<common::StopCounter> isStopping,
                                               std::shared_ptr<common::ErrorChannel> errChan,
                                               common::FlowInitializeFunc initializeFunc) {
  // Differs from RegisterFlow only in the route's capacity, for flows that need another queue
  // length than the default.
  auto route = router->AddIncomingRouteWithCapacity(name, capacity, commands);
  if (!route) util::errors::Fatal(route.error().Message());
  return flowOf(name, *route, std::move(isStopping), std::move(errChan), std::move(initializeFunc),
                nullptr);
}

common::Flow Manager::RegisterOneTimeFlow(const std::string& name,
                                          const std::shared_ptr<flows::v5::Router>& router,
                                          const std::vector<am::MessageCommand>& commands,
                                          std::shared_ptr<common::StopCounter> isStopping,
                                          std::shared_ptr<common::ErrorChannel> errChan,
                                          common::FlowInitializeFunc initializeFunc) {
  auto route = router->AddIncomingRoute(name, commands);
  if (!route) util::errors::Fatal(route.error().Message());
  std::function<void()> removeRoutes;
  // Once the body has ended, a further message of these commands has no route and counts as a bad
  // message. A flow without commands has nothing to remove.
  if (!commands.empty()) {
    removeRoutes = [router, commands] {
      auto removed = router->RemoveRoute(commands);
      if (!removed) util::errors::Fatal(removed.error().Message());
    };
  }
  return flowOf(name, *route, std::move(isStopping), std::move(errChan), std::move(initializeFunc),
                std::move(removeRoutes));
}

}  // namespace app::protocol
