#pragma once

// The protocol manager: turns every new P2P connection into a running peer
// (ban check, version exchange, flow registration, Ready, one task per flow)
// and answers the connection's first error with a ban, when banning is on
// and the error asks for one, and a disconnect.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/protocol/common/common.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "app/protocol/flows/v5/register.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/addressmanager/addressmanager.h"
#include "infrastructure/network/connmanager/connmanager.h"
#include "infrastructure/network/netadapter/netadapter.h"
#include "util/errors/errors.h"
#include "util/sync/sync.h"

namespace domain {
class Domain;
}

namespace app::protocol {

namespace netadapter = infrastructure::network::netadapter;

class Manager final : public flows::v5::protocolManager {
 public:
  Manager(std::shared_ptr<flowcontext::FlowContext> context);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fatal on a second call. Fires the shutdown signal and waits for every
  // connection's task.
  void Close() QEL_EXCLUDES(routersMu_);

  flowcontext::FlowContext& Context() override { return *context_; }
  std::vector<std::shared_ptr<peer::Peer>> Peers() const { return context_->Peers(); }
  std::shared_ptr<peer::Peer> IBDPeer() const { return context_->IBDPeer(); }
  bool IsIBDRunning() const { return context_->IsIBDRunning(); }
  // A block or a transaction submitted over RPC (see the flow context).
  util::errors::Result<void> AddBlock(
      const std::shared_ptr<const flowcontext::externalapi::DomainBlock>& block) {
    return context_->AddBlock(block);
  }
  util::errors::Result<void> AddTransaction(
      std::shared_ptr<flowcontext::externalapi::DomainTransaction> tx, bool allowOrphan) {
    return context_->AddTransaction(std::move(tx), allowOrphan);
  }

  void SetOnNewBlockTemplateHandler(flowcontext::FlowContext::ErrorHook handler) {
    context_->SetOnNewBlockTemplateHandler(std::move(handler));
  }
  void SetOnPruningPointUTXOSetOverrideHandler(flowcontext::FlowContext::ErrorHook handler) {
    context_->SetOnPruningPointUTXOSetOverrideHandler(std::move(handler));
  }
  void SetOnTransactionAddedToMempoolHandler(std::function<void()> handler) {
    context_->SetOnTransactionAddedToMempoolHandler(std::move(handler));
  }

  common::Flow RegisterFlow(const std::string& name,
                            const std::shared_ptr<flows::v5::Router>& router,
                            const std::vector<appmessage::MessageCommand>& commands,
                            std::shared_ptr<common::StopCounter> isStopping,
                            std::shared_ptr<common::ErrorChannel> errChan,
                            common::FlowInitializeFunc initializeFunc) override;
  common::Flow RegisterFlowWithCapacity(const std::string& name, int capacity,
                                        const std::shared_ptr<flows::v5::Router>& router,
                                        const std::vector<appmessage::MessageCommand>& commands,
                                        std::shared_ptr<common::StopCounter> isStopping,
                                        std::shared_ptr<common::ErrorChannel> errChan,
                                        common::FlowInitializeFunc initializeFunc) override;
  common::Flow RegisterOneTimeFlow(const std::string& name,
                                   const std::shared_ptr<flows::v5::Router>& router,
                                   const std::vector<appmessage::MessageCommand>& commands,
                                   std::shared_ptr<common::StopCounter> isStopping,
                                   std::shared_ptr<common::ErrorChannel> errChan,
                                   common::FlowInitializeFunc initializeFunc) override;

  // The net adapter's P2P router initializer.
  void routerInitializer(std::shared_ptr<flows::v5::Router> router,
                         std::shared_ptr<netadapter::NetConnection> netConnection)
      QEL_EXCLUDES(routersMu_);

 private:
  struct connectionState;
  void runLifecycle(const std::shared_ptr<connectionState>& state);
  // The error policy of a connection's first error.
  void handleError(const util::errors::Error& err, netadapter::NetConnection& netConnection,
                   const std::shared_ptr<netadapter::router::Route>& outgoingRoute);
  common::Flow flowOf(const std::string& name, std::shared_ptr<netadapter::router::Route> route,
                      std::shared_ptr<common::StopCounter> isStopping,
                      std::shared_ptr<common::ErrorChannel> errChan,
                      common::FlowInitializeFunc initializeFunc, std::function<void()> afterBody);
  void routerEnded() QEL_EXCLUDES(routersMu_);

  const std::shared_ptr<flowcontext::FlowContext> context_;
  std::atomic<std::uint32_t> isClosed_{0};
  // The number of running lifecycle tasks, which Close waits to reach 0.
  util::sync::Mutex routersMu_;
  util::sync::CondVar routersCv_;
  std::size_t routers_ QEL_GUARDED_BY(routersMu_) = 0;
};

// Refuses a protocol version other than 5 ("configured protocol version %d
// is obsolete", "%d is a non existing protocol version"), so that the node
// stops at start rather than at its first peer. Installs the manager as the
// adapter's P2P router initializer.
util::errors::Result<std::unique_ptr<Manager>> NewManager(
    infrastructure::config::Config cfg, domain::Domain* domain, netadapter::NetAdapter& netAdapter,
    std::shared_ptr<infrastructure::network::addressmanager::AddressManager> addressManager,
    std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connectionManager,
    common::Timing timing = common::ProductionTiming());

}  // namespace app::protocol
