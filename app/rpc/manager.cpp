#include "app/rpc/manager.h"

#include <utility>

namespace app::rpc {

struct Manager::state {
  std::shared_ptr<domain::consensus::model::externalapi::ConsensusEventsChannel> events;
};

Manager::Manager(
    std::shared_ptr<rpccontext::Context> context,
    std::shared_ptr<domain::consensus::model::externalapi::ConsensusEventsChannel> events)
    : context_(std::move(context)), state_(std::make_shared<state>()) {
  state_->events = std::move(events);
}

Manager::~Manager() = default;

util::errors::Result<void> Manager::NotifyNewBlockTemplate() { return util::errors::Ok(); }

util::errors::Result<void> Manager::NotifyPruningPointUTXOSetOverride() {
  return util::errors::Ok();
}

void Manager::WaitForTasks() {}

std::unique_ptr<Manager> NewManager(
    infrastructure::config::Config cfg, domain::Domain* domain, netadapter::NetAdapter& netAdapter,
    app::protocol::Manager& protocolManager,
    std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
    std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
    std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex,
    std::shared_ptr<domain::consensus::model::externalapi::ConsensusEventsChannel>
        consensusEventsChan,
    std::shared_ptr<util::sync::OneShotSignal> shutDownChan) {
  auto context = std::make_shared<rpccontext::Context>();
  context->Config = std::move(cfg);
  context->NetAdapter = &netAdapter;
  context->Domain = domain;
  context->ProtocolManager = &protocolManager;
  context->ConnectionManager = std::move(connectionManager);
  context->AddressManager = std::move(addressManager);
  context->UTXOIndex = std::move(utxoIndex);
  context->ShutDownChan = std::move(shutDownChan);
  auto manager = std::make_unique<Manager>(std::move(context), std::move(consensusEventsChan));
  netAdapter.SetRPCRouterInitializer([](std::shared_ptr<netadapter::router::Router>,
                                        std::shared_ptr<netadapter::NetConnection>) {});
  return manager;
}

}  // namespace app::rpc
