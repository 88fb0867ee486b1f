/*
 * Runs the RPC side of a node in two kinds of tasks: one per client connection, which answers
 * requests through the handler table, and one that turns consensus events into notifications.
 * NewManager fills a shared context, starts the events task through the Manager's constructor and
 * registers the hook by which the net adapter announces new RPC connections. Both kinds of task
 * hold the context and a shared state, whose counter lets WaitForTasks see when the last one has
 * ended. A timeout or a full route costs a client its connection, while unexpected errors are
 * fatal to the node.
 */
#include "app/rpc/manager.h"

#include <atomic>
#include <utility>
#include <variant>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/rpc/handlers.h"
#include "app/rpc/rpccontext/log.h"
#include "app/rpc/rpccontext/notificationmanager.h"
#include "app/rpc/rpccontext/verbosedata.h"
#include "domain/utxoindex/utxoindex.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/sync/sync.h"

namespace app::rpc {

namespace externalapi = domain::consensus::model::externalapi;
namespace router = netadapter::router;
using rpccontext::Log;
using util::errors::Error;
using util::errors::Result;

// Held by shared_ptr in the Manager and in each task, so that a task that ends late still finds
// the mutex and the counter alive.
struct Manager::state {
  // Counts the running tasks, which WaitForTasks waits to reach 0.
  util::sync::Mutex mu;
  util::sync::CondVar cv;
  int running QEL_GUARDED_BY(mu) = 0;

  // Set when a reset of the UTXO index failed: the index owes one, which
  // the events task retries before the next virtual change.
  std::atomic<bool> utxoIndexResetOwed{false};

  void taskStarted() QEL_EXCLUDES(mu) {
    util::sync::MutexLock lock(&mu);
    ++running;
  }
  void taskEnded() QEL_EXCLUDES(mu) {
    util::sync::MutexLock lock(&mu);
    // Signalled only on the step to 0, the one value WaitForTasks waits for: with 3 tasks running,
    // the first two endings (3 to 2, 2 to 1) wake nobody.
    if (--running == 0) cv.SignalAll();
  }
};

namespace {

// Ends the task's count on every way out.
class taskScope {
 public:
  explicit taskScope(std::shared_ptr<Manager::state> s) : s_(std::move(s)) {}
  ~taskScope() { s_->taskEnded(); }
  taskScope(const taskScope&) = delete;
  taskScope& operator=(const taskScope&) = delete;

 private:
  std::shared_ptr<Manager::state> s_;
};

// Serves one connection's requests strictly in order: the responses leave
// in the order the requests came.
Result<void> handleIncomingMessages(rpccontext::Context& context,
                                    const std::shared_ptr<router::Router>& rpcRouter,
                                    const std::shared_ptr<router::Route>& incomingRoute) {
  const auto& table = Handlers();
  for (;;) {
    // The loop ends only through an error: from this route, such as when it is closed, or below
    // from the handler or the outgoing route. The caller thus gets an error to sort out whenever
    // serving stops.
    QEL_ASSIGN_OR_RETURN(auto request, incomingRoute->Dequeue());
    auto handler = table.find(request->Command());
    // The route carries only the table's commands.
    QEL_CHECK(handler != table.end(), "no RPC handler for %s", request->Command().String());
    QEL_ASSIGN_OR_RETURN(auto response, handler->second(context, rpcRouter, request));
    QEL_RETURN_IF_ERROR(rpcRouter->OutgoingRoute()->Enqueue(std::move(response)));
  }
}

void handleError(const Error& err, netadapter::NetConnection* netConnection,
                 router::Router& rpcRouter) {
  // A closed route is the ordinary end of a connection and needs neither a log line nor a
  // disconnect.
  if (err.Is(router::ErrRouteClosed())) return;
  // Without a NetConnection, the outgoing route's name stands for the client in the log, and
  // disconnecting means closing the router.
  const std::string name =
      netConnection != nullptr ? netConnection->String() : rpcRouter.OutgoingRoute()->Name();
  const auto disconnect = [&] {
    if (netConnection != nullptr) {
      netConnection->Disconnect();
    } else {
      rpcRouter.Close();
    }
  };
  if (err.Is(router::ErrTimeout())) {
    Log().Warnf("Got timeout from %s. Disconnecting...", name);
    disconnect();
    return;
  }
  if (err.Is(router::ErrRouteCapacityReached())) {
    Log().Warnf("RPC client %s does not read its responses. Disconnecting...", name);
    disconnect();
    return;
  }
  // Whatever a client can provoke is answered in its response; this is a
  // failure inside the node.
  util::errors::Fatal("RPC handler failed: " + err.Verbose());
}

Result<void> resetUTXOIndex(rpccontext::Context& context, Manager::state& s) {
  auto reset = context.UTXOIndex->Reset();
  if (!reset) {
    // Remembers the failure, since resetUTXOIndexAndNotify does not pass the error on. The flag is
    // atomic because the events task and a caller of NotifyPruningPointUTXOSetOverride may both
    // get here.
    s.utxoIndexResetOwed = true;
    Log().Errorf("Could not reset the UTXO index (retried at the next virtual change): %s",
                 reset.error().Message());
    return reset;
  }
  s.utxoIndexResetOwed = false;
  return util::errors::Ok();
}

// A reset of the index, then the override notification, so that
// subscribers read their UTXOs again.
void resetUTXOIndexAndNotify(rpccontext::Context& context, Manager::state& s) {
  infrastructure::logger::ScopedExecutionTime timer(Log(),
                                                    "RPCManager.notifyPruningPointUTXOSetOverride");
  // No notification after a failed reset: subscribers would be sent to read their UTXOs from an
  // index that was not rebuilt.
  if (!resetUTXOIndex(context, s)) return;
  context.NotificationManager->NotifyPruningPointUTXOSetOverride();
}

Result<void> notifyBlockAddedToDAG(rpccontext::Context& context,
                                   const externalapi::DomainBlock& block) {
  infrastructure::logger::ScopedExecutionTime timer(Log(), "RPCManager.notifyBlockAddedToDAG");
  // Spares the conversion and the verbose data when no one listens.
  if (!context.NotificationManager->HasBlockAddedListeners()) return util::errors::Ok();
  auto rpcBlock = appmessage::DomainBlockToRPCBlock(block);
  auto populated =
      rpccontext::PopulateBlockWithVerboseData(context, rpcBlock, *block.Header, &block, true);
  if (!populated) {
    // A block the active consensus does not hold: the staging consensus of
    // a download from a pruning point proof publishes on the same channel.
    // Its block is not part of this node's DAG yet, so nobody is told.
    if (populated.error().Is(rpccontext::ErrBuildBlockVerboseDataInvalidBlock())) {
      Log().Debugf("No block-added notification for a block outside the active DAG: %s",
                   populated.error().Message());
      return util::errors::Ok();
    }
    return populated.error();
  }
  context.NotificationManager->NotifyBlockAdded(
      appmessage::NewBlockAddedNotificationMessage(std::move(rpcBlock)));
  return util::errors::Ok();
}

// An index update, if there is one, comes before the notifications about this change, so a client
// that answers one by reading UTXOs finds the new state. An error returns at once, skips the
// remaining notifications and is fatal in consensusEventsHandler. Blue score and DAA score are
// passed on for each change, without comparing them with the previous ones.
Result<void> notifyVirtualChange(rpccontext::Context& context, Manager::state& s,
                                 const externalapi::VirtualChangeSet& changeSet) {
  infrastructure::logger::ScopedExecutionTime timer(Log(), "RPCManager.NotifyVirtualChange");
  if (context.UTXOIndex) {
    if (s.utxoIndexResetOwed) resetUTXOIndexAndNotify(context, s);
    if (changeSet.VirtualUTXODiff) {
      infrastructure::logger::ScopedExecutionTime utxoTimer(Log(), "RPCManager.NotifyUTXOsChanged");
      QEL_ASSIGN_OR_RETURN(const auto changes, context.UTXOIndex->Update(changeSet));
      context.NotificationManager->NotifyUTXOsChanged(changes);
    }
  }
  {
    infrastructure::logger::ScopedExecutionTime timer2(
        Log(), "RPCManager.NotifyVirtualSelectedParentBlueScoreChanged");
    context.NotificationManager->NotifyVirtualSelectedParentBlueScoreChanged(
        appmessage::NewVirtualSelectedParentBlueScoreChangedNotificationMessage(
            changeSet.VirtualSelectedParentBlueScore));
  }
  {
    infrastructure::logger::ScopedExecutionTime timer3(Log(),
                                                       "RPCManager.NotifyVirtualDaaScoreChanged");
    context.NotificationManager->NotifyVirtualDaaScoreChanged(
        appmessage::NewVirtualDaaScoreChangedNotificationMessage(changeSet.VirtualDAAScore));
  }
  const auto& chain = changeSet.VirtualSelectedParentChainChanges;
  // A change set may have no chain change, or one with nothing in it. Two blocks in Added and none
  // in Removed are announced; both lists empty are not.
  if (chain && (!chain->Added.empty() || !chain->Removed.empty())) {
    infrastructure::logger::ScopedExecutionTime timer4(
        Log(), "RPCManager.NotifyVirtualSelectedParentChainChanged");
    const auto [wanted, withIDs] =
        context.NotificationManager->HasListenersThatPropagateVirtualSelectedParentChainChanged();
    // The conversion is done only if a listener wants the result, and its withIDs argument comes
    // from the listeners too.
    if (wanted) {
      QEL_ASSIGN_OR_RETURN(
          auto notification,
          rpccontext::ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
              context, *chain, withIDs));
      context.NotificationManager->NotifyVirtualSelectedParentChainChanged(notification);
    }
  }
  return util::errors::Ok();
}

// Takes events one by one until Receive yields none, so the work for one event is done before the
// next is looked at. A failed index reset is not fatal here, since it is logged and retried later;
// an error from the other steps is.
void consensusEventsHandler(const std::shared_ptr<rpccontext::Context>& context,
                            const std::shared_ptr<Manager::state>& s,
                            externalapi::ConsensusEventsChannel& events) {
  while (auto event = events.Receive()) {
    Result<void> handled = util::errors::Ok();
    if (auto* added = std::get_if<std::shared_ptr<externalapi::BlockAdded>>(&*event)) {
      QEL_CHECK(*added && (*added)->Block, "Got a BlockAdded event without a block");
      handled = notifyBlockAddedToDAG(*context, *(*added)->Block);
    } else if (auto* changed =
                   std::get_if<std::shared_ptr<externalapi::VirtualChangeSet>>(&*event)) {
      QEL_CHECK(*changed, "Got an empty VirtualChangeSet event");
      handled = notifyVirtualChange(*context, *s, **changed);
    } else if (auto* lost = std::get_if<std::shared_ptr<externalapi::EventsLost>>(&*event)) {
      // The index cannot tell what it missed: it is rebuilt, and
      // subscribers are told to read their UTXOs again.
      Log().Warnf("%d consensus events were lost; rebuilding what followed them",
                  *lost ? (*lost)->Count : 0);
      if (context->UTXOIndex) resetUTXOIndexAndNotify(*context, *s);
    } else {
      QEL_FATAL("Got event of unsupported type %d", event->index());
    }
    if (!handled)
      util::errors::Fatal("consensus events handler failed: " + handled.error().Verbose());
  }
}

}  // namespace

Manager::Manager(std::shared_ptr<rpccontext::Context> context,
                 std::shared_ptr<externalapi::ConsensusEventsChannel> events)
    : context_(std::move(context)), state_(std::make_shared<state>()) {
  // A null channel means that no events task is started or counted; requests are served all the
  // same.
  if (!events) return;
  // Counted before the spawn, not inside the task: otherwise WaitForTasks could see 0 and return
  // while the task is still about to begin.
  state_->taskStarted();
  rpccontext::Spawn()("consensusEventsHandler",
                      [context = context_, s = state_, events = std::move(events)] {
                        taskScope scope(s);
                        consensusEventsHandler(context, s, *events);
                      });
}

Manager::~Manager() = default;

void Manager::routerInitializer(std::shared_ptr<router::Router> rpcRouter,
                                std::shared_ptr<netadapter::NetConnection> netConnection) {
  // All commands go to one route, read by one task, which is what keeps a client's responses in
  // order.
  std::vector<appmessage::MessageCommand> commands;
  commands.reserve(Handlers().size());
  for (const auto& [command, _] : Handlers()) commands.push_back(command);
  auto route = rpcRouter->AddIncomingRoute("rpc router", commands);
  // The router is new: no command can have a route yet.
  QEL_CHECK(route.has_value(), "cannot add the rpc router route: %s",
            route ? std::string() : route.error().Message());
  // Added before the task starts, so that a subscribe request finds its listener and the task's
  // RemoveListener cannot come first.
  context_->NotificationManager->AddListener(rpcRouter, netConnection);
  state_->taskStarted();
  rpccontext::Spawn()("routerInitializer-handleIncomingMessages",
                      [context = context_, s = state_, rpcRouter = std::move(rpcRouter),
                       netConnection = std::move(netConnection), incoming = std::move(*route)] {
                        taskScope scope(s);
                        auto served = handleIncomingMessages(*context, rpcRouter, incoming);
                        // Removed before handleError, which may disconnect the client or end the
                        // process.
                        context->NotificationManager->RemoveListener(rpcRouter);
                        if (!served) handleError(served.error(), netConnection.get(), *rpcRouter);
                      });
}

Result<void> Manager::NotifyNewBlockTemplate() {
  context_->NotificationManager->NotifyNewBlockTemplate(
      std::make_shared<appmessage::NewBlockTemplateNotificationMessage>());
  return util::errors::Ok();
}

// Returns Ok even if the reset failed: that failure is logged and left to the events task. Without
// an index nothing is reset and no notification is sent.
Result<void> Manager::NotifyPruningPointUTXOSetOverride() {
  infrastructure::logger::ScopedExecutionTime timer(Log(),
                                                    "RPCManager.NotifyPruningPointUTXOSetOverride");
  if (context_->UTXOIndex) resetUTXOIndexAndNotify(*context_, *state_);
  return util::errors::Ok();
}

// Only waits and stops nothing. The events channel and the connections' routes have to be closed
// elsewhere, or the count does not reach 0.
void Manager::WaitForTasks() {
  util::sync::MutexLock lock(&state_->mu);
  while (state_->running > 0) state_->cv.Wait(&state_->mu);
}

// The domain, net adapter and protocol manager are kept as plain pointers and must outlive the
// Manager's tasks; the connection manager, address manager and index are shared.
std::unique_ptr<Manager> NewManager(
    infrastructure::config::Config cfg, domain::Domain* domain, netadapter::NetAdapter& netAdapter,
    app::protocol::Manager& protocolManager,
    std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
    std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
    std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex,
    std::shared_ptr<externalapi::ConsensusEventsChannel> consensusEventsChan,
    std::shared_ptr<util::sync::OneShotSignal> shutDownChan) {
  auto context = std::make_shared<rpccontext::Context>();
  context->NotificationManager =
      std::make_shared<rpccontext::NotificationManager>(&cfg.NetParams());
  context->Config = std::move(cfg);
  context->NetAdapter = &netAdapter;
  context->Domain = domain;
  context->ProtocolManager = &protocolManager;
  context->ConnectionManager = std::move(connectionManager);
  context->AddressManager = std::move(addressManager);
  context->UTXOIndex = std::move(utxoIndex);
  context->ShutDownChan = std::move(shutDownChan);
  // Comes after the context's fields are set, because the constructor already starts the events
  // task, which reads them.
  auto manager = std::make_unique<Manager>(std::move(context), std::move(consensusEventsChan));
  // The hook captures a plain pointer, so the Manager must stay alive for as long as the adapter
  // can open RPC connections.
  netAdapter.SetRPCRouterInitializer(
      [m = manager.get()](std::shared_ptr<router::Router> r,
                          std::shared_ptr<netadapter::NetConnection> c) {
        m->routerInitializer(std::move(r), std::move(c));
      });
  return manager;
}

}  // namespace app::rpc
