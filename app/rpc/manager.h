#pragma once

// The server side of the node's RPC service above the transport: one shared
// context for every handler, the router initializer of each new RPC
// connection with the task that serves its requests in order, and the task
// that turns the domain's consensus events into notifications (keeping the
// UTXO index current on the way). Two operations are the flow context's
// hooks for a new block template and an overridden pruning point UTXO set.

#include <memory>

#include "app/rpc/rpccontext/context.h"
#include "domain/consensus/model/externalapi/events.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "util/errors/errors.h"
#include "util/sync/oneshot.h"

// The components it takes are declared by the context it builds.

namespace app::rpc {

namespace netadapter = infrastructure::network::netadapter;

class Manager {
 public:
  // Use NewManager. Starts the task "consensusEventsHandler" on `events`
  // (none when it is null).
  Manager(std::shared_ptr<rpccontext::Context> context,
          std::shared_ptr<domain::consensus::model::externalapi::ConsensusEventsChannel> events);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Waits for nothing: the tasks keep what they use alive, except the
  // components the context points at (see WaitForTasks).
  ~Manager();

  // The flow context's hook after the block template was dropped: the
  // new-block-template notification to every subscribed client. A client
  // whose outgoing route is full or closed is skipped and disconnected, so
  // this never fails a P2P flow; the result is always success.
  util::errors::Result<void> NotifyNewBlockTemplate();

  // The flow context's hook after a download replaced the pruning point UTXO
  // set. With the UTXO index: resets it, then notifies every subscribed
  // client. A failed reset is logged and retried before the next virtual
  // change; it never fails the P2P flow. Without the index nothing happens.
  util::errors::Result<void> NotifyPruningPointUTXOSetOverride();

  rpccontext::Context& Context() { return *context_; }

  // The net adapter's RPC router initializer: registers the route "rpc
  // router" for every command of the handler table and the connection's
  // notification listener, and starts the task that serves its requests in
  // order.
  void routerInitializer(std::shared_ptr<netadapter::router::Router> router,
                         std::shared_ptr<netadapter::NetConnection> netConnection);

  // Returns once the consensus-events task and every connection's request
  // task have ended. Call after the net adapter stopped (which closes every
  // RPC router) and the consensus events channel was closed, before the
  // components the context points at go away.
  void WaitForTasks();

  // What the manager's tasks share with it; defined with them.
  struct state;

 private:
  const std::shared_ptr<rpccontext::Context> context_;
  const std::shared_ptr<state> state_;
};

// Builds the context (with a new notification manager for the active
// network), installs the manager's router initializer as the net adapter's
// RPC router initializer, and starts the task "consensusEventsHandler" on
// `consensusEventsChan`. Called once, before the net adapter starts.
// `utxoIndex` is null without --utxoindex; `domain`, `netAdapter`,
// `protocolManager` and the two managers must outlive every task of the
// manager (see WaitForTasks). Firing `shutDownChan` asks the node to stop.
std::unique_ptr<Manager> NewManager(
    infrastructure::config::Config cfg, domain::Domain* domain, netadapter::NetAdapter& netAdapter,
    app::protocol::Manager& protocolManager,
    std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
    std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
    std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex,
    std::shared_ptr<domain::consensus::model::externalapi::ConsensusEventsChannel>
        consensusEventsChan,
    std::shared_ptr<util::sync::OneShotSignal> shutDownChan);

}  // namespace app::rpc
