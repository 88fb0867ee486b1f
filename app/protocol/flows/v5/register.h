#pragma once

// The flows of a ready peer speaking protocol version 5: which flow owns
// which commands, how big its route is, and whether it runs once or for the
// life of the connection.

#include <memory>
#include <string>
#include <vector>

#include "app/appmessage/message.h"
#include "app/protocol/common/common.h"
#include "app/protocol/flowcontext/flowcontext.h"
#include "infrastructure/network/netadapter/router/router.h"

namespace app::protocol::flows::v5 {

using infrastructure::network::netadapter::router::Router;

// What the table needs of the protocol manager.
class protocolManager {
 public:
  virtual ~protocolManager() = default;
  virtual flowcontext::FlowContext& Context() = 0;
  virtual common::Flow RegisterFlow(const std::string& name, const std::shared_ptr<Router>& router,
                                    const std::vector<appmessage::MessageCommand>& commands,
                                    std::shared_ptr<common::StopCounter> isStopping,
                                    std::shared_ptr<common::ErrorChannel> errChan,
                                    common::FlowInitializeFunc initializeFunc) = 0;
  virtual common::Flow RegisterFlowWithCapacity(
      const std::string& name, int capacity, const std::shared_ptr<Router>& router,
      const std::vector<appmessage::MessageCommand>& commands,
      std::shared_ptr<common::StopCounter> isStopping,
      std::shared_ptr<common::ErrorChannel> errChan, common::FlowInitializeFunc initializeFunc) = 0;
  virtual common::Flow RegisterOneTimeFlow(const std::string& name,
                                           const std::shared_ptr<Router>& router,
                                           const std::vector<appmessage::MessageCommand>& commands,
                                           std::shared_ptr<common::StopCounter> isStopping,
                                           std::shared_ptr<common::ErrorChannel> errChan,
                                           common::FlowInitializeFunc initializeFunc) = 0;
};

// The route capacity of the transaction relay flow.
inline constexpr int kRelayedTransactionsCapacity = 10000;

// Registers the twenty routes of the peer on `router` and gives the flows in
// the order their tasks start.
std::vector<common::Flow> Register(protocolManager& m, const std::shared_ptr<Router>& router,
                                   std::shared_ptr<common::ErrorChannel> errChan,
                                   std::shared_ptr<common::StopCounter> isStopping);

}  // namespace app::protocol::flows::v5
