#pragma once

// The node's long-lived components, created in a fixed order over one
// database, started once and stopped once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/protocol/manager.h"
#include "app/rpc/manager.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/domain.h"
#include "domain/utxoindex/utxoindex.h"
#include "infrastructure/config/config.h"
#include "infrastructure/db/database/database.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/connmanager/connmanager.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "util/errors/errors.h"
#include "util/mstime/duration.h"
#include "util/sync/oneshot.h"

namespace app {

// How long the components get to stop before the node ends without them.
inline constexpr util::mstime::Duration kShutdownTimeout = std::chrono::seconds(120);

class ComponentManager {
 public:
  // Use NewComponentManager.
  ComponentManager(
      infrastructure::config::Config cfg, std::shared_ptr<domain::Domain> domain,
      std::unique_ptr<infrastructure::network::netadapter::NetAdapter> netAdapter,
      std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
      std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex,
      std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
      std::unique_ptr<app::protocol::Manager> protocolManager,
      std::unique_ptr<app::rpc::Manager> rpcManager);
  ComponentManager(const ComponentManager&) = delete;
  ComponentManager& operator=(const ComponentManager&) = delete;
  // The components' tasks hold pointers into one another: destroy the
  // manager only after Stop returned.
  ~ComponentManager() = default;

  // Starts the net adapter (its P2P and RPC servers listen) and the
  // connection manager's loop. Acts once; later calls do nothing. A net
  // adapter that cannot start ends the process through the fatal exit with
  // "Error starting the net adapter: %+v".
  void Start();
  // Stops the connection manager (closing every peer), the net adapter, the
  // protocol manager (waiting for every peer's tasks), closes the consensus
  // events channel and waits for the RPC manager's tasks. Acts once; a later
  // call logs "veltad is already in the process of shutting down". The
  // database stays open for the caller to close.
  void Stop();

  infrastructure::network::netadapter::NetAdapter& NetAdapter() { return *netAdapter_; }
  domain::Domain& Domain() { return *domain_; }
  // Null without --utxoindex.
  const std::shared_ptr<domain::utxoindex::UTXOIndex>& UTXOIndex() const { return utxoIndex_; }

 private:
  const infrastructure::config::Config cfg_;
  const std::shared_ptr<domain::Domain> domain_;
  const std::unique_ptr<infrastructure::network::netadapter::NetAdapter> netAdapter_;
  const std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager_;
  const std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex_;
  const std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager_;
  const std::unique_ptr<app::protocol::Manager> protocolManager_;
  const std::unique_ptr<app::rpc::Manager> rpcManager_;
  std::atomic<std::int32_t> started_{0};
  std::atomic<std::int32_t> shutdown_{0};
};

// Creates, in this order, the domain (over the active network's parameters,
// --archival, --enable-sanity-check-pruning-utxo, --maxorphantx and
// --minrelaytxfee), the net adapter, the address manager, with --utxoindex
// the UTXO index (logging "UTXO index started"), the connection manager, the
// protocol manager and the RPC manager, whose two notifications become the
// protocol manager's hooks. Nothing listens yet. The first error is returned
// as it came; what was made before it is not undone.
util::errors::Result<std::shared_ptr<ComponentManager>> NewComponentManager(
    infrastructure::config::Config cfg, std::shared_ptr<infrastructure::db::database::Database> db,
    std::shared_ptr<util::sync::OneShotSignal> interrupt);

// The RPC manager over the components, installed as the net adapter's RPC
// router initializer; its new-block-template and pruning-point-UTXO-set
// notifications become the protocol manager's hooks. `utxoIndex` may be
// null; firing `shutDownChan` asks the node to stop.
std::unique_ptr<app::rpc::Manager> setupRPC(
    infrastructure::config::Config cfg, domain::Domain* domain,
    infrastructure::network::netadapter::NetAdapter& netAdapter,
    app::protocol::Manager& protocolManager,
    std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
    std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
    std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex,
    std::shared_ptr<domain::consensus::model::externalapi::ConsensusEventsChannel>
        consensusEventsChan,
    std::shared_ptr<util::sync::OneShotSignal> shutDownChan);

// Logs "Gracefully shutting down veltad...", runs `stop` on a plain task of
// its own and waits for it at most `limit`; past the limit logs CRT
// "Graceful shutdown timed out %s. Terminating..." and stops waiting (the
// task runs on). Then logs "veltad shutdown complete". True when the stop
// finished in time.
bool shutdownComponents(std::function<void()> stop, util::mstime::Duration limit);

}  // namespace app
