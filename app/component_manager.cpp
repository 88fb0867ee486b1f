/*
 * Builds the node's parts and runs their start and shutdown. NewComponentManager makes them from
 * the domain upwards, handing later parts the earlier ones they use; setupRPC then closes the loop
 * by hooking RPC notifications into the protocol manager. The ComponentManager holds the result:
 * Start brings up the network, and Stop winds it down from the connection manager to the RPC
 * tasks. shutdownComponents puts a time limit on a stop function.
 */
#include "app/component_manager.h"

#include <thread>
#include <utility>

#include "app/log.h"
#include "domain/consensus/factory.h"
#include "domain/miningmanager/mempool/config.h"

namespace app {

using util::errors::Result;
namespace addressmanager = infrastructure::network::addressmanager;
namespace connmanager = infrastructure::network::connmanager;
namespace netadapter = infrastructure::network::netadapter;

// Members are destroyed in reverse order of declaration, so the RPC and protocol managers go
// before the net adapter and the domain they were given by reference or plain pointer. Keep that
// order when adding members.
ComponentManager::ComponentManager(
    infrastructure::config::Config cfg, std::shared_ptr<domain::Domain> domain,
    std::unique_ptr<netadapter::NetAdapter> netAdapter,
    std::shared_ptr<addressmanager::AddressManager> addressManager,
    std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex,
    std::shared_ptr<connmanager::ConnectionManager> connectionManager,
    std::unique_ptr<app::protocol::Manager> protocolManager,
    std::unique_ptr<app::rpc::Manager> rpcManager)
    : cfg_(std::move(cfg)),
      domain_(std::move(domain)),
      netAdapter_(std::move(netAdapter)),
      addressManager_(std::move(addressManager)),
      utxoIndex_(std::move(utxoIndex)),
      connectionManager_(std::move(connectionManager)),
      protocolManager_(std::move(protocolManager)),
      rpcManager_(std::move(rpcManager)) {}

void ComponentManager::Start() {
  // fetch_add returns the count before the call: 0 for the first caller, then 1, 2 and so on.
  if (started_.fetch_add(1) != 0) return;
  Log().Trace("Starting veltad");
  if (auto started = netAdapter_->Start(); !started) {
    util::panics::Exit(Log(), util::errors::Sprintf("Error starting the net adapter: %s",
                                                    started.error().Verbose()));
  }
  connectionManager_->Start();
}

void ComponentManager::Stop() {
  // Independent of started_, so a manager that was never started can be stopped too. A caller
  // turned away here does not wait for the first Stop, which may still be running.
  if (shutdown_.fetch_add(1) != 0) {
    Log().Info("veltad is already in the process of shutting down");
    return;
  }
  Log().Warn("veltad shutting down");
  connectionManager_->Stop();
  // A failure here is only logged, so that the remaining steps still run.
  if (auto stopped = netAdapter_->Stop(); !stopped) {
    Log().Errorf("Error stopping the net adapter: %s", stopped.error().Verbose());
  }
  protocolManager_->Close();
  // The RPC manager was given this channel, so it is closed before the wait for that manager's
  // tasks.
  domain_->ConsensusEventsChannel()->Close();
  // The events task and the request tasks use the domain, the UTXO index
  // and the database; none may be left when the caller closes it.
  rpcManager_->WaitForTasks();
}

std::unique_ptr<app::rpc::Manager> setupRPC(
    infrastructure::config::Config cfg, domain::Domain* domain, netadapter::NetAdapter& netAdapter,
    app::protocol::Manager& protocolManager,
    std::shared_ptr<connmanager::ConnectionManager> connectionManager,
    std::shared_ptr<addressmanager::AddressManager> addressManager,
    std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex,
    std::shared_ptr<domain::consensus::model::externalapi::ConsensusEventsChannel>
        consensusEventsChan,
    std::shared_ptr<util::sync::OneShotSignal> shutDownChan) {
  auto rpcManager = app::rpc::NewManager(std::move(cfg), domain, netAdapter, protocolManager,
                                         std::move(connectionManager), std::move(addressManager),
                                         std::move(utxoIndex), std::move(consensusEventsChan),
                                         std::move(shutDownChan));
  // The manager outlives the protocol manager's flows: both live in the
  // component manager, which Stop empties of tasks before it goes.
  app::rpc::Manager* manager = rpcManager.get();
  // The captured pointer stays valid when the unique_ptr is returned and moved into the component
  // manager: a move changes the owner, not the object's address.
  protocolManager.SetOnNewBlockTemplateHandler(
      [manager]() { return manager->NotifyNewBlockTemplate(); });
  protocolManager.SetOnPruningPointUTXOSetOverrideHandler(
      [manager]() { return manager->NotifyPruningPointUTXOSetOverride(); });
  return rpcManager;
}

Result<std::shared_ptr<ComponentManager>> NewComponentManager(
    infrastructure::config::Config cfg, std::shared_ptr<infrastructure::db::database::Database> db,
    std::shared_ptr<util::sync::OneShotSignal> interrupt) {
  domain::consensus::Config consensusConfig;
  consensusConfig.Params = cfg.NetParams();
  consensusConfig.IsArchival = cfg.Flags->IsArchivalNode;
  consensusConfig.EnableSanityCheckPruningUTXOSet = cfg.Flags->EnableSanityCheckPruningUTXOSet;

  auto mempoolConfig = domain::miningmanager::mempool::DefaultConfig(consensusConfig.Params);
  mempoolConfig.MaximumOrphanTransactionCount = cfg.Flags->MaxOrphanTxs;
  mempoolConfig.MinimumRelayTransactionFee = cfg.MinRelayTxFee.Teph();

  QEL_ASSIGN_OR_RETURN(std::shared_ptr<domain::Domain> domain,
                       domain::New(consensusConfig, mempoolConfig, db));

  QEL_ASSIGN_OR_RETURN(std::unique_ptr<netadapter::NetAdapter> netAdapter,
                       netadapter::NewNetAdapter(cfg));

  QEL_ASSIGN_OR_RETURN(std::shared_ptr<addressmanager::AddressManager> addressManager,
                       addressmanager::New(addressmanager::NewConfig(cfg), db));

  // Stays null without the flag, and is passed on as null to the RPC manager.
  std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex;
  if (cfg.Flags->UTXOIndex) {
    QEL_ASSIGN_OR_RETURN(utxoIndex, domain::utxoindex::New(domain->ConsensusReference(), db));
    Log().Info("UTXO index started");
  }

  auto connectionManager =
      connmanager::New(cfg, connmanager::NewP2PNetwork(*netAdapter), addressManager);

  QEL_ASSIGN_OR_RETURN(
      std::unique_ptr<app::protocol::Manager> protocolManager,
      app::protocol::NewManager(cfg, domain.get(), *netAdapter, addressManager, connectionManager));

  auto rpcManager =
      setupRPC(cfg, domain.get(), *netAdapter, *protocolManager, connectionManager, addressManager,
               utxoIndex, domain->ConsensusEventsChannel(), std::move(interrupt));

  // Only owning pointers move here, so the references and plain pointers handed out above still
  // reach the same objects. cfg is moved last because the earlier calls needed copies.
  return std::make_shared<ComponentManager>(std::move(cfg), std::move(domain),
                                            std::move(netAdapter), std::move(addressManager),
                                            std::move(utxoIndex), std::move(connectionManager),
                                            std::move(protocolManager), std::move(rpcManager));
}

bool shutdownComponents(std::function<void()> stop, util::mstime::Duration limit) {
  Log().Info("Gracefully shutting down veltad...");
  // Shared with the task, because this function may return first and a local signal would be gone
  // when the task fires it.
  auto done = std::make_shared<util::sync::OneShotSignal>();
  // A plain task: past the limit nobody waits for it any more, and it may
  // still be running when the process ends.
  std::thread([stop = std::move(stop), done] {
    // An exception leaving the thread's function would end the process through std::terminate.
    try {
      stop();
    } catch (...) {
      util::panics::HandlePanic(Log(), "shutdownComponents");
    }
    // Outside the try block, so a stop that threw also ends the wait, provided HandlePanic
    // returns.
    done->Fire();
  }).detach();
  // With a limit of 150ms, a stop that blocks gives false after 150ms; one that returns at once
  // gives true without using up the limit.
  const bool inTime = done->WaitFor(limit);
  if (!inTime) {
    Log().Criticalf("Graceful shutdown timed out %s. Terminating...",
                    util::mstime::FormatDuration(limit));
  }
  Log().Info("veltad shutdown complete");
  return inTime;
}

}  // namespace app
